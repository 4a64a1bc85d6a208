// SPDX-License-Identifier: MIT
#include "ui/SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSerialPortInfo>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/SettingsInitializer.h"
#include "epcis/EpcisSettings.h"
#include "epcis/SecretText.h"
#include "settings/IniFile.h"
#include "ui/Prompter.h"

namespace {

// Lets the operator edit the station's settings.ini on seven pages and writes it back on OK. The
// constructor builds the pages with their defaults, applies the enabling rules once, then has
// load_settings lay the file's values over the defaults. From then on signals from check boxes and
// combo boxes rerun the rules. On OK, accept checks the camera and EPCIS fields before
// save_settings gathers the widgets into a new IniFile. The widgets hold the edited values; beside
// them the dialog remembers whether the file had an EPCIS section and how its secrets were stored.
const char *const dialog_style = R"(
QDialog { background-color: #f5f5f5; color: #000000; }
QWidget { color: #000000; }
QListWidget { background-color: #e0e0e0; border: 1px solid #a0a0a0; border-radius: 3px; font-size: 14px; }
QListWidget::item { padding: 10px; border-bottom: 1px solid #d0d0d0; }
QListWidget::item:selected { background-color: #8d9df1; color: #ffffff; }
QGroupBox { font-weight: bold; border: 2px solid #a0a0a0; border-radius: 5px; margin-top: 1ex;
            padding-top: 10px; background-color: #ffffff; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 5px; }
QGroupBox::indicator, QCheckBox::indicator { width: 16px; height: 16px; }
QGroupBox::indicator:checked, QCheckBox::indicator:checked { background-color: #8d9df1; border: 1px solid #425de9; }
QGroupBox::indicator:unchecked, QCheckBox::indicator:unchecked { background-color: #ffffff; border: 1px solid #a0a0a0; }
QCheckBox { spacing: 5px; }
QLabel { font-weight: normal; }
QLineEdit { background-color: #ffffff; border: 1px solid #a0a0a0; border-radius: 3px; padding: 5px;
            selection-background-color: #8d9df1; }
QLineEdit:disabled { background-color: #f0f0f0; color: #808080; }
QSpinBox { background-color: #ffffff; border: 1px solid #a0a0a0; border-radius: 3px; padding: 3px; }
QSpinBox:disabled { background-color: #f0f0f0; color: #808080; }
QComboBox { background-color: #ffffff; border: 1px solid #a0a0a0; border-radius: 3px; padding: 5px; min-width: 6em; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 20px;
                       border-left: 1px solid #a0a0a0; }
QComboBox QAbstractItemView { background-color: #ffffff; selection-background-color: #8d9df1;
                              selection-color: #ffffff; }
QComboBox:disabled { background-color: #f0f0f0; color: #808080; }
QPushButton { background-color: #e0e0e0; border: 1px solid #a0a0a0; border-radius: 3px; padding: 5px 15px;
              font-weight: normal; }
QPushButton:hover { background-color: #d0d0d0; }
QPushButton:pressed { background-color: #c0c0c0; }
QDialogButtonBox { background: transparent; }
QDialogButtonBox QPushButton { background-color: #8d9df1; border: 1px solid #425de9; border-radius: 3px;
                               padding: 8px 20px; font-weight: bold; min-width: 80px; }
QDialogButtonBox QPushButton:hover { background-color: #7d8de1; }
QDialogButtonBox QPushButton:pressed { background-color: #6d7dd1; }
)";

// Set on the port refresh button itself, where a widget's own sheet wins over the dialog's. It has
// a disabled look because _update_scanner_rules greys that button out together with the scanner.
const char *const accent_style =
    "QPushButton { background-color: #8d9df1; border: 1px solid #425de9; border-radius: 3px; "
    "padding: 8px 15px; font-weight: bold; }"
    "QPushButton:hover { background-color: #7d8de1; }"
    "QPushButton:pressed { background-color: #6d7dd1; }"
    "QPushButton:disabled { background-color: #e0e0e0; color: #808080; }";

// Shared by the three folder buttons. The rules in this dialog do not disable them, so there is no
// disabled look here.
const char *const browse_style =
    "QPushButton { background-color: #8d9df1; border: 1px solid #425de9; border-radius: 3px; "
    "padding: 5px 10px; min-width: 60px; }"
    "QPushButton:hover { background-color: #7d8de1; }"
    "QPushButton:pressed { background-color: #6d7dd1; }";

// Section names of settings.ini, used by both load_settings and save_settings. Existing files
// carry these spellings: with a changed name, has_section would no longer find the old section and
// its page would show the built-in defaults.
const QString camera = QStringLiteral("TCP_Camera");
const QString scanner = QStringLiteral("COM_Scanner");
const QString relay = QStringLiteral("Network_Relay");
const QString checks = QStringLiteral("Checks");
const QString folders = QStringLiteral("Folders");
const QString report = QStringLiteral("Report");
const QString epcis = QStringLiteral("EPCIS");

// Sets the object name and returns the same pointer with its own type, so a widget can be created,
// named and assigned in one expression. The object name is what findChild and style sheet
// selectors go by.
template <typename T>
T *named(T *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// The range has to be set before the value: a new QSpinBox runs from 0 to 99, so a port of 2002
// set first would be cut to 99 and stay there after the range was widened.
QSpinBox *spin(const char *name, int minimum, int maximum, int value, const QString &suffix = QString())
{
    auto *box = named(new QSpinBox, name);
    box->setRange(minimum, maximum);
    box->setValue(value);
    box->setSuffix(suffix);
    return box;
}

// Delays and durations share one range, 0 to 10000 ms, so ten seconds at most. The suffix is for
// display: value() gives the bare number, and the file gets 50 without a unit.
QSpinBox *ms_spin(const char *name, int value)
{
    return spin(name, 0, 10000, value, QStringLiteral(" мс"));
}

// Qt ticks a group box when it is made checkable, so the tick is taken off again here. The feature
// then starts switched off and stays off until the file or the operator turns it on.
QGroupBox *checkable_group(const QString &title, const char *name)
{
    auto *group = named(new QGroupBox(title), name);
    group->setCheckable(true);
    group->setChecked(false);
    return group;
}

// Default for a folder field when the file has no folders section at all. The result is a path
// under Documents in the user's home, with the platform's separators; nothing is created on disk.
QString home_documents(const QString &name)
{
    return QDir::toNativeSeparators(QDir(QDir::homePath()).filePath(QStringLiteral("Documents/") + name));
}

// Reads keys one by one; the first failure stops all later reads and is kept.
class Reader
{
public:
    // Keeps a reference, so the IniFile must outlive the Reader. In load_settings both are locals
    // and the file is declared first.
    explicit Reader(const IniFile &ini) : _ini(ini) {}

    // Success is judged by the kept message being empty, so a failed Result must bring a text with
    // it to stop the reads that follow.
    bool ok() const { return _error.isEmpty(); }
    QString error() const { return _error; }

    // The box is touched just when the read succeeded; otherwise it keeps the state its page gave
    // it. setChecked emits toggled when the state changes, and that is how the enabling rules
    // follow a loaded value.
    void check(QCheckBox *box, const QString &section, const char *key, bool fallback)
    {
        bool value = false;
        if (_take(_ini.bool_or(section, QLatin1String(key), fallback, &value)))
            box->setChecked(value);
    }
    // The same path as check(), for a QGroupBox, which is not a QCheckBox. The fallback is fixed
    // at false: a section without the key leaves the feature off.
    void group(QGroupBox *box, const QString &section, const char *key)
    {
        bool value = false;
        if (_take(_ini.bool_or(section, QLatin1String(key), false, &value)))
            box->setChecked(value);
    }
    // The widget's range is the limit, not the file's text: a stored port of 70000 shows as 65535,
    // and 65535 is what the next save writes.
    void number(QSpinBox *box, const QString &section, const char *key, int fallback)
    {
        int value = 0;
        if (_take(_ini.int_or(section, QLatin1String(key), fallback, &value)))
            box->setValue(value); // out of range shows the nearest bound
    }
    // After a failed read the field keeps the text it had, which on first load is the default from
    // its page.
    void text(QLineEdit *edit, const QString &section, const char *key, const QString &fallback)
    {
        QString value;
        if (_take(_ini.text_or(section, QLatin1String(key), fallback, &value)))
            edit->setText(value);
    }
    // For values that do not go straight into a line edit, such as the choice of a combo box. The
    // caller must look at the return value before using `out`, because the file is asked, and may
    // have filled it, even after an earlier failure.
    bool text(QString *out, const QString &section, const char *key, const QString &fallback)
    {
        return _take(_ini.text_or(section, QLatin1String(key), fallback, out));
    }

private:
    // Decides whether a value just read may be used. The arguments are evaluated first, so the
    // IniFile is still queried after a failure; what stops is the use of its answers. True means
    // that neither this read nor an earlier one failed.
    bool _take(const IniFile::Result &r)
    {
        if (!ok())
            return false;
        // Reached just while no message is kept, so a later failure cannot replace the first one,
        // and the warning names the problem that stopped the loading.
        if (!r.first)
            _error = r.second;
        return r.first;
    }

    const IniFile &_ini;
    QString _error;
};

// Selects an entry by exact, case-sensitive text. A text that is not in the list changes nothing:
// with "14400" the speed box keeps the entry it had.
void select_text(QComboBox *combo, const QString &text)
{
    const int index = combo->findText(text);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

} // namespace

// An empty `list_ports` means the machine's real ports; a test can pass its own list. Both members
// are set before the body runs, which matters because building the scanner page already calls
// _list_ports through _refresh_com_ports.
SettingsDialog::SettingsDialog(QWidget *parent, Prompter &prompter, std::function<QStringList()> list_ports)
    : QDialog(parent), _prompter(prompter), _list_ports(list_ports ? std::move(list_ports) : platform_ports)
{
    setObjectName(QStringLiteral("settings_dialog"));
    setWindowTitle(QStringLiteral("Настройки"));
    resize(700, 500);
    setModal(true);
    // Has to come before the pages are built: the relay and EPCIS pages copy styleSheet() onto
    // their group boxes and would copy an empty sheet otherwise.
    setStyleSheet(QString::fromLatin1(dialog_style));

    auto *layout = new QHBoxLayout(this);
    page_list = named(new QListWidget(this), "page_list");
    page_list->setFixedWidth(200);
    // The order here must match the order of the addWidget calls on `pages` below, since a row
    // number is used directly as a page index. accept() also relies on it when it jumps to row 0
    // for the camera and row 6 for EPCIS.
    page_list->addItems({QStringLiteral("TCP камера"), QStringLiteral("COM сканер"),
                         QStringLiteral("Сетевое реле"), QStringLiteral("Проверки"), QStringLiteral("Папки"),
                         QStringLiteral("Отчет"), QStringLiteral("Выгрузка EPCIS")});
    layout->addWidget(page_list);

    auto *column = new QVBoxLayout;
    pages = named(new QStackedWidget(this), "pages");
    pages->addWidget(_build_camera_page());
    pages->addWidget(_build_scanner_page());
    pages->addWidget(_build_relay_page());
    pages->addWidget(_build_checks_page());
    pages->addWidget(_build_folders_page());
    pages->addWidget(_build_report_page());
    pages->addWidget(_build_epcis_page());
    column->addWidget(pages);
    auto *buttons = named(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this), "button_box");
    // The button goes to this class's accept(), which may refuse and keep the dialog open. Cancel
    // goes to reject() and nothing is written.
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    column->addWidget(buttons);
    layout->addLayout(column);

    // Connected before the first row is chosen, so that choosing it already goes through the same
    // route as a later click and list and page start out in step.
    connect(page_list, &QListWidget::currentRowChanged, pages, &QStackedWidget::setCurrentIndex);
    page_list->setCurrentRow(0);

    // The page builders set their defaults before connecting the signals, so no rule has run yet.
    // Loading alone would not make up for it: a value equal to the default changes no widget and
    // emits no signal, and the fields would keep the wrong enabled state.
    _update_camera_rules();
    _update_scanner_rules();
    _update_relay_rules();
    _update_checks_rules();
    _update_epcis_rules();
    // Comes last because it fills widgets from all seven pages. It can show a warning through the
    // prompter, so the prompter must be usable while the dialog is still being constructed.
    load_settings();
}

// The default source for the port list: the short names Qt reports, such as COM3 on Windows. An
// empty result is allowed; _refresh_com_ports then offers a fixed list.
QStringList SettingsDialog::platform_ports()
{
    QStringList names;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        names.append(info.portName());
    return names;
}

// Gives a folder, not the file: load_settings and save_settings add settings.ini to it, and
// accept() hands the same folder to EpcisSettings::from_ini.
QString SettingsDialog::get_settings_file_path() const
{
    return SettingsInitializer::get_application_path();
}

// The defaults set here are what shows when the file has no camera section. load_settings repeats
// the same values as fallbacks for a single missing key, so a changed default has to be changed in
// both places.
QWidget *SettingsDialog::_build_camera_page()
{
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    tcp_ip_enabled = named(new QCheckBox(QStringLiteral("Использовать камеру")), "tcp_ip_enabled");
    tcp_ip_enabled->setChecked(true);
    tcp_ip = named(new QLineEdit(QStringLiteral("192.168.1.100")), "tcp_ip");
    tcp_port = spin("tcp_port", 1, 65535, 2002);
    tcp_separator = named(new QLineEdit(QStringLiteral(";")), "tcp_separator");
    tcp_terminator = named(new QLineEdit(QStringLiteral("@")), "tcp_terminator");
    form->addRow(tcp_ip_enabled);
    form->addRow(QStringLiteral("IP адрес:"), tcp_ip);
    form->addRow(QStringLiteral("Порт:"), tcp_port);
    form->addRow(QStringLiteral("Сепаратор:"), tcp_separator);
    form->addRow(QStringLiteral("Терминатор:"), tcp_terminator);
    // Connected once the four fields exist, because the rule goes through all of them.
    connect(tcp_ip_enabled, &QCheckBox::toggled, this, &SettingsDialog::_update_camera_rules);
    return page;
}

QWidget *SettingsDialog::_build_scanner_page()
{
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    com_port_enabled = named(new QCheckBox(QStringLiteral("Использовать сканер")), "com_port_enabled");
    com_port_enabled->setChecked(true);
    com_port = named(new QComboBox, "com_port");
    com_baudrate = named(new QComboBox, "com_baudrate");
    // Kept as text from end to end: the chosen entry is written to the file as it stands and found
    // again by exact match. The first entry, 9600, is the default and also the fallback in
    // load_settings.
    com_baudrate->addItems({QStringLiteral("9600"), QStringLiteral("19200"), QStringLiteral("38400"),
                            QStringLiteral("57600"), QStringLiteral("115200")});
    refresh_ports_btn = named(new QPushButton(QStringLiteral("Обновить список портов")), "refresh_ports_btn");
    refresh_ports_btn->setStyleSheet(QString::fromLatin1(accent_style));
    form->addRow(com_port_enabled);
    form->addRow(QStringLiteral("COM Порт:"), com_port);
    form->addRow(QStringLiteral("Скорость:"), com_baudrate);
    form->addRow(refresh_ports_btn);
    // Fills the port box for the first time. The box has to exist by now, and as it is still empty
    // there is no earlier choice to restore, so the first port is selected.
    _refresh_com_ports();
    connect(com_port_enabled, &QCheckBox::toggled, this, &SettingsDialog::_update_scanner_rules);
    connect(refresh_ports_btn, &QPushButton::clicked, this, &SettingsDialog::_refresh_com_ports);
    return page;
}

// Lays out the relay's address and four devices, each in a group box whose tick switches the
// device on. The ticks are saved as the "_enabled" keys of the relay section, and the fields
// inside are opened and closed by _update_relay_rules.
QWidget *SettingsDialog::_build_relay_page()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(15);

    auto *general = new QGroupBox(QStringLiteral("Общие настройки"));
    auto *general_form = new QFormLayout(general);
    relay_ip_enabled = named(new QCheckBox(QStringLiteral("Использовать сетевое реле")), "relay_ip_enabled");
    relay_ip_enabled->setChecked(true);
    relay_ip = named(new QLineEdit(QStringLiteral("192.168.1.101")), "relay_ip");
    relay_port = spin("relay_port", 1, 65535, 502);
    general_form->addRow(relay_ip_enabled);
    general_form->addRow(QStringLiteral("IP адрес:"), relay_ip);
    general_form->addRow(QStringLiteral("Порт:"), relay_port);
    layout->addWidget(general);

    rejector_group = checkable_group(QStringLiteral("Отбраковщик"), "rejector_group");
    auto *rejector_form = new QFormLayout(rejector_group);
    rejector_delay = ms_spin("rejector_delay", 0);
    rejector_duration = ms_spin("rejector_duration", 50);
    rejector_form->addRow(QStringLiteral("Задержка:"), rejector_delay);
    rejector_form->addRow(QStringLiteral("Продолжительность:"), rejector_duration);
    layout->addWidget(rejector_group);

    siren_group = checkable_group(QStringLiteral("Светозвуковая колонна"), "siren_group");
    auto *siren_form = new QFormLayout(siren_group);
    siren_delay = ms_spin("siren_delay", 0);
    siren_duration = ms_spin("siren_duration", 50);
    siren_form->addRow(QStringLiteral("Задержка:"), siren_delay);
    siren_form->addRow(QStringLiteral("Продолжительность:"), siren_duration);
    layout->addWidget(siren_group);

    sorter_group = checkable_group(QStringLiteral("Сортер"), "sorter_group");
    auto *sorter_form = new QFormLayout(sorter_group);
    // At least 1, so a count of zero units before switching cannot be entered.
    sorter_count = spin("sorter_count", 1, 1000, 10);
    sorter_delay = ms_spin("sorter_delay", 0);
    sorter_use_xlsx = named(new QCheckBox(QStringLiteral("Использовать XLSX с кодами 1ого уровня")), "sorter_use_xlsx");
    sorter_form->addRow(QStringLiteral("Кол-во до переключения:"), sorter_count);
    sorter_form->addRow(QStringLiteral("Задержка:"), sorter_delay);
    sorter_form->addRow(sorter_use_xlsx);
    layout->addWidget(sorter_group);

    stopline_group = checkable_group(QStringLiteral("Стоп линии"), "stopline_group");
    auto *stopline_form = new QFormLayout(stopline_group);
    stopline_bad_count = spin("stopline_bad_count", 1, 1000, 5);
    stopline_delay = ms_spin("stopline_delay", 0);
    stopline_form->addRow(QStringLiteral("Кол-во брака до остановки:"), stopline_bad_count);
    stopline_form->addRow(QStringLiteral("Задержка:"), stopline_delay);
    layout->addWidget(stopline_group);
    layout->addStretch();

    // Each group gets a copy of the dialog's sheet as it is at this moment; a sheet set on the
    // dialog later would not change these copies. One slot serves all four ticks, since
    // _update_relay_rules works out the whole page anew each time.
    for (QGroupBox *group : {rejector_group, siren_group, sorter_group, stopline_group}) {
        group->setStyleSheet(styleSheet());
        connect(group, &QGroupBox::toggled, this, &SettingsDialog::_update_relay_rules);
    }
    connect(relay_ip_enabled, &QCheckBox::toggled, this, &SettingsDialog::_update_relay_rules);
    connect(sorter_use_xlsx, &QCheckBox::toggled, this, &SettingsDialog::_update_relay_rules);
    return page;
}

// Puts each check in a row with the value it compares against, if it has one. The length and JTIN
// rows also depend on the automatic check, which takes both of them over while it is ticked.
QWidget *SettingsDialog::_build_checks_page()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setSpacing(10);
    auto *group = new QGroupBox(QStringLiteral("Основные проверки"));
    group->setFlat(true);
    auto *grid = new QGridLayout(group);

    length_check_enabled = named(new QCheckBox(QStringLiteral("Проверка длины")), "length_check_enabled");
    length_check_enabled->setChecked(true);
    length_value = spin("length_value", 1, 1000, 38, QStringLiteral(" символов"));
    jtin_check_enabled = named(new QCheckBox(QStringLiteral("Проверка JTIN")), "jtin_check_enabled");
    jtin_check_enabled->setChecked(true);
    jtin_value = named(new QLineEdit(QStringLiteral("04000000000000")), "jtin_value");
    auto_check = named(new QCheckBox(QStringLiteral("Автопроверка по первому сканированию")), "auto_check");
    noread_check_enabled = named(new QCheckBox(QStringLiteral("Несчитанные ШК")), "noread_check_enabled");
    noread_check_enabled->setChecked(true);
    noread_value = named(new QLineEdit(QStringLiteral("NoRead")), "noread_value");
    barcode_count_check_enabled = named(new QCheckBox(QStringLiteral("Кол-во ШК")), "barcode_count_check_enabled");
    barcode_count_check_enabled->setChecked(true);
    barcode_count_value = spin("barcode_count_value", 1, 100, 1);
    duplicates_check = named(new QCheckBox(QStringLiteral("Дубли ШК")), "duplicates_check");
    duplicates_check->setChecked(true);

    int row = 0;
    // A null value leaves the second column of that row empty, as for the duplicates check, which
    // is just on or off. `row` moves on in either case, so a new check needs one more call and no
    // row number.
    auto add_row = [&](QWidget *check, QWidget *value) {
        grid->addWidget(check, row, 0);
        if (value)
            grid->addWidget(value, row, 1);
        ++row;
    };
    add_row(length_check_enabled, length_value);
    add_row(jtin_check_enabled, jtin_value);
    add_row(auto_check, nullptr);
    add_row(noread_check_enabled, noread_value);
    add_row(barcode_count_check_enabled, barcode_count_value);
    add_row(duplicates_check, nullptr);
    // The third column holds nothing and takes up the spare width, which keeps the checks and
    // their values together on the left.
    grid->setColumnStretch(2, 1);
    layout->addWidget(group);
    layout->addStretch();

    // The duplicates check is left out because no other field depends on it.
    for (QCheckBox *box : {auto_check, length_check_enabled, jtin_check_enabled, noread_check_enabled,
                           barcode_count_check_enabled})
        connect(box, &QCheckBox::toggled, this, &SettingsDialog::_update_checks_rules);
    return page;
}

// Builds three rows of the same shape, a path and a button that opens the folder chooser. The path
// fields stay editable, so a folder can also be typed in by hand.
QWidget *SettingsDialog::_build_folders_page()
{
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    // `edit` and `button` are references to the dialog's member pointers, so the call itself fills
    // in members such as tasks_folder and tasks_browse.
    auto add_row = [&](const QString &label, QLineEdit *&edit, const char *edit_name, QPushButton *&button,
                       const char *button_name, const QString &folder) {
        edit = named(new QLineEdit(home_documents(folder)), edit_name);
        button = named(new QPushButton(QStringLiteral("Обзор")), button_name);
        button->setStyleSheet(QString::fromLatin1(browse_style));
        auto *row = new QHBoxLayout;
        row->addWidget(edit);
        row->addWidget(button);
        form->addRow(label, row);
        // The click comes long after this lambda has returned, when its reference parameter is
        // gone. The pointer is therefore copied and the copy captured by value.
        QLineEdit *target = edit;
        connect(button, &QPushButton::clicked, this, [this, target] { _browse_folder(target); });
    };
    add_row(QStringLiteral("Задания:"), tasks_folder, "tasks_folder", tasks_browse, "tasks_browse",
            QStringLiteral("Задания"));
    add_row(QStringLiteral("Отчеты:"), reports_folder, "reports_folder", reports_browse, "reports_browse",
            QStringLiteral("Отчеты"));
    add_row(QStringLiteral("Архив:"), archive_folder, "archive_folder", archive_browse, "archive_browse",
            QStringLiteral("Архив"));
    return page;
}

// The formats are independent of each other: any combination can be ticked, including none, and no
// enabling rule applies to this page.
QWidget *SettingsDialog::_build_report_page()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    auto *group = new QGroupBox(QStringLiteral("Форматы отчетов"));
    group->setFlat(true);
    auto *inner = new QVBoxLayout(group);
    report_txt = named(new QCheckBox(QStringLiteral("TXT")), "report_txt");
    report_csv = named(new QCheckBox(QStringLiteral("CSV")), "report_csv");
    report_csv->setChecked(true);
    report_json = named(new QCheckBox(QStringLiteral("JSON")), "report_json");
    report_xlsx = named(new QCheckBox(QStringLiteral("XLSX")), "report_xlsx");
    for (QCheckBox *box : {report_txt, report_csv, report_json, report_xlsx})
        inner->addWidget(box);
    layout->addWidget(group);
    layout->addStretch();
    return page;
}

// Builds two groups: how events are delivered, and what goes into them. Only the delivery group
// can be switched off; the fields of the second one stay editable either way. The content is
// wrapped in a scroll area, which is what the caller gets as the page.
QWidget *SettingsDialog::_build_epcis_page()
{
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setSpacing(15);

    epcis_group = checkable_group(QStringLiteral("Выгрузка событий EPCIS"), "epcis_group");
    auto *delivery = new QFormLayout(epcis_group);
    epcis_transport = named(new QComboBox, "epcis_transport");
    // The second argument is the item's data and the word that goes into the file. The rules,
    // load_settings and _write_epcis work with it, so the visible label can be reworded without
    // touching existing files.
    epcis_transport->addItem(QStringLiteral("Сервер EPCIS (HTTP)"), QStringLiteral("http"));
    epcis_transport->addItem(QStringLiteral("Папка"), QStringLiteral("folder"));
    epcis_url = named(new QLineEdit, "epcis_url");
    // A placeholder is a hint and not a value: text() stays empty until something is typed, so an
    // untouched field is saved as empty.
    epcis_url->setPlaceholderText(QStringLiteral("https://сервер/epcis"));
    epcis_auth = named(new QComboBox, "epcis_auth");
    epcis_auth->addItem(QStringLiteral("Нет"), QStringLiteral("none"));
    epcis_auth->addItem(QStringLiteral("Логин и пароль (Basic)"), QStringLiteral("basic"));
    epcis_auth->addItem(QStringLiteral("Токен (Bearer)"), QStringLiteral("bearer"));
    epcis_user = named(new QLineEdit, "epcis_user");
    epcis_password = named(new QLineEdit, "epcis_password");
    // Masks the display; text() still returns what was typed, which is what _write_epcis compares
    // and stores.
    epcis_password->setEchoMode(QLineEdit::Password);
    epcis_token = named(new QLineEdit, "epcis_token");
    epcis_token->setEchoMode(QLineEdit::Password);
    epcis_ca_certificate = named(new QLineEdit, "epcis_ca_certificate");
    epcis_timeout = spin("epcis_timeout", 1, 600, 30, QStringLiteral(" с"));
    epcis_folder = named(new QLineEdit, "epcis_folder");
    // The default is an EPCIS folder under the application path. load_settings uses this very text
    // as its fallback, so the default is defined in this one place.
    epcis_outbox = named(new QLineEdit(QDir::toNativeSeparators(
                             QDir(SettingsInitializer::get_application_path()).filePath(QStringLiteral("EPCIS")))),
                         "epcis_outbox");
    delivery->addRow(QStringLiteral("Куда:"), epcis_transport);
    delivery->addRow(QStringLiteral("Адрес сервера:"), epcis_url);
    delivery->addRow(QStringLiteral("Авторизация:"), epcis_auth);
    delivery->addRow(QStringLiteral("Пользователь:"), epcis_user);
    delivery->addRow(QStringLiteral("Пароль:"), epcis_password);
    delivery->addRow(QStringLiteral("Токен:"), epcis_token);
    delivery->addRow(QStringLiteral("Сертификат CA (PEM):"), epcis_ca_certificate);
    delivery->addRow(QStringLiteral("Ожидание ответа:"), epcis_timeout);
    delivery->addRow(QStringLiteral("Папка для документов:"), epcis_folder);
    delivery->addRow(QStringLiteral("Исходящие:"), epcis_outbox);
    layout->addWidget(epcis_group);

    auto *events = new QGroupBox(QStringLiteral("События"));
    auto *events_form = new QFormLayout(events);
    epcis_read_point = named(new QLineEdit, "epcis_read_point");
    epcis_read_point->setPlaceholderText(QStringLiteral("urn:epc:id:sgln:..."));
    epcis_biz_location = named(new QLineEdit, "epcis_biz_location");
    epcis_lot = named(new QLineEdit, "epcis_lot");
    epcis_expiry = named(new QLineEdit, "epcis_expiry");
    epcis_expiry->setPlaceholderText(QStringLiteral("ГГГГ-ММ-ДД"));
    epcis_box_uri_prefix = named(new QLineEdit, "epcis_box_uri_prefix");
    events_form->addRow(QStringLiteral("Точка считывания:"), epcis_read_point);
    events_form->addRow(QStringLiteral("Место:"), epcis_biz_location);
    events_form->addRow(QStringLiteral("Серия (lot):"), epcis_lot);
    events_form->addRow(QStringLiteral("Годен до:"), epcis_expiry);
    events_form->addRow(QStringLiteral("Префикс кодов коробов:"), epcis_box_uri_prefix);
    // For cameras that drop the GS after the serial: where the serial ends.
    epcis_serial_length = spin("epcis_serial_length", 0, 20, 0, QString());
    // Qt shows this text in place of the number at the minimum of the range, so 0 reads as "not
    // set" and 1 to 20 are real lengths.
    epcis_serial_length->setSpecialValueText(QStringLiteral("не задана"));
    events_form->addRow(QStringLiteral("Длина серийного номера:"), epcis_serial_length);
    layout->addWidget(events);
    layout->addStretch();

    // As on the relay page, a copy of the dialog's sheet taken now, so the sheet must already be
    // set.
    epcis_group->setStyleSheet(styleSheet());
    connect(epcis_group, &QGroupBox::toggled, this, &SettingsDialog::_update_epcis_rules);
    // The items were added before this point, so choosing the first one did not run the rule while
    // other fields were still missing.
    connect(epcis_transport, &QComboBox::currentIndexChanged, this, &SettingsDialog::_update_epcis_rules);
    connect(epcis_auth, &QComboBox::currentIndexChanged, this, &SettingsDialog::_update_epcis_rules);

    // More rows than the dialog is high: the page scrolls.
    auto *scroll = named(new QScrollArea, "epcis_page");
    // Lets the content follow the width of the dialog; without it the form would stay at its own
    // preferred size inside the scroll area.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The scroll area takes ownership of the content here, and the stacked widget takes the scroll
    // area in turn.
    scroll->setWidget(content);
    return scroll;
}

// Puts the whole EPCIS page into `ini`, fields that are greyed out included, so switching the
// transport or the authorisation does not lose what was entered for the other one. It changes no
// widget and no file: save_settings uses it for the real save and accept() for a trial copy.
void SettingsDialog::_write_epcis(IniFile &ini) const
{
    const auto flag = [](bool on) { return IniFile::bool_text(on); };
    ini.set(epcis, QStringLiteral("enabled"), flag(epcis_group->isChecked()));
    // The item's data, "http" or "folder", and not the label the operator sees.
    ini.set(epcis, QStringLiteral("transport"), epcis_transport->currentData().toString());
    ini.set(epcis, QStringLiteral("url"), epcis_url->text().trimmed());
    ini.set(epcis, QStringLiteral("auth"), epcis_auth->currentData().toString());
    ini.set(epcis, QStringLiteral("user"), epcis_user->text());
    for (auto [key, edit] : {std::pair{QStringLiteral("password"), epcis_password},
                             std::pair{QStringLiteral("token"), epcis_token}}) {
        // Missing when the file had no EPCIS section or the secret could not be read. The test
        // against cend() must come first below, because an end iterator may not be dereferenced.
        const auto loaded = _epcis_secrets.constFind(key);
        // The stored text is kept if the field still shows what was revealed from it and the text
        // either carries the protection prefix or cannot be protected on this machine. Say the
        // file holds a hand-typed "abc": the field matches, but there is no prefix, so where
        // protects() is true it counts as changed and is written through protect(). On a machine
        // without protection the same "abc" goes back as it was.
        const bool unchanged = loaded != _epcis_secrets.cend() && loaded->second == edit->text()
            && (loaded->first.startsWith(SecretText::kPrefix) || !SecretText::protects());
        ini.set(epcis, key, unchanged ? loaded->first : SecretText::protect(edit->text()));
    }
    ini.set(epcis, QStringLiteral("ca_certificate"), epcis_ca_certificate->text());
    ini.set(epcis, QStringLiteral("timeout"), QString::number(epcis_timeout->value()));
    ini.set(epcis, QStringLiteral("folder"), epcis_folder->text());
    ini.set(epcis, QStringLiteral("outbox"), epcis_outbox->text());
    ini.set(epcis, QStringLiteral("read_point"), epcis_read_point->text().trimmed());
    ini.set(epcis, QStringLiteral("biz_location"), epcis_biz_location->text().trimmed());
    ini.set(epcis, QStringLiteral("lot"), epcis_lot->text());
    ini.set(epcis, QStringLiteral("expiry"), epcis_expiry->text().trimmed());
    ini.set(epcis, QStringLiteral("box_uri_prefix"), epcis_box_uri_prefix->text().trimmed());
    // Written once set, so that a section without it keeps its bytes.
    if (epcis_serial_length->value() > 0 || ini.has_key(epcis, QStringLiteral("serial_length")))
        ini.set(epcis, QStringLiteral("serial_length"), QString::number(epcis_serial_length->value()));
}

// A field is open when the feed is on and its transport, and for credentials its authorisation, is
// the chosen one. With HTTP and "basic", user and password are open while token and folder are
// closed; with "folder", the folder field is open and the server fields are closed. The outbox has
// no line here, so it follows the tick of its group alone.
void SettingsDialog::_update_epcis_rules()
{
    const bool on = epcis_group->isChecked();
    const bool http = epcis_transport->currentData().toString() == QLatin1String("http");
    const QString auth = epcis_auth->currentData().toString();
    epcis_url->setEnabled(on && http);
    epcis_auth->setEnabled(on && http);
    epcis_user->setEnabled(on && http && auth == QLatin1String("basic"));
    epcis_password->setEnabled(on && http && auth == QLatin1String("basic"));
    epcis_token->setEnabled(on && http && auth == QLatin1String("bearer"));
    epcis_ca_certificate->setEnabled(on && http);
    epcis_timeout->setEnabled(on && http);
    epcis_folder->setEnabled(on && !http);
}

// Switching the camera off greys its fields out but keeps their contents, which are still saved.
// accept() then also skips its check of the separator and terminator.
void SettingsDialog::_update_camera_rules()
{
    const bool on = tcp_ip_enabled->isChecked();
    for (QWidget *widget : {static_cast<QWidget *>(tcp_ip), static_cast<QWidget *>(tcp_port),
                            static_cast<QWidget *>(tcp_separator), static_cast<QWidget *>(tcp_terminator)})
        widget->setEnabled(on);
}

// The refresh button follows the scanner too, so the port list is not rebuilt by hand while the
// scanner is off.
void SettingsDialog::_update_scanner_rules()
{
    const bool on = com_port_enabled->isChecked();
    com_port->setEnabled(on);
    com_baudrate->setEnabled(on);
    refresh_ports_btn->setEnabled(on);
}

// Sets the enabled state of the whole page from the current ticks, without looking at which one
// changed. That makes it right to call at any time, from the constructor as well as from any of
// the connected signals.
void SettingsDialog::_update_relay_rules()
{
    const bool relay_on = relay_ip_enabled->isChecked();
    relay_ip->setEnabled(relay_on);
    relay_port->setEnabled(relay_on);

    // The devices that need the relay, each with the fields its tick opens. A new device of this
    // kind needs a row here, while the sorter stays out because its rule is different.
    const struct
    {
        QGroupBox *group;
        QList<QWidget *> fields;
    } relay_groups[] = {
        {rejector_group, {rejector_delay, rejector_duration}},
        {siren_group, {siren_delay, siren_duration}},
        {stopline_group, {stopline_bad_count, stopline_delay}},
    };
    for (const auto &entry : relay_groups) {
        // The group is closed along with the relay but its tick is left alone, so the earlier
        // choice is back when the relay is switched on again.
        entry.group->setEnabled(relay_on);
        for (QWidget *field : entry.fields)
            field->setEnabled(relay_on && entry.group->isChecked());
    }

    // The sorter also drives box assembly without a relay, so its group stays
    // usable; only the delay needs the relay.
    sorter_group->setEnabled(true);
    const bool sorter_on = sorter_group->isChecked();
    sorter_count->setEnabled(sorter_on);
    sorter_use_xlsx->setEnabled(sorter_on);
    // With the relay off and the sorter ticked, the count and the XLSX choice stay open and the
    // delay is closed.
    sorter_delay->setEnabled(sorter_on && relay_on);
    // Explains a delay field that is greyed out among open ones. In every other case the empty
    // text removes the tip, so it does not linger after the relay is switched on.
    sorter_delay->setToolTip(sorter_on && !relay_on
                                 ? QStringLiteral("Задержка доступна только при включенном сетевом реле")
                                 : QString());
}

// Keeps the length and JTIN checks in line with the automatic check, and each remaining value
// field in line with its own tick. It changes ticks as well as enabled states, unlike the rules of
// the other pages.
void SettingsDialog::_update_checks_rules()
{
    if (auto_check->isChecked()) {
        // If this changes the tick, toggled calls this method again before the line returns. The
        // nested run finds the automatic check still on and at most ticks the JTIN box too;
        // setting a tick that is already there emits nothing, so the calls come to an end.
        length_check_enabled->setChecked(true);
        jtin_check_enabled->setChecked(true);
        length_check_enabled->setEnabled(false);
        jtin_check_enabled->setEnabled(false);
        length_value->setEnabled(false);
        jtin_value->setEnabled(false);
    } else {
        // Both checks stay ticked when the automatic check is switched off, since their earlier
        // state was not kept; they merely become free to change. Each value opens again according
        // to its own tick.
        length_check_enabled->setEnabled(true);
        jtin_check_enabled->setEnabled(true);
        length_value->setEnabled(length_check_enabled->isChecked());
        jtin_value->setEnabled(jtin_check_enabled->isChecked());
    }
    noread_value->setEnabled(noread_check_enabled->isChecked());
    barcode_count_value->setEnabled(barcode_count_check_enabled->isChecked());
}

// Rebuilds the port list while keeping the operator's choice where possible. It runs when the page
// is built, on the refresh button, and while loading, just before the stored port is selected.
void SettingsDialog::_refresh_com_ports()
{
    // Must be taken before clear(), which also empties the current text.
    const QString remembered = com_port->currentText();
    com_port->clear();
    QStringList ports = _list_ports();
    if (ports.isEmpty()) {
        // With no port reported, COM1 to COM6 are offered so that a port can still be set up, for
        // instance before the scanner is plugged in. The selection goes to COM1 and the remembered
        // port is not looked up.
        for (int i = 1; i <= 6; ++i)
            ports.append(QStringLiteral("COM%1").arg(i));
        com_port->addItems(ports);
        com_port->setCurrentIndex(0);
        return;
    }
    com_port->addItems(ports);
    // The choice is looked up by name because its position may have moved: with COM3 chosen from
    // COM1 and COM3, a new COM2 shifts it from index 1 to 2. If the port is gone, the first one is
    // selected.
    const int index = com_port->findText(remembered);
    com_port->setCurrentIndex(index >= 0 ? index : 0);
}

// The chooser opens at the path now in the field. A cancelled chooser gives an empty text, which
// must not wipe that path.
void SettingsDialog::_browse_folder(QLineEdit *line_edit)
{
    const QString chosen = _prompter.existing_directory(this, QStringLiteral("Выберите папку"), line_edit->text());
    if (!chosen.isEmpty())
        line_edit->setText(QDir::toNativeSeparators(chosen));
}

// Lays the file's values over what the widgets show. A missing file or section leaves the page
// defaults in place, and a missing key in an existing section takes the fallback given here.
// Setting the widgets fires their signals, so the enabling rules follow without being called.
void SettingsDialog::load_settings()
{
    const QString path = QDir(get_settings_file_path()).filePath(QStringLiteral("settings.ini"));
    IniFile ini;
    // No file is a normal state, as before the first save: `ini` stays empty, has_section finds
    // nothing and the defaults remain, without a warning.
    if (QFileInfo::exists(path)) {
        const IniFile::Result r = IniFile::load(path, &ini);
        if (!r.first) {
            _prompter.warning(this, QStringLiteral("Ошибка"),
                              QStringLiteral("Не удалось загрузить настройки: %1").arg(r.second));
            return;
        }
    }

    // One Reader serves all sections, so a failure carries over from one to the next. If the
    // camera's port cannot be read, its address is already shown, but the separator, the
    // terminator and all later sections keep their defaults. The operator gets a single warning at
    // the end.
    Reader read(ini);
    if (ini.has_section(camera)) {
        read.check(tcp_ip_enabled, camera, "enabled", true);
        read.text(tcp_ip, camera, "ip", QStringLiteral("192.168.1.100"));
        read.number(tcp_port, camera, "port", 2002);
        read.text(tcp_separator, camera, "separator", QStringLiteral(";"));
        read.text(tcp_terminator, camera, "terminator", QStringLiteral("@"));
    }
    if (ini.has_section(scanner)) {
        read.check(com_port_enabled, scanner, "enabled", true);
        QString port;
        if (read.text(&port, scanner, "port", QStringLiteral("COM1"))) {
            // The list is brought up to date first, so the stored port is looked for among the
            // ports present now. If it is not among them, the choice made by the refresh stands.
            _refresh_com_ports();
            select_text(com_port, port);
        }
        QString baudrate;
        if (read.text(&baudrate, scanner, "baudrate", QStringLiteral("9600")))
            select_text(com_baudrate, baudrate);
    }
    if (ini.has_section(relay)) {
        read.check(relay_ip_enabled, relay, "enabled", true);
        read.text(relay_ip, relay, "ip", QStringLiteral("192.168.1.101"));
        read.number(relay_port, relay, "port", 502);
        read.group(rejector_group, relay, "rejector_enabled");
        read.number(rejector_delay, relay, "rejector_delay", 0);
        read.number(rejector_duration, relay, "rejector_duration", 50);
        read.group(siren_group, relay, "siren_enabled");
        read.number(siren_delay, relay, "siren_delay", 0);
        read.number(siren_duration, relay, "siren_duration", 50);
        read.group(sorter_group, relay, "sorter_enabled");
        read.number(sorter_count, relay, "sorter_count", 10);
        read.number(sorter_delay, relay, "sorter_delay", 0);
        read.check(sorter_use_xlsx, relay, "sorter_use_xlsx", false);
        read.group(stopline_group, relay, "stopline_enabled");
        read.number(stopline_bad_count, relay, "stopline_bad_count", 5);
        read.number(stopline_delay, relay, "stopline_delay", 0);
    }
    if (ini.has_section(checks)) {
        read.check(length_check_enabled, checks, "length_enabled", true);
        read.number(length_value, checks, "length_value", 38);
        read.check(jtin_check_enabled, checks, "jtin_enabled", true);
        read.text(jtin_value, checks, "jtin_value", QStringLiteral("04000000000000"));
        // Ticking this box runs _update_checks_rules. A file with length_enabled off and
        // auto_check on therefore ends up with the length check ticked, and the next save writes
        // it as on.
        read.check(auto_check, checks, "auto_check", false);
        read.check(noread_check_enabled, checks, "noread_enabled", true);
        read.text(noread_value, checks, "noread_value", QStringLiteral("NoRead"));
        read.check(barcode_count_check_enabled, checks, "barcode_count_enabled", true);
        read.number(barcode_count_value, checks, "barcode_count_value", 1);
        read.check(duplicates_check, checks, "duplicates_check", true);
    }
    if (ini.has_section(folders)) {
        // These fallbacks lie under the application path, unlike the defaults of the page, which
        // lie in the user's Documents. They apply when the folders section exists but lacks the
        // key; without the section the page defaults stay.
        const QDir app(SettingsInitializer::get_application_path());
        read.text(tasks_folder, folders, "tasks", QDir::toNativeSeparators(app.filePath(QStringLiteral("Задания"))));
        read.text(reports_folder, folders, "reports", QDir::toNativeSeparators(app.filePath(QStringLiteral("Отчеты"))));
        read.text(archive_folder, folders, "archive", QDir::toNativeSeparators(app.filePath(QStringLiteral("Архив"))));
    }
    if (ini.has_section(report)) {
        read.check(report_txt, report, "txt", false);
        read.check(report_csv, report, "csv", true);
        read.check(report_json, report, "json", false);
        read.check(report_xlsx, report, "xlsx", false);
    }
    // Remembered for save_settings, which writes the section back if it was there even when the
    // feed is off. A file that never had it does not gain it until the feed is switched on.
    _epcis_present = ini.has_section(epcis);
    if (_epcis_present) {
        read.group(epcis_group, epcis, "enabled");
        QString value;
        // Compared in lower case, so "Folder" finds "folder" at index 1. An unknown word gives -1,
        // which qMax turns into 0, the HTTP entry; without that the box would be left with no
        // selection.
        if (read.text(&value, epcis, "transport", QStringLiteral("http")))
            epcis_transport->setCurrentIndex(qMax(0, epcis_transport->findData(value.toLower())));
        read.text(epcis_url, epcis, "url", QString());
        // Handled like the transport: an unknown word falls back to index 0, no authorisation.
        if (read.text(&value, epcis, "auth", QStringLiteral("none")))
            epcis_auth->setCurrentIndex(qMax(0, epcis_auth->findData(value.toLower())));
        read.text(epcis_user, epcis, "user", QString());
        // Secrets are shown as they are (masked) and written back as they
        // were stored while unchanged and already protected; one typed into
        // the file by hand is protected at the next save.
        for (auto [key, edit] : {std::pair{"password", epcis_password}, std::pair{"token", epcis_token}}) {
            QString stored, plain;
            if (read.text(&stored, epcis, key, QString()) && SecretText::reveal(stored, &plain).first) {
                edit->setText(plain);
                // Keeps the stored and the revealed form side by side. _write_epcis compares the
                // field with the second and, if nothing changed, can write the first back exactly
                // as it was.
                _epcis_secrets.insert(QString::fromLatin1(key), {stored, plain});
            }
        }
        read.text(epcis_ca_certificate, epcis, "ca_certificate", QString());
        read.number(epcis_timeout, epcis, "timeout", 30);
        read.text(epcis_folder, epcis, "folder", QString());
        // The field still shows its page default here, so passing its own text as the fallback
        // leaves that default in place when the key is missing.
        read.text(epcis_outbox, epcis, "outbox", epcis_outbox->text());
        read.text(epcis_read_point, epcis, "read_point", QString());
        read.text(epcis_biz_location, epcis, "biz_location", QString());
        read.text(epcis_lot, epcis, "lot", QString());
        read.text(epcis_expiry, epcis, "expiry", QString());
        read.text(epcis_box_uri_prefix, epcis, "box_uri_prefix", QString());
        read.number(epcis_serial_length, epcis, "serial_length", 0);
    }
    if (!read.ok())
        _prompter.warning(this, QStringLiteral("Ошибка"),
                          QStringLiteral("Не удалось загрузить настройки: %1").arg(read.error()));
}

// Collects all the pages and writes settings.ini in one go; false means the file could not be
// written, after the operator has been told. It does no checking of its own: accept() has to do
// that first.
bool SettingsDialog::save_settings()
{
    // Starts empty and not from the loaded file, so a key is part of the new contents only if it
    // is set below. A new setting therefore needs a line here as well as in load_settings.
    IniFile ini;
    // Leaves the spelling of true and false to IniFile, whose bool_or reads it back.
    auto flag = [](bool on) { return IniFile::bool_text(on); };
    auto number = [](const QSpinBox *box) { return QString::number(box->value()); };

    ini.set(camera, QStringLiteral("enabled"), flag(tcp_ip_enabled->isChecked()));
    ini.set(camera, QStringLiteral("ip"), tcp_ip->text());
    ini.set(camera, QStringLiteral("port"), number(tcp_port));
    ini.set(camera, QStringLiteral("separator"), tcp_separator->text());
    ini.set(camera, QStringLiteral("terminator"), tcp_terminator->text());

    ini.set(scanner, QStringLiteral("enabled"), flag(com_port_enabled->isChecked()));
    ini.set(scanner, QStringLiteral("port"), com_port->currentText());
    ini.set(scanner, QStringLiteral("baudrate"), com_baudrate->currentText());

    ini.set(relay, QStringLiteral("enabled"), flag(relay_ip_enabled->isChecked()));
    ini.set(relay, QStringLiteral("ip"), relay_ip->text());
    ini.set(relay, QStringLiteral("port"), number(relay_port));
    // A device's tick and its numbers are written whether or not the relay is on, so switching the
    // relay off for a while loses none of its setup.
    ini.set(relay, QStringLiteral("rejector_enabled"), flag(rejector_group->isChecked()));
    ini.set(relay, QStringLiteral("rejector_delay"), number(rejector_delay));
    ini.set(relay, QStringLiteral("rejector_duration"), number(rejector_duration));
    ini.set(relay, QStringLiteral("siren_enabled"), flag(siren_group->isChecked()));
    ini.set(relay, QStringLiteral("siren_delay"), number(siren_delay));
    ini.set(relay, QStringLiteral("siren_duration"), number(siren_duration));
    ini.set(relay, QStringLiteral("sorter_enabled"), flag(sorter_group->isChecked()));
    ini.set(relay, QStringLiteral("sorter_count"), number(sorter_count));
    ini.set(relay, QStringLiteral("sorter_delay"), number(sorter_delay));
    ini.set(relay, QStringLiteral("sorter_use_xlsx"), flag(sorter_use_xlsx->isChecked()));
    ini.set(relay, QStringLiteral("stopline_enabled"), flag(stopline_group->isChecked()));
    ini.set(relay, QStringLiteral("stopline_bad_count"), number(stopline_bad_count));
    ini.set(relay, QStringLiteral("stopline_delay"), number(stopline_delay));

    ini.set(checks, QStringLiteral("length_enabled"), flag(length_check_enabled->isChecked()));
    ini.set(checks, QStringLiteral("length_value"), number(length_value));
    ini.set(checks, QStringLiteral("jtin_enabled"), flag(jtin_check_enabled->isChecked()));
    ini.set(checks, QStringLiteral("jtin_value"), jtin_value->text());
    ini.set(checks, QStringLiteral("auto_check"), flag(auto_check->isChecked()));
    ini.set(checks, QStringLiteral("noread_enabled"), flag(noread_check_enabled->isChecked()));
    ini.set(checks, QStringLiteral("noread_value"), noread_value->text());
    ini.set(checks, QStringLiteral("barcode_count_enabled"), flag(barcode_count_check_enabled->isChecked()));
    ini.set(checks, QStringLiteral("barcode_count_value"), number(barcode_count_value));
    ini.set(checks, QStringLiteral("duplicates_check"), flag(duplicates_check->isChecked()));

    ini.set(folders, QStringLiteral("tasks"), tasks_folder->text());
    ini.set(folders, QStringLiteral("reports"), reports_folder->text());
    ini.set(folders, QStringLiteral("archive"), archive_folder->text());

    ini.set(report, QStringLiteral("txt"), flag(report_txt->isChecked()));
    ini.set(report, QStringLiteral("csv"), flag(report_csv->isChecked()));
    ini.set(report, QStringLiteral("json"), flag(report_json->isChecked()));
    ini.set(report, QStringLiteral("xlsx"), flag(report_xlsx->isChecked()));

    // Ticking the group is enough to create the section, and a section already in the file is kept
    // when the feed is switched off, together with its address and credentials.
    if (_epcis_present || epcis_group->isChecked())
        _write_epcis(ini);

    // The relay's lateness tolerance has no field here; a file that sets it
    // keeps it.
    const QString path = QDir(get_settings_file_path()).filePath(QStringLiteral("settings.ini"));
    // Read from disk again, since load_settings keeps no copy of its file. This has to happen
    // before ini.save() below writes to the same path. If the file or the key cannot be read, the
    // new contents simply go without a tolerance.
    IniFile before;
    QString tolerance;
    if (IniFile::load(path, &before).first
        && before.get_text(relay, QStringLiteral("late_tolerance"), &tolerance).first)
        ini.set(relay, QStringLiteral("late_tolerance"), tolerance);

    // The same path that load_settings reads, so the next dialog shows what is written here.
    const IniFile::Result r = ini.save(path);
    if (!r.first)
        _prompter.warning(this, QStringLiteral("Ошибка"),
                          QStringLiteral("Не удалось сохранить настройки: %1").arg(r.second));
    return r.first;
}

// Runs on OK and closes the dialog only after both checks have passed. Each refusal shows a
// warning, turns to the page concerned and returns before anything is written, so the operator's
// entries stay on screen.
void SettingsDialog::accept()
{
    // Blanks around a value are trimmed when the file is read, so a blank
    // separator or terminator would leave the station unable to split or frame
    // camera messages. The operator fixes it before the file is written. A
    // camera that is switched off frames nothing, and its greyed-out fields
    // must not keep every other setting from being saved.
    if (tcp_ip_enabled->isChecked()
        && (tcp_separator->text().trimmed().isEmpty() || tcp_terminator->text().trimmed().isEmpty())) {
        _prompter.warning(this, QStringLiteral("Ошибка"),
                          QStringLiteral("Сепаратор и терминатор камеры не могут быть пустыми"));
        // Row 0 is the camera page; changing the row also changes the page through the signal
        // connected in the constructor.
        page_list->setCurrentRow(0);
        return;
    }
    // A feed switched on with settings it cannot work with is said here,
    // where it can be put right, rather than at the next СТАРТ.
    if (epcis_group->isChecked()) {
        // A trial copy in memory that never reaches the disk. The fields pass through the same
        // _write_epcis as in a real save and are then parsed by EpcisSettings, so the check judges
        // the values in the form they will have in the file and not the raw widgets.
        IniFile ini;
        _write_epcis(ini);
        EpcisSettings settings;
        EpcisSettings::from_ini(ini, get_settings_file_path(), &settings);
        // An empty text means that nothing was found to object to; otherwise it is worded for the
        // operator and goes into the warning.
        const QString problem = settings.problem();
        if (!problem.isEmpty()) {
            _prompter.warning(this, QStringLiteral("Ошибка"), QStringLiteral("Выгрузка EPCIS: %1").arg(problem));
            // Rows count from 0, so 6 is the seventh entry, the EPCIS page. It has to follow if
            // pages are added or moved.
            page_list->setCurrentRow(6);
            return;
        }
    }
    save_settings();
    // The base class's version, named in full because a plain accept() would call this method
    // again. It hides the dialog and makes exec() return QDialog::Accepted.
    QDialog::accept();
}
