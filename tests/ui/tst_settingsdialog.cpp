// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QtTest>

#include "ConsoleCapture.h"
#include "ScriptedPrompter.h"
#include "TestEnvironment.h"
#include "app/MainWindow.h"
#include "app/SettingsInitializer.h"
#include "epcis/EpcisSettings.h"
#include "epcis/SecretText.h"
#include "ui/SettingsDialog.h"

namespace {

// The single path used by the helpers and tests below, so a test's input, the dialog's output and
// the file removed by init() are the same file.
QString settings_path()
{
    return TestEnvironment::appDir() + "/settings.ini";
}

// Replaces the whole file with the given bytes. Callers compare the returned text with an empty
// string before they go on, so that a test does not run on a file that was not written.
QString write_settings(const QByteArray &bytes)
{
    return TestEnvironment::writeFile(settings_path(), bytes);
}

// The file is opened without the Text flag, so line ends come back as stored and the checks for
// "\r\n" mean the same on every platform. A file that cannot be opened gives an empty array, just
// as an empty file does.
QByteArray read_settings()
{
    QFile file(settings_path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Item texts in the order of the box, so comparing the result checks the order of the ports as
// well as their names.
QStringList ports(const QComboBox *combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out.append(combo->itemText(i));
    return out;
}

} // namespace

// The tests put an INI file in place, build the dialog, which loads the file while it is
// constructed, set its widgets directly, then save and compare the bytes on disk. The function
// passed as the third argument supplies the serial ports, so results do not depend on the
// machine's own. The ScriptedPrompter answers and records the messages a user would see. A test
// that writes no file starts with none, because of init().
class TestSettingsDialog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this before each test function and each data row. The result of remove() is
    // ignored because the file may well not exist yet.
    void init() { QFile::remove(settings_path()); }
    void initialFileRoundTrip();
    void valuesOutsideTheWidgets();
    void missingFolderSectionUsesDocuments();
    void portList();
    void autoCheckForcesLengthAndJtin();
    void relayRules();
    void loadFailureWarnsAndOpens();
    void blankTerminatorIsRefused_data();
    void blankTerminatorIsRefused();
    void browseFolder();
    void mainWindowAppliesOrCancels();
    void dialogIsCentredOnTheWindow();
    void epcisPageRoundTrip();
    void epcisSwitchedOnIsChecked();
};

// Saving an untouched dialog must give back the default file byte for byte, apart from one added
// key.
void TestSettingsDialog::initialFileRoundTrip()
{
    SettingsInitializer::_create_default_settings(settings_path());
    QByteArray expected = read_settings();
    // The dialog writes sorter_use_xlsx straight after sorter_delay, while the default file has no
    // such key. Should the defaults gain that key in the same place, this replacement would put it
    // in twice and the comparison would fail.
    expected.replace("sorter_delay = 0\r\n", "sorter_delay = 0\r\nsorter_use_xlsx = False\r\n");
    ScriptedPrompter prompts;
    // COM10 is the only port offered and therefore the one saved, so the byte comparison holds
    // only while the default file names it too.
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList{"COM10"}; });
    QCOMPARE(dialog.windowTitle(), QString("Настройки"));
    QCOMPARE(dialog.page_list->count(), 7);
    QCOMPARE(dialog.pages->currentIndex(), 0);
    // The list row and the page share one index; choosing a row is enough to switch the page.
    dialog.page_list->setCurrentRow(3);
    QCOMPARE(dialog.pages->currentIndex(), 3);
    QVERIFY(dialog.save_settings());
    QCOMPARE(read_settings(), expected);
    // Neither loading nor saving had anything to report.
    QVERIFY(prompts.shown.isEmpty());
}

