// SPDX-License-Identifier: MIT
#include "epcis/EpcisSettings.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>

#include "epcis/SecretText.h"
#include "settings/IniFile.h"

// Reads the feed's settings from one section of an ini file, fills in defaults and judges whether
// the result can be used. load() handles the file and passes it to from_ini(), which builds a
// separate object and hands it over only when every value could be read. Whether the values make
// sense together is a second question, answered by problem(), so a successful load alone does not
// mean the feed can deliver. capture_url() and destination() derive the address to send to and the
// text to show from the same stored fields.
const QString EpcisSettings::kSection = QStringLiteral("EPCIS");

namespace {

// A scheme is what makes it absolute: "urn:a:b" passes, "hall/3" does not. A space anywhere is
// refused.
bool is_absolute_uri(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty() && !text.contains(QLatin1Char(' '));
}

} // namespace

// Gives the same words from_ini() accepts, so a written value reads back as the same choice. The
// same holds for auth_text().
QString EpcisSettings::transport_text(Transport transport)
{
    return transport == Transport::Folder ? QStringLiteral("folder") : QStringLiteral("http");
}

QString EpcisSettings::auth_text(Auth auth)
{
    switch (auth) {
    case Auth::Basic: return QStringLiteral("basic");
    case Auth::Bearer: return QStringLiteral("bearer");
    case Auth::None: break;
    }
    return QStringLiteral("none");
}

// A settings file that does not exist is no error: the defaults stand and the result is success.
// `out` is reset first, so after a failed load it holds defaults and nothing from an earlier call.
EpcisSettings::Result EpcisSettings::load(const QString &settings_path, const QString &app_dir, EpcisSettings *out)
{
    *out = EpcisSettings();
    out->outbox = QDir::toNativeSeparators(QDir(app_dir).filePath(QStringLiteral("EPCIS")));
    if (!QFileInfo::exists(settings_path))
        return {true, QString()};
    IniFile ini;
    const IniFile::Result loaded = IniFile::load(settings_path, &ini);
    if (!loaded.first)
        return loaded;
    return from_ini(ini, app_dir, out);
}

// On failure `out` keeps what it held before the call. A missing section succeeds with the
// defaults.
EpcisSettings::Result EpcisSettings::from_ini(const IniFile &ini, const QString &app_dir, EpcisSettings *out)
{
    EpcisSettings s;
    s.outbox = QDir::toNativeSeparators(QDir(app_dir).filePath(QStringLiteral("EPCIS")));
    if (!ini.has_section(kSection)) {
        *out = s;
        return {true, QString()};
    }
    const QString &sec = kSection;
    QString transport, auth;
    // Everything is read before the first result is checked; if several values are bad, the error
    // returned is that of the earliest in this list.
    const IniFile::Result reads[] = {
        ini.bool_or(sec, QStringLiteral("enabled"), false, &s.enabled),
        ini.text_or(sec, QStringLiteral("transport"), QStringLiteral("http"), &transport),
        ini.text_or(sec, QStringLiteral("url"), QString(), &s.url),
        ini.text_or(sec, QStringLiteral("auth"), QStringLiteral("none"), &auth),
        ini.text_or(sec, QStringLiteral("user"), QString(), &s.user),
        ini.text_or(sec, QStringLiteral("password"), QString(), &s.password),
        ini.text_or(sec, QStringLiteral("token"), QString(), &s.token),
        ini.text_or(sec, QStringLiteral("ca_certificate"), QString(), &s.ca_certificate),
        ini.int_or(sec, QStringLiteral("timeout"), 30, &s.timeout_s),
        ini.text_or(sec, QStringLiteral("folder"), QString(), &s.folder),
        ini.text_or(sec, QStringLiteral("outbox"), s.outbox, &s.outbox),
        ini.text_or(sec, QStringLiteral("read_point"), QString(), &s.events.read_point),
        ini.text_or(sec, QStringLiteral("biz_location"), QString(), &s.events.biz_location),
        ini.text_or(sec, QStringLiteral("lot"), QString(), &s.events.lot),
        ini.text_or(sec, QStringLiteral("expiry"), QString(), &s.events.expiry),
        ini.text_or(sec, QStringLiteral("box_uri_prefix"), QString(), &s.events.box_uri_prefix),
        ini.int_or(sec, QStringLiteral("serial_length"), 0, &s.events.serial_length),
    };
    for (const IniFile::Result &read : reads)
        if (!read.first)
            return read;
    // The pairs carry pointers, so the revealed text replaces the stored one in `s` itself. The
    // key is put before the error because the reason alone would not tell which of the two failed.
    for (auto [key, secret] : {std::pair{QStringLiteral("password"), &s.password},
                               std::pair{QStringLiteral("token"), &s.token}}) {
        const SecretText::Result opened = SecretText::reveal(*secret, secret);
        if (!opened.first)
            return {false, QStringLiteral("%1: %2").arg(key, opened.second)};
    }
    // Case does not matter in either choice, so "Folder" is read as "folder". An unknown word is
    // an error and does not fall back to the default, which applies only when the key is absent.
    transport = transport.toLower();
    if (transport == QLatin1String("folder"))
        s.transport = Transport::Folder;
    else if (transport == QLatin1String("http"))
        s.transport = Transport::Http;
    else
        return {false, QStringLiteral("transport: \"%1\" (ожидается http или folder)").arg(transport)};
    auth = auth.toLower();
    if (auth == QLatin1String("basic"))
        s.auth = Auth::Basic;
    else if (auth == QLatin1String("bearer"))
        s.auth = Auth::Bearer;
    else if (auth == QLatin1String("none"))
        s.auth = Auth::None;
    else
        return {false, QStringLiteral("auth: \"%1\" (ожидается none, basic или bearer)").arg(auth)};
    // Covers an outbox key that is present but left blank, which would otherwise give an empty
    // path.
    if (s.outbox.isEmpty())
        s.outbox = QDir::toNativeSeparators(QDir(app_dir).filePath(QStringLiteral("EPCIS")));
    *out = s;
    return {true, QString()};
}

