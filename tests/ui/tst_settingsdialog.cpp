// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QtTest>

#include "ConsoleCapture.h"
#include "ScriptedPrompter.h"
#include "TestEnvironment.h"
#include "app/MainWindow.h"
#include "app/SettingsInitializer.h"
#include "ui/SettingsDialog.h"

namespace {

QString settings_path()
{
    return TestEnvironment::appDir() + "/settings.ini";
}

void write_settings(const QByteArray &bytes)
{
    QFile file(settings_path());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray read_settings()
{
    QFile file(settings_path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList ports(const QComboBox *combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out.append(combo->itemText(i));
    return out;
}

} // namespace

class TestSettingsDialog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { QFile::remove(settings_path()); }
    void initialFileRoundTrip();
    void valuesOutsideTheWidgets();
    void missingFolderSectionUsesDocuments();
    void portList();
    void autoCheckForcesLengthAndJtin();
    void relayRules();
    void loadFailureWarnsAndOpens();
    void blankTerminatorIsRefused();
    void browseFolder();
    void mainWindowAppliesOrCancels();
    void dialogIsCentredOnTheWindow();
};

void TestSettingsDialog::initialFileRoundTrip()
{
    SettingsInitializer::_create_default_settings(settings_path());
    QByteArray expected = read_settings();
    expected.replace("sorter_delay = 0\r\n", "sorter_delay = 0\r\nsorter_use_xlsx = False\r\n");
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList{"COM10"}; });
    QCOMPARE(dialog.windowTitle(), QString("Настройки"));
    QCOMPARE(dialog.page_list->count(), 6);
    QCOMPARE(dialog.pages->currentIndex(), 0);
    dialog.page_list->setCurrentRow(3);
    QCOMPARE(dialog.pages->currentIndex(), 3);
    QVERIFY(dialog.save_settings());
    QCOMPARE(read_settings(), expected);
    QVERIFY(prompts.shown.isEmpty());
}

void TestSettingsDialog::valuesOutsideTheWidgets()
{
    write_settings("[TCP_Camera]\nport = 0\n[COM_Scanner]\nport = COM10\nbaudrate = 4800\n"
                   "[Network_Relay]\nrejector_delay = 20000\nmy_key = x\n[Extra]\nkey = y\n");
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList{"COM3"}; });
    QCOMPARE(dialog.tcp_port->value(), 1);
    QCOMPARE(dialog.rejector_delay->value(), 10000);
    QCOMPARE(dialog.com_port->currentText(), QString("COM3"));
    QCOMPARE(dialog.com_baudrate->currentText(), QString("9600"));
    // Present section, missing key: the dialog's own fallbacks.
    QCOMPARE(dialog.tcp_ip->text(), QString("192.168.1.100"));
    QCOMPARE(dialog.relay_ip->text(), QString("192.168.1.101"));
    QVERIFY(dialog.save_settings());
    const QByteArray saved = read_settings();
    QVERIFY(saved.contains("[TCP_Camera]\r\nenabled = True\r\nip = 192.168.1.100\r\nport = 1\r\n"));
    QVERIFY(saved.contains("[COM_Scanner]\r\nenabled = True\r\nport = COM3\r\nbaudrate = 9600\r\n"));
    QVERIFY(saved.contains("rejector_delay = 10000\r\n"));
    // Keys and sections the dialog does not know are dropped.
    QVERIFY(!saved.contains("my_key"));
    QVERIFY(!saved.contains("[Extra]"));
}

void TestSettingsDialog::missingFolderSectionUsesDocuments()
{
    write_settings("[Report]\ntxt = yes\n");
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList(); });
    QCOMPARE(dialog.tasks_folder->text(), QDir::homePath() + "/Documents/Задания");
    QCOMPARE(dialog.archive_folder->text(), QDir::homePath() + "/Documents/Архив");
    QVERIFY(dialog.report_txt->isChecked());

    write_settings("[Folders]\ntasks = /t\n");
    SettingsDialog present(nullptr, prompts, [] { return QStringList(); });
    QCOMPARE(present.tasks_folder->text(), QString("/t"));
    // Paths are shown in the system's own form.
    QCOMPARE(present.reports_folder->text(), QDir::toNativeSeparators(TestEnvironment::appDir() + "/Отчеты"));
}

void TestSettingsDialog::portList()
{
    ScriptedPrompter prompts;
    QStringList available;
    SettingsDialog dialog(nullptr, prompts, [&available] { return available; });
    QCOMPARE(ports(dialog.com_port), (QStringList{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}));
    dialog.com_port->setCurrentIndex(2);
    dialog._refresh_com_ports();
    QCOMPARE(dialog.com_port->currentText(), QString("COM1"));

    available = {"COM7", "COM9"};
    dialog._refresh_com_ports();
    dialog.com_port->setCurrentIndex(1);
    available = {"COM2", "COM9"};
    dialog._refresh_com_ports();
    QCOMPARE(ports(dialog.com_port), available);
    QCOMPARE(dialog.com_port->currentText(), QString("COM9"));
}