// Values that the widgets cannot hold are replaced on load, and the save then writes the
// replacements.
void TestSettingsDialog::valuesOutsideTheWidgets()
{
    // Port 0 and delay 20000 lie outside their spin boxes' ranges, COM10 is not among the ports
    // offered, and 4800 is not a baud rate the box takes. The relay section and [Extra] also carry
    // keys to test what a save keeps.
    QCOMPARE(write_settings("[TCP_Camera]\nport = 0\n[COM_Scanner]\nport = COM10\nbaudrate = 4800\n"
                   "[Network_Relay]\nrejector_delay = 20000\nmy_key = x\nlate_tolerance = 80\n[Extra]\nkey = y\n"), QString());
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList{"COM3"}; });
    // Numbers move to the nearest end of the range: 0 becomes 1 and 20000 becomes 10000.
    QCOMPARE(dialog.tcp_port->value(), 1);
    QCOMPARE(dialog.rejector_delay->value(), 10000);
    // A port that is not present is not added to the box. The selection is the one port available,
    // and the baud rate goes to 9600.
    QCOMPARE(dialog.com_port->currentText(), QString("COM3"));
    QCOMPARE(dialog.com_baudrate->currentText(), QString("9600"));
    // Present section, missing key: the dialog's own fallbacks.
    QCOMPARE(dialog.tcp_ip->text(), QString("192.168.1.100"));
    QCOMPARE(dialog.relay_ip->text(), QString("192.168.1.101"));
    // The save takes its values from the widgets, so the file loses 0, 20000, COM10 and 4800 even
    // though the user changed nothing.
    QVERIFY(dialog.save_settings());
    const QByteArray saved = read_settings();
    QVERIFY(saved.contains("[TCP_Camera]\r\nenabled = True\r\nip = 192.168.1.100\r\nport = 1\r\n"));
    QVERIFY(saved.contains("[COM_Scanner]\r\nenabled = True\r\nport = COM3\r\nbaudrate = 9600\r\n"));
    QVERIFY(saved.contains("rejector_delay = 10000\r\n"));
    // The relay's lateness tolerance, which has no field, is kept; other
    // keys and sections the dialog does not know are dropped.
    QVERIFY(saved.contains("stopline_delay = 0\r\nlate_tolerance = 80\r\n"));
    QVERIFY(!saved.contains("my_key"));
    QVERIFY(!saved.contains("[Extra]"));
}

// Folder defaults depend on whether the [Folders] section exists at all: without it they lie under
// the home folder's Documents, with it a missing key falls back to the application's folder.
void TestSettingsDialog::missingFolderSectionUsesDocuments()
{
    QCOMPARE(write_settings("[Report]\ntxt = yes\n"), QString());
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList(); });
    // Shown, and written, in the platform's own notation.
    QCOMPARE(dialog.tasks_folder->text(), QDir::toNativeSeparators(QDir::homePath() + "/Documents/Задания"));
    QCOMPARE(dialog.archive_folder->text(), QDir::toNativeSeparators(QDir::homePath() + "/Documents/Архив"));
    QVERIFY(dialog.report_txt->isChecked());
    // accept() saves by itself; no call to save_settings() is needed before it.
    dialog.accept();
    QVERIFY(read_settings().contains(
        ("reports = " + QDir::toNativeSeparators(QDir::homePath() + "/Documents/Отчеты") + "\r\n").toUtf8()));

    // Now the section exists with one key. The tasks folder is taken from it, and the absent
    // reports key gets the fallback in the application's folder.
    QCOMPARE(write_settings("[Folders]\ntasks = /t\n"), QString());
    SettingsDialog present(nullptr, prompts, [] { return QStringList(); });
    QCOMPARE(present.tasks_folder->text(), QString("/t"));
    QCOMPARE(present.reports_folder->text(), QDir::toNativeSeparators(TestEnvironment::appDir() + "/Отчеты"));
}

// Covers the fallback list, and what a refresh does to the selection.
void TestSettingsDialog::portList()
{
    ScriptedPrompter prompts;
    // Captured by reference, so assigning to it changes what the next refresh finds. It is
    // declared before the dialog and thus outlives it.
    QStringList available;
    SettingsDialog dialog(nullptr, prompts, [&available] { return available; });
    // With no ports reported, the box offers COM1 to COM6 rather than staying empty.
    QCOMPARE(ports(dialog.com_port), (QStringList{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}));
    // Index 2 is COM3. A refresh that again finds no ports does not keep it and goes back to the
    // first entry, COM1.
    dialog.com_port->setCurrentIndex(2);
    dialog._refresh_com_ports();
    QCOMPARE(dialog.com_port->currentText(), QString("COM1"));

    // With real ports the selection survives while the port is still there: COM9 is in both lists
    // and stays chosen, where a plain refill would leave COM2, the first entry.
    available = {"COM7", "COM9"};
    dialog._refresh_com_ports();
    dialog.com_port->setCurrentIndex(1);
    available = {"COM2", "COM9"};
    dialog._refresh_com_ports();
    QCOMPARE(ports(dialog.com_port), available);
    QCOMPARE(dialog.com_port->currentText(), QString("COM9"));
}