// Slashes at the end go first, so the paths "/v2" and "/v2/" both give "/v2/capture", and an
// address without a path gives "/capture". Call it for HTTP settings that problem() has passed.
QUrl EpcisSettings::capture_url() const
{
    QUrl base(url.trimmed(), QUrl::StrictMode);
    QString path = base.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    base.setPath(path + QStringLiteral("/capture"));
    return base;
}

// Empty text means usable; otherwise it is the first problem found. Only the chosen transport is
// checked, so a faulty url does not matter while documents go to a folder. The event fields are
// checked for both transports, and an empty one passes as not set.
QString EpcisSettings::problem() const
{
    if (transport == Transport::Folder) {
        if (folder.trimmed().isEmpty())
            return QStringLiteral("не задана папка для документов (folder)");
    } else {
        const QUrl base(url.trimmed(), QUrl::StrictMode);
        if (!base.isValid() || base.host().isEmpty()
            || (base.scheme() != QLatin1String("http") && base.scheme() != QLatin1String("https")))
            return QStringLiteral("адрес сервера не задан или неверен (url): %1").arg(destination());
        if (auth == Auth::Basic && user.isEmpty())
            return QStringLiteral("для auth = basic не задан user");
        if (auth == Auth::Bearer && token.isEmpty())
            return QStringLiteral("для auth = bearer не задан token");
        if (timeout_s < 1)
            return QStringLiteral("timeout должен быть не меньше 1 с");
    }
    if (!events.read_point.isEmpty() && !is_absolute_uri(events.read_point))
        return QStringLiteral("read_point не является URI: %1").arg(events.read_point);
    if (!events.biz_location.isEmpty() && !is_absolute_uri(events.biz_location))
        return QStringLiteral("biz_location не является URI: %1").arg(events.biz_location);
    // A prefix need not be a URI until something follows it: "urn:" alone has nothing after its
    // scheme. One sample letter stands for the rest during the check.
    if (!events.box_uri_prefix.isEmpty() && !is_absolute_uri(events.box_uri_prefix + QStringLiteral("x")))
        return QStringLiteral("box_uri_prefix не является началом URI: %1").arg(events.box_uri_prefix);
    // 0 passes as "not set" and 20 is the largest length accepted; 21 or a negative number is
    // reported.
    if (events.serial_length < 0 || events.serial_length > 20)
        return QStringLiteral("serial_length должен быть от 1 до 20 (0: не задан)");
    // The text must fit the pattern and be a real day, so the 30th of February is turned down.
    if (!events.expiry.isEmpty() && !QDate::fromString(events.expiry, QStringLiteral("yyyy-MM-dd")).isValid())
        return QStringLiteral("expiry не дата ГГГГ-ММ-ДД: %1").arg(events.expiry);
    return QString();
}

// Meant for display: problem() puts it into its message, and the user name is dropped along with
// the password. Use capture_url() for the address to send to.
QString EpcisSettings::destination() const
{
    if (transport == Transport::Folder)
        return QDir::toNativeSeparators(folder);
    // A password in the address itself is left out too.
    return QUrl(url.trimmed()).toDisplayString(QUrl::RemoveUserInfo);
}

// Compares the stored texts as they are: two urls that differ only in a final slash count as
// different, though capture_url() gives the same for both. A field added to the settings has to be
// added here too, or a change in it alone goes unnoticed.
bool EpcisSettings::operator==(const EpcisSettings &o) const
{
    return enabled == o.enabled && transport == o.transport && url == o.url && auth == o.auth && user == o.user
        && password == o.password && token == o.token && ca_certificate == o.ca_certificate
        && timeout_s == o.timeout_s && folder == o.folder && outbox == o.outbox && events == o.events;
}
