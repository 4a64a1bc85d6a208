// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>
#include <QHash>
#include <QStringList>
#include <functional>
#include <utility>

class Prompter;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QStackedWidget;

// The editor of settings.ini, one page per section. OK rewrites the whole file from the
// widgets; the dialog itself changes nothing in the running station.
class SettingsDialog : public QDialog
{
    Q_OBJECT
public:
    // `list_ports` names the serial ports present; by default the platform's
    // list. Boxes and the folder chooser go through the prompter.
    SettingsDialog(QWidget *parent, Prompter &prompter,
                   std::function<QStringList()> list_ports = {});

    // The folder that holds settings.ini (not the file).
    QString get_settings_file_path() const;
    void load_settings();
    // False when the file could not be written.
    bool save_settings();
    void accept() override;
    void _refresh_com_ports();
    void _browse_folder(QLineEdit *line_edit);

    static QStringList platform_ports();

    QListWidget *page_list = nullptr;
    QStackedWidget *pages = nullptr;

    QCheckBox *tcp_ip_enabled = nullptr;
    QLineEdit *tcp_ip = nullptr;
    QSpinBox *tcp_port = nullptr;
    QLineEdit *tcp_separator = nullptr;
    QLineEdit *tcp_terminator = nullptr;

    QCheckBox *com_port_enabled = nullptr;
    QComboBox *com_port = nullptr;
    QComboBox *com_baudrate = nullptr;
    QPushButton *refresh_ports_btn = nullptr;

    QCheckBox *relay_ip_enabled = nullptr;
    QLineEdit *relay_ip = nullptr;
    QSpinBox *relay_port = nullptr;
    QGroupBox *rejector_group = nullptr;
    QSpinBox *rejector_delay = nullptr;
    QSpinBox *rejector_duration = nullptr;
    QGroupBox *siren_group = nullptr;
    QSpinBox *siren_delay = nullptr;
    QSpinBox *siren_duration = nullptr;
    QGroupBox *sorter_group = nullptr;
    QSpinBox *sorter_count = nullptr;
    QSpinBox *sorter_delay = nullptr;
    QCheckBox *sorter_use_xlsx = nullptr;
    QGroupBox *stopline_group = nullptr;
    QSpinBox *stopline_bad_count = nullptr;
    QSpinBox *stopline_delay = nullptr;

    QCheckBox *length_check_enabled = nullptr;
    QSpinBox *length_value = nullptr;
    QCheckBox *jtin_check_enabled = nullptr;
    QLineEdit *jtin_value = nullptr;
    QCheckBox *auto_check = nullptr;
    QCheckBox *noread_check_enabled = nullptr;
    QLineEdit *noread_value = nullptr;
    QCheckBox *barcode_count_check_enabled = nullptr;
    QSpinBox *barcode_count_value = nullptr;
    QCheckBox *duplicates_check = nullptr;

    QLineEdit *tasks_folder = nullptr;
    QLineEdit *reports_folder = nullptr;
    QLineEdit *archive_folder = nullptr;
    QPushButton *tasks_browse = nullptr;
    QPushButton *reports_browse = nullptr;
    QPushButton *archive_browse = nullptr;

    QCheckBox *report_txt = nullptr;
    QCheckBox *report_csv = nullptr;
    QCheckBox *report_json = nullptr;
    QCheckBox *report_xlsx = nullptr;

    QGroupBox *epcis_group = nullptr;
    QComboBox *epcis_transport = nullptr;
    QLineEdit *epcis_url = nullptr;
    QComboBox *epcis_auth = nullptr;
    QLineEdit *epcis_user = nullptr;
    QLineEdit *epcis_password = nullptr;
    QLineEdit *epcis_token = nullptr;
    QLineEdit *epcis_ca_certificate = nullptr;
    QSpinBox *epcis_timeout = nullptr;
    QLineEdit *epcis_folder = nullptr;
    QLineEdit *epcis_outbox = nullptr;
    QLineEdit *epcis_read_point = nullptr;
    QLineEdit *epcis_biz_location = nullptr;
    QLineEdit *epcis_lot = nullptr;
    QLineEdit *epcis_expiry = nullptr;
    QLineEdit *epcis_box_uri_prefix = nullptr;
    QSpinBox *epcis_serial_length = nullptr;

private:
    QWidget *_build_camera_page();
    QWidget *_build_scanner_page();
    QWidget *_build_relay_page();
    QWidget *_build_checks_page();
    QWidget *_build_folders_page();
    QWidget *_build_report_page();
    QWidget *_build_epcis_page();
    void _update_camera_rules();
    void _update_scanner_rules();
    void _update_relay_rules();
    void _update_checks_rules();
    void _update_epcis_rules();
    void _write_epcis(class IniFile &ini) const;

    // [EPCIS] is optional: it is written back when it was there or when the
    // feed is switched on, so a file without it keeps its bytes.
    bool _epcis_present = false;
    // [EPCIS] password and token as the file stored them and as they read.
    QHash<QString, std::pair<QString, QString>> _epcis_secrets;
    Prompter &_prompter;
    std::function<QStringList()> _list_ports;
};