// While auto_check is on, the length and JTIN checks are locked, and the length check is ticked
// whatever the file said.
void TestSettingsDialog::autoCheckForcesLengthAndJtin()
{
    // The file has no JTIN key, so jtin_value being enabled below shows that this check is on by
    // default. The length and noread fields follow their own switches, which are off here.
    QCOMPARE(write_settings("[Checks]\nlength_enabled = False\nauto_check = False\nnoread_enabled = False\n"), QString());
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList(); });
    QVERIFY(!dialog.length_check_enabled->isChecked());
    QVERIFY(!dialog.length_value->isEnabled());
    QVERIFY(dialog.jtin_value->isEnabled());
    QVERIFY(!dialog.noread_value->isEnabled());
    dialog.auto_check->setChecked(true);
    QVERIFY(dialog.length_check_enabled->isChecked());
    QVERIFY(!dialog.length_check_enabled->isEnabled());
    QVERIFY(!dialog.jtin_check_enabled->isEnabled());
    // The value fields are locked too, although a ticked length check would normally open its
    // field.
    QVERIFY(!dialog.length_value->isEnabled());
    QVERIFY(!dialog.jtin_value->isEnabled());
    QVERIFY(dialog.save_settings());
    // The forced tick is saved as an ordinary setting: length_enabled was False in the file and is
    // now True.
    QVERIFY(read_settings().contains("[Checks]\r\nlength_enabled = True\r\n"));
    // Switching auto_check off unlocks the boxes but does not bring back the earlier state. The
    // length check stays ticked, which is why its value field is enabled now and was not at the
    // start.
    dialog.auto_check->setChecked(false);
    QVERIFY(dialog.length_check_enabled->isEnabled());
    QVERIFY(dialog.length_value->isEnabled());
}

// A relay field can be used only when the relay is on and its own group is checked. The sorter is
// the exception, since only its delay needs the relay.
void TestSettingsDialog::relayRules()
{
    // The rejector and the sorter are both switched on under a relay that is off, so the
    // difference between them comes from the relay rule alone.
    QCOMPARE(write_settings("[Network_Relay]\nenabled = False\nsorter_enabled = True\nrejector_enabled = True\n"), QString());
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList(); });
    QVERIFY(!dialog.relay_ip->isEnabled());
    QVERIFY(!dialog.rejector_group->isEnabled());
    QVERIFY(!dialog.siren_group->isEnabled());
    QVERIFY(!dialog.stopline_group->isEnabled());
    QVERIFY(dialog.sorter_group->isEnabled());
    QVERIFY(dialog.sorter_count->isEnabled());
    QVERIFY(dialog.sorter_use_xlsx->isEnabled());
    // The one sorter field that depends on the relay. Its tooltip tells the user why it is locked,
    // and is cleared once the relay is on.
    QVERIFY(!dialog.sorter_delay->isEnabled());
    QCOMPARE(dialog.sorter_delay->toolTip(), QString("Задержка доступна только при включенном сетевом реле"));

    dialog.relay_ip_enabled->setChecked(true);
    QVERIFY(dialog.rejector_group->isEnabled());
    QVERIFY(dialog.rejector_delay->isEnabled());
    QVERIFY(!dialog.siren_delay->isEnabled()); // its own group is unchecked
    QVERIFY(dialog.sorter_delay->isEnabled());
    QVERIFY(dialog.sorter_delay->toolTip().isEmpty());
    // The delay needs both conditions: the relay is still on, but unchecking the group locks it
    // again.
    dialog.sorter_group->setChecked(false);
    QVERIFY(!dialog.sorter_count->isEnabled());
    QVERIFY(!dialog.sorter_delay->isEnabled());
}

// A value that cannot be read must not keep the dialog from opening.
void TestSettingsDialog::loadFailureWarnsAndOpens()
{
    // The port is not a number, which ends the load there. The address is read before it and the
    // separator after it, so "#" never reaches its field.
    QCOMPARE(write_settings("[TCP_Camera]\nip = 10.0.0.9\nport = many\nseparator = #\n"), QString());
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList(); });
    // The warning is already recorded when the constructor returns, because loading is part of
    // construction.
    QCOMPARE(prompts.shown.size(), 1);
    QCOMPARE(prompts.shown.first().kind, QString("warning"));
    QCOMPARE(prompts.shown.first().title, QString("Ошибка"));
    QVERIFY(prompts.shown.first().text.startsWith("Не удалось загрузить настройки: "));
    // Widgets read before the failure keep their values, the rest their defaults.
    QCOMPARE(dialog.tcp_ip->text(), QString("10.0.0.9"));
    QCOMPARE(dialog.tcp_separator->text(), QString(";"));
}