void TestSettingsDialog::autoCheckForcesLengthAndJtin()
{
    write_settings("[Checks]\nlength_enabled = False\nauto_check = False\nnoread_enabled = False\n");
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
    QVERIFY(!dialog.length_value->isEnabled());
    QVERIFY(!dialog.jtin_value->isEnabled());
    QVERIFY(dialog.save_settings());
    QVERIFY(read_settings().contains("[Checks]\r\nlength_enabled = True\r\n"));
    dialog.auto_check->setChecked(false);
    QVERIFY(dialog.length_check_enabled->isEnabled());
    QVERIFY(dialog.length_value->isEnabled());
}

void TestSettingsDialog::relayRules()
{
    write_settings("[Network_Relay]\nenabled = False\nsorter_enabled = True\nrejector_enabled = True\n");
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList(); });
    QVERIFY(!dialog.relay_ip->isEnabled());
    QVERIFY(!dialog.rejector_group->isEnabled());
    QVERIFY(!dialog.siren_group->isEnabled());
    QVERIFY(!dialog.stopline_group->isEnabled());
    QVERIFY(dialog.sorter_group->isEnabled());
    QVERIFY(dialog.sorter_count->isEnabled());
    QVERIFY(dialog.sorter_use_xlsx->isEnabled());
    QVERIFY(!dialog.sorter_delay->isEnabled());
    QCOMPARE(dialog.sorter_delay->toolTip(), QString("Задержка доступна только при включенном сетевом реле"));

    dialog.relay_ip_enabled->setChecked(true);
    QVERIFY(dialog.rejector_group->isEnabled());
    QVERIFY(dialog.rejector_delay->isEnabled());
    QVERIFY(!dialog.siren_delay->isEnabled()); // its own group is unchecked
    QVERIFY(dialog.sorter_delay->isEnabled());
    QVERIFY(dialog.sorter_delay->toolTip().isEmpty());
    dialog.sorter_group->setChecked(false);
    QVERIFY(!dialog.sorter_count->isEnabled());
    QVERIFY(!dialog.sorter_delay->isEnabled());
}

void TestSettingsDialog::loadFailureWarnsAndOpens()
{
    write_settings("[TCP_Camera]\nip = 10.0.0.9\nport = many\nseparator = #\n");
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList(); });
    QCOMPARE(prompts.shown.size(), 1);
    QCOMPARE(prompts.shown.first().kind, QString("warning"));
    QCOMPARE(prompts.shown.first().title, QString("Ошибка"));
    QVERIFY(prompts.shown.first().text.startsWith("Не удалось загрузить настройки: "));
    // Widgets read before the failure keep their values, the rest their defaults.
    QCOMPARE(dialog.tcp_ip->text(), QString("10.0.0.9"));
    QCOMPARE(dialog.tcp_separator->text(), QString(";"));
}

void TestSettingsDialog::blankTerminatorIsRefused()
{
    SettingsInitializer::_create_default_settings(settings_path());
    const QByteArray before = read_settings();
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList(); });
    dialog.tcp_terminator->setText("  ");
    dialog.page_list->setCurrentRow(4);
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(read_settings(), before);
    QCOMPARE(prompts.shown.last().text, QString("Сепаратор и терминатор камеры не могут быть пустыми"));
    QCOMPARE(dialog.pages->currentIndex(), 0);
    dialog.tcp_terminator->setText("#");
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(read_settings().contains("terminator = #\r\n"));
}

void TestSettingsDialog::browseFolder()
{
    ScriptedPrompter prompts;
    SettingsDialog dialog(nullptr, prompts, [] { return QStringList(); });
    prompts.path_answers = {"/chosen/folder"};
    QTest::mouseClick(dialog.findChild<QPushButton *>("reports_browse"), Qt::LeftButton);
    QCOMPARE(dialog.reports_folder->text(), QDir::toNativeSeparators("/chosen/folder"));
    QCOMPARE(prompts.shown.last().title, QString("Выберите папку"));
    dialog._browse_folder(dialog.reports_folder); // cancelled: the text stays
    QCOMPARE(dialog.reports_folder->text(), QDir::toNativeSeparators("/chosen/folder"));
}

void TestSettingsDialog::mainWindowAppliesOrCancels()
{
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    const QByteArray before = read_settings();
    ConsoleCapture console;

    prompts.in_dialog = [](QDialog &dialog) {
        dialog.findChild<QSpinBox *>("length_value")->setValue(99);
        dialog.reject();
    };
    window._show_settings_dialog();
    QCOMPARE(read_settings(), before);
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
    QCOMPARE(window.checks_settings.value("length_value").toInt(), 99);
    QVERIFY(window.btn_aggregation->isEnabled());
    QCOMPARE(console.lines(), (QStringList{"Настройки отменены", "Настройки сохранены"}));
}

void TestSettingsDialog::dialogIsCentredOnTheWindow()
{
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QPoint dialog_centre;
    prompts.in_dialog = [&](QDialog &dialog) {
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog_centre = dialog.frameGeometry().center();
        dialog.reject();
    };
    window._show_settings_dialog();
    const QPoint offset = dialog_centre - window.frameGeometry().center();
    QVERIFY2(qAbs(offset.x()) <= 5 && qAbs(offset.y()) <= 5, qPrintable(QString("%1,%2").arg(offset.x()).arg(offset.y())));
}

TESSARIN_TEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
