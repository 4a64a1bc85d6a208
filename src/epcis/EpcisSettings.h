// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QUrl>
#include <utility>

#include "epcis/EventSettings.h"

class IniFile;

// The [EPCIS] section of settings.ini. Without the section the feed is off.
//
//   enabled = True
//   transport = http            http (the capture interface) or folder
//   url = https://repo.example/epcis    POST {url}/capture
//   auth = basic                none, basic (user, password) or bearer (token)
//   ca_certificate = C:\Tessarin\site-ca.pem     trusted besides the system's
//   timeout = 30                seconds without an answer before a retry
//   folder = \\server\epcis     the folder transport's destination
//   outbox = C:\Tessarin\EPCIS  the feed's own folder
//   read_point, biz_location    SGLN or any URI
//   lot, expiry                 sent with the commissioning (expiry YYYY-MM-DD)
//   box_uri_prefix              makes box codes that are no SSCC identifiers
//   serial_length = 13          the product group's fixed serial length, for a
//                               camera that drops the group separator
struct EpcisSettings
{
    using Result = std::pair<bool, QString>;

    enum class Transport { Http, Folder };
    enum class Auth { None, Basic, Bearer };

    static const QString kSection;

    bool enabled = false;
    Transport transport = Transport::Http;
    QString url;
    Auth auth = Auth::None;
    QString user;
    QString password;
    QString token;
    QString ca_certificate;
    int timeout_s = 30;
    QString folder;
    QString outbox;
    EventSettings events;

    // Reads the section; a missing file or section gives the feed off. The
    // outbox defaults to the folder "EPCIS" of the application directory.
    static Result load(const QString &settings_path, const QString &app_dir, EpcisSettings *out);
    static Result from_ini(const IniFile &ini, const QString &app_dir, EpcisSettings *out);

    // What keeps these settings from working; empty when nothing does.
    QString problem() const;
    // Where the documents go, as the operator may see it: never a password.
    QString destination() const;
    QUrl capture_url() const;

    bool operator==(const EpcisSettings &o) const;
    bool operator!=(const EpcisSettings &o) const { return !(*this == o); }

    static QString transport_text(Transport transport);
    static QString auth_text(Auth auth);
};