void TestSettingsDialog::blankTerminatorIsRefused_data()
{
    // The column names and types must match the QFETCH calls in the test, and each row gives its
    // values in this order.
    QTest::addColumn<bool>("cameraOn");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QString>("terminator");
    // Each of the first two rows spoils one field and leaves the other valid, so both are shown to
    // be checked. Two spaces count as blank.
    QTest::addRow("camera on, blank terminator") << true << "~" << "  ";
    QTest::addRow("camera on, empty separator") << true << "" << "|";
    QTest::addRow("camera off, both blank") << false << " " << "";
}

// One body serves both outcomes: with the camera off the save goes through, with it on the save is
// refused until the fields are filled.
void TestSettingsDialog::blankTerminatorIsRefused()
{
    QFETCH(bool, cameraOn);
    QFETCH(QString, separator);
    QFETCH(QString, terminator);
    SettingsInitializer::_create_default_settings(settings_path());
    // Kept to show that a refused save leaves every byte of the file alone.
    const QByteArray before = read_settings();
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList(); });
    dialog.tcp_ip_enabled->setChecked(cameraOn);
    dialog.tcp_separator->setText(separator);
    dialog.tcp_terminator->setText(terminator);
    // A change unrelated to the camera; whether it reaches the file tells whether the save as a
    // whole went through.
    dialog.report_json->setChecked(true);
    // Moves away from the camera page, so that finding page 0 later proves the refusal brought it
    // up.
    dialog.page_list->setCurrentRow(4);
    dialog.accept();
    if (!cameraOn) {
        // A switched-off camera frames nothing: its fields keep no other
        // setting from being saved.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(prompts.shown.isEmpty());
        QVERIFY(read_settings().contains("json = True\r\n"));
        QVERIFY(read_settings().contains("[TCP_Camera]\r\nenabled = False\r\n"));
        return;
    }
    // Rejected is also the result a QDialog starts with, so this shows that accept() did not
    // complete, not that reject() was called.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(read_settings(), before);
    QCOMPARE(prompts.shown.last().text, QString("Сепаратор и терминатор камеры не могут быть пустыми"));
    QCOMPARE(dialog.pages->currentIndex(), 0);
    // The same dialog is corrected and accepted again: a refusal must leave it usable.
    dialog.tcp_separator->setText("~");
    dialog.tcp_terminator->setText("#");
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(read_settings().contains("terminator = #\r\n"));
}

// The folder button and the method behind it, with an answer and without one.
void TestSettingsDialog::browseFolder()
{
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList(); });
    // One answer is queued and the click uses it up. The direct call further down finds none,
    // which counts as a cancelled choice.
    prompts.path_answers = {"/chosen/folder"};
    // The button is looked up by its object name, so renaming that object breaks the test.
    QTest::mouseClick(dialog.findChild<QPushButton *>("reports_browse"), Qt::LeftButton);
    const QString chosen = QDir::toNativeSeparators("/chosen/folder");
    QCOMPARE(dialog.reports_folder->text(), chosen);
    QCOMPARE(prompts.shown.last().title, QString("Выберите папку"));
    dialog._browse_folder(dialog.reports_folder); // cancelled: the text stays
    QCOMPARE(dialog.reports_folder->text(), chosen);
}

void TestSettingsDialog::mainWindowAppliesOrCancels()
{
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    // Taken after the window is built, so that anything the window does to the file on starting is
    // not counted as a change by the dialog.
    const QByteArray before = read_settings();
    ConsoleCapture console;

    // Runs in place of the user while the window's own dialog is open. The window creates that
    // dialog, so its widgets are reached by object name. The value is changed before reject() to
    // prove that a cancelled edit is not written.
    prompts.in_dialog = [](QDialog &dialog) {
        dialog.findChild<QSpinBox *>("length_value")->setValue(99);
        dialog.reject();
    };
    window._show_settings_dialog();
    QCOMPARE(read_settings(), before);
    // The newest event is in the last row, with its text in column 1.
    QCOMPARE(window.events_table->item(window.events_table->rowCount() - 1, 1)->text(), QString("Настройки отменены"));

    prompts.in_dialog = [](QDialog &dialog) {
        dialog.findChild<QCheckBox *>("auto_check")->setChecked(false);
        dialog.findChild<QSpinBox *>("length_value")->setValue(99);
        dialog.findChild<QGroupBox *>("sorter_group")->setChecked(true);
        dialog.findChild<QCheckBox *>("sorter_use_xlsx")->setChecked(true);
        dialog.accept();
    };
    window._show_settings_dialog();
    QCOMPARE(window.events_table->item(window.events_table->rowCount() - 1, 1)->text(), QString("Настройки применены"));
    // The window's settings in memory must follow as well, not only the file.
    QCOMPARE(window.checks_settings.value("length_value").toInt(), 99);
    QVERIFY(window.btn_aggregation->isEnabled());
    // Cancelling gives the same text in the table and on the console, while accepting says
    // "применены" in the table and "сохранены" on the console.
    QCOMPARE(console.lines(), (QStringList{"Настройки отменены", "Настройки сохранены"}));
}

void TestSettingsDialog::dialogIsCentredOnTheWindow()
{
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    // The window has to be on screen first, or its frame geometry would not be settled when the
    // two centres are compared.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QPoint dialog_centre;
    bool exposed = false;
    // The position is measured while the dialog is on screen and copied out, since the dialog is
    // closed by the time the call below returns.
    prompts.in_dialog = [&](QDialog &dialog) {
        dialog.show();
        exposed = QTest::qWaitForWindowExposed(&dialog);
        dialog_centre = dialog.frameGeometry().center();
        dialog.reject();
    };
    window._show_settings_dialog();
    QVERIFY2(exposed, "the settings dialog was never shown");
    // Both centres include the window frame. Up to 5 pixels either way is accepted: an offset of
    // 3,-5 passes and 6,0 does not.
    const QPoint offset = dialog_centre - window.frameGeometry().center();
    QVERIFY2(qAbs(offset.x()) <= 5 && qAbs(offset.y()) <= 5, qPrintable(QString("%1,%2").arg(offset.x()).arg(offset.y())));
}

// Four dialogs in turn work on the same file, each starting from what the one before it saved.
void TestSettingsDialog::epcisPageRoundTrip()
{
    // The keys stand in the order the dialog writes them, closing blank line included, so the
    // saved file can be compared as bytes. A percent sign is doubled in the file: "p%%ss word" is
    // shown as "p%ss word".
    const QByteArray section = "[EPCIS]\r\nenabled = True\r\ntransport = http\r\nurl = https://repo.example/epcis\r\n"
                               "auth = basic\r\nuser = линия-1\r\npassword = p%%ss word\r\ntoken = \r\n"
                               "ca_certificate = /etc/site-ca.pem\r\ntimeout = 45\r\nfolder = \r\n"
                               "outbox = /var/epcis\r\nread_point = urn:epc:id:sgln:4600000.00001.1\r\n"
                               "biz_location = urn:epc:id:sgln:4600000.00001.0\r\nlot = L-7\r\n"
                               "expiry = 2027-06-30\r\nbox_uri_prefix = urn:example:box:\r\n\r\n";
    SettingsInitializer::_create_default_settings(settings_path());
    QByteArray expected = read_settings();
    expected.replace("sorter_delay = 0\r\n", "sorter_delay = 0\r\nsorter_use_xlsx = False\r\n");
    // The section is appended at the end, where the dialog writes it too; elsewhere the final
    // comparison would fail on order alone.
    QCOMPARE(write_settings(read_settings() + section), QString());
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList{"COM10"}; });
    QVERIFY(dialog.epcis_group->isChecked());
    QCOMPARE(dialog.epcis_password->text(), QString("p%ss word"));
    QCOMPARE(dialog.epcis_password->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.epcis_timeout->value(), 45);
    // Basic authentication: user and password, no token, no folder.
    QVERIFY(dialog.epcis_user->isEnabled());
    QVERIFY(!dialog.epcis_token->isEnabled());
    QVERIFY(!dialog.epcis_folder->isEnabled());
    dialog.accept();
    QVERIFY(prompts.shown.isEmpty());
    QByteArray saved = read_settings();
    // Where the system protects secrets, the stored text cannot be predicted, so only its form is
    // matched. The line is then turned back into the plain one, and the rest of the file is still
    // compared exactly.
    if (SecretText::protects()) {
        // The password typed into the file by hand is protected now.
        const QRegularExpression protected_line("password = dpapi:[A-Za-z0-9+/=]+\r\n");
        QVERIFY(QString::fromUtf8(saved).contains(protected_line));
        saved = QString::fromUtf8(saved).replace(protected_line, "password = p%%ss word\r\n").toUtf8();
    }
    QCOMPARE(saved, expected + section);

    // Switched off, the section stays, saying so.
    SettingsDialog again(nullptr, prompts, [] { return QStringList{"COM10"}; });
    again.epcis_group->setChecked(false);
    QVERIFY(!again.epcis_url->isEnabled());
    // The transport is picked by its item data, not by its visible text. It is changed while the
    // group is off, and the fields follow it once the group is on: folder open, address locked.
    again.epcis_transport->setCurrentIndex(again.epcis_transport->findData("folder"));
    again.epcis_group->setChecked(true);
    QVERIFY(again.epcis_folder->isEnabled());
    QVERIFY(!again.epcis_url->isEnabled());
    again.epcis_group->setChecked(false);
    QVERIFY(again.save_settings());
    QVERIFY(read_settings().contains("[EPCIS]\r\nenabled = False\r\ntransport = folder\r\n"));

    // A password typed anew is kept as the system protects it (Windows) and
    // reads back the same, in the dialog and for the feed.
    SettingsDialog third(nullptr, prompts, [] { return QStringList{"COM10"}; });
    // Non-Latin text, so the encoding of the password is tested along with its protection.
    third.epcis_password->setText("новый пароль");
    // The serial length, once set, is written and read back.
    QCOMPARE(third.epcis_serial_length->value(), 0);
    third.epcis_serial_length->setValue(13);
    QVERIFY(third.save_settings());
    // The comparison works both ways: the plain text must be absent where secrets are protected
    // and present where they are not.
    QCOMPARE(read_settings().contains("новый пароль"), !SecretText::protects());
    QVERIFY(read_settings().contains("\r\nserial_length = 13\r\n"));
    // The feed reads the file through its own loader, which must undo the stored form of the
    // password just as the dialog does.
    EpcisSettings feed;
    QVERIFY(EpcisSettings::load(settings_path(), QFileInfo(settings_path()).path(), &feed).first);
    QCOMPARE(feed.password, QString("новый пароль"));
    QCOMPARE(feed.events.serial_length, 13);
    SettingsDialog fourth(nullptr, prompts, [] { return QStringList{"COM10"}; });
    QCOMPARE(fourth.epcis_password->text(), QString("новый пароль"));
    QCOMPARE(fourth.epcis_serial_length->value(), 13);
}

// Switching the export on makes its fields subject to a check, and a bad address stops the save.
void TestSettingsDialog::epcisSwitchedOnIsChecked()
{
    SettingsInitializer::_create_default_settings(settings_path());
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList(); });
    // With no [EPCIS] section in the file, the outbox is proposed in the application's folder.
    QCOMPARE(dialog.epcis_outbox->text(), QDir::toNativeSeparators(TestEnvironment::appDir() + "/EPCIS"));
    dialog.epcis_group->setChecked(true);
    // This address lacks its scheme, which is enough for it to be refused.
    dialog.epcis_url->setText("repo.example/epcis");
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(prompts.shown.size(), 1);
    QVERIFY2(prompts.shown.first().text.startsWith("Выгрузка EPCIS: адрес сервера не задан или неверен"),
             qPrintable(prompts.shown.first().text));
    // The refusal opens the page with the faulty field, the last of the seven.
    QCOMPARE(dialog.pages->currentIndex(), 6);
    // Nothing of the section was written, not even its switch.
    QVERIFY(!read_settings().contains("[EPCIS]"));

    dialog.epcis_url->setText("http://repo.example/epcis");
    dialog.epcis_read_point->setText("urn:epc:id:sgln:4600000.00001.1");
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(read_settings().contains("[EPCIS]\r\nenabled = True\r\ntransport = http\r\n"
                                     "url = http://repo.example/epcis\r\n"));
}

TESSARIN_TEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
