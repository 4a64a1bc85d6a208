// SPDX-License-Identifier: MIT
#include "epcis/CaptureClient.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <nlohmann/json.hpp>

#include "epcis/EpcisDocument.h"

namespace {

constexpr int kMaxPollMs = 2000;

int http_status(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

// What the receiver said, kept beside a refused document.
QByteArray answer_of(QNetworkReply *reply, const QByteArray &body)
{
    QByteArray answer = "HTTP " + QByteArray::number(http_status(reply)) + ' '
        + reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray() + "\r\n";
    for (const QNetworkReply::RawHeaderPair &header : reply->rawHeaderPairs())
        answer += header.first + ": " + header.second + "\r\n";
    return answer + "\r\n" + body;
}

// A short reason for the event log: the problem's title or detail when the
// receiver sent one (RFC 7807), else the status line.
QString short_reason(int status, const QByteArray &body)
{
    QString text = QStringLiteral("HTTP %1").arg(status);
    try {
        const auto json = nlohmann::json::parse(body.constData(), body.constData() + body.size());
        for (const char *key : {"detail", "title", "type"}) {
            if (json.contains(key) && json[key].is_string() && !json[key].get<std::string>().empty()) {
                text += QStringLiteral(": ") + QString::fromStdString(json[key].get<std::string>()).left(200);
                break;
            }
        }
    } catch (const std::exception &) {
    }
    return text;
}

} // namespace

CaptureClient::CaptureClient(const Options &options, QObject *parent)
    : DocumentTransport(parent), _options(options), _network(new QNetworkAccessManager(this))
{
    // A redirect is never followed: Qt would turn the POST into a GET of a
    // login page and take its 200 for a capture, with the credentials sent
    // along to wherever it pointed.
    _network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    _poll_timer.setSingleShot(true);
    connect(&_poll_timer, &QTimer::timeout, this, &CaptureClient::_poll);
}

CaptureClient::~CaptureClient() = default;

QString CaptureClient::tls_problem(const QUrl &url)
{
    if (url.scheme() == QLatin1String("https") && !QSslSocket::supportsSsl())
        return QStringLiteral("в этой сборке нет TLS, адрес https недоступен (папка и http работают)");
    return QString();
}

QString CaptureClient::destination() const
{
    return _options.capture_url.toDisplayString(QUrl::RemoveUserInfo);
}

bool CaptureClient::may_authenticate(const QUrl &url) const
{
    const QUrl &own = _options.capture_url;
    const auto default_port = [](const QUrl &u) { return u.scheme() == QLatin1String("https") ? 443 : 80; };
    return url.scheme().compare(own.scheme(), Qt::CaseInsensitive) == 0
        && url.host().compare(own.host(), Qt::CaseInsensitive) == 0
        && url.port(default_port(url)) == own.port(default_port(own));
}

QNetworkRequest CaptureClient::_request(const QUrl &url) const
{
    QNetworkRequest request(url);
    request.setTransferTimeout(_options.timeout_ms);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("GS1-EPCIS-Version", "2.0.0");
    request.setRawHeader("GS1-CBV-Version", "2.0.0");
    request.setRawHeader("Accept", "application/json, application/problem+json, application/ld+json");
    const EpcisSettings::Auth auth = may_authenticate(url) ? _options.auth : EpcisSettings::Auth::None;
    switch (auth) {
    case EpcisSettings::Auth::Basic:
        request.setRawHeader("Authorization",
                             "Basic " + (_options.user + QLatin1Char(':') + _options.password).toUtf8().toBase64());
        break;
    case EpcisSettings::Auth::Bearer:
        request.setRawHeader("Authorization", "Bearer " + _options.token.toUtf8());
        break;
    case EpcisSettings::Auth::None:
        break;
    }
    if (url.scheme() == QLatin1String("https") && !_options.ca_certificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(_options.ca_certificates);
        request.setSslConfiguration(tls);
    }
    return request;
}

void CaptureClient::send(const QString &name, const QByteArray &document, int first_event)
{
    _busy = true;
    _name = name;
    _part = 0;
    _captured = 0;
    QByteArray rest = document;
    if (first_event > 0) {
        rest = EpcisDocument::tail(document, first_event);
        if (!rest.isEmpty())
            _captured = first_event;
        else
            rest = document; // not readable so: sent whole, the repository knows the events it has
    }
    _parts = {Part{rest, qMax(0, EpcisDocument::event_count(rest))}};
    if (_limit > 0 && _parts[0].events > _limit)
        _split_part(_limit);
    if (!_discovered)
        _discover();
    else
        _post();
}

bool CaptureClient::_split_part(int size)
{
    const Part current = _parts[_part];
    if (current.events <= 1 || size >= current.events || size < 1)
        return false;
    const QList<QByteArray> pieces = EpcisDocument::split(current.bytes, size);
    if (pieces.isEmpty())
        return false;
    QList<Part> parts;
    int left = current.events;
    for (const QByteArray &piece : pieces) {
        parts.append(Part{piece, qMin(size, left)});
        left -= size;
    }
    _parts = _parts.mid(0, _part) + parts + _parts.mid(_part + 1);
    return true;
}

void CaptureClient::_discover()
{
    QNetworkReply *reply = _network->sendCustomRequest(_request(_options.capture_url), "OPTIONS");
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        // Any answer at all is the repository's say; one that does not know
        // OPTIONS simply has no limit to tell.
        if (http_status(reply) != 0) {
            _discovered = true;
            _take_limit(reply);
            if (_limit > 0 && _parts.value(_part).events > _limit)
                _split_part(_limit);
        }
        _post();
    });
}

void CaptureClient::_take_limit(QNetworkReply *reply)
{
    bool ok = false;
    const int limit = reply->rawHeader("GS1-EPCIS-Capture-Limit").trimmed().toInt(&ok);
    if (ok && limit > 0)
        _limit = limit;
    const qint64 size = reply->rawHeader("GS1-EPCIS-Capture-File-Size-Limit").trimmed().toLongLong(&ok);
    if (ok && size > 0)
        _size_limit = size;
}

void CaptureClient::_post()
{
    // A part larger than the repository takes is halved before it goes.
    while (_size_limit > 0 && _parts[_part].bytes.size() > _size_limit
           && _split_part((_parts[_part].events + 1) / 2)) {
    }
    QNetworkRequest request = _request(_options.capture_url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, _content_type);
    QNetworkReply *reply = _network->post(request, _parts[_part].bytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { _on_posted(reply); });
}

QString CaptureClient::_network_reason(QNetworkReply *reply) const
{
    if (reply->error() == QNetworkReply::OperationCanceledError
        || reply->error() == QNetworkReply::TimeoutError)
        return QStringLiteral("нет ответа за %1 с").arg(_options.timeout_ms / 1000.0);
    return QStringLiteral("сервер недоступен: %1").arg(reply->errorString());
}

QString CaptureClient::_redirect_reason(QNetworkReply *reply, int status) const
{
    const QByteArray location = reply->rawHeader("Location").trimmed();
    if (location.isEmpty())
        return QStringLiteral("HTTP %1: переадресация без адреса не выполняется").arg(status);
    // The target without what may be secret in it (a password, a token in the query).
    const QUrl target = reply->url().resolved(QUrl::fromEncoded(location));
    return QStringLiteral("HTTP %1: переадресация на %2 не выполняется")
        .arg(status)
        .arg(target.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
}

void CaptureClient::_on_posted(QNetworkReply *reply)
{
    reply->deleteLater();
    const int status = http_status(reply);
    if (status == 0) {
        _fail(_network_reason(reply));
        return;
    }
    const QByteArray body = reply->readAll();
    _take_limit(reply);
    if (status == 200 || status == 201 || status == 204) {
        _part_done();
        return;
    }
    if (status >= 300 && status < 400) {
        _fail(_redirect_reason(reply, status));
        return;
    }
    if (status == 202) {
        const QByteArray location = reply->rawHeader("Location").trimmed();
        if (location.isEmpty()) {
            // Accepted with nothing to follow: taken as captured.
            _part_done();
            return;
        }
        _job = reply->url().resolved(QUrl::fromEncoded(location));
        _poll_delay_ms = _options.first_poll_ms;
        _job_age.start();
        _poll_timer.start(_poll_delay_ms);
        return;
    }
    if (status == 413) {
        const int count = _parts[_part].events;
        const int size = _limit > 0 && _limit < count ? _limit : (count + 1) / 2;
        if (_split_part(size)) {
            _post();
            return;
        }
        _refuse(short_reason(status, body), answer_of(reply, body));
        return;
    }
    if (status == 415 && _content_type != "application/json") {
        // A repository that takes the capture interface's plain media type only.
        _content_type = QByteArrayLiteral("application/json");
        _post();
        return;
    }
    if (status == 409) {
        // Known identities: the events of a one-event part are there; a
        // larger part is halved so that its new events still go.
        if (_parts[_part].events <= 1) {
            _part_done();
            return;
        }
        _split_part((_parts[_part].events + 1) / 2);
        _post();
        return;
    }
    if (status == 408 || status == 425 || status == 429 || status >= 500) {
        if (status == 500)
            Q_EMIT server_fault(_name);
        _fail(short_reason(status, body));
        return;
    }
    if (status == 400 || status == 422) {
        _refuse_part(short_reason(status, body), answer_of(reply, body));
        return;
    }
    // 401, 403, 404, 405, 406, 415, ...: the address, the account or the
    // server's set-up, not the document. It waits until they are put right.
    _fail(short_reason(status, body));
}

void CaptureClient::_poll()
{
    QNetworkReply *reply = _network->get(_request(_job));
    connect(reply, &QNetworkReply::finished, this, [this, reply] { _on_polled(reply); });
}

void CaptureClient::_on_polled(QNetworkReply *reply)
{
    reply->deleteLater();
    const int status = http_status(reply);
    const QByteArray body = status == 0 ? QByteArray() : reply->readAll();
    if (status == 0 || status == 408 || status == 429 || status >= 500) {
        // The job runs on at the repository whatever became of one question
        // about it: asked again, until the job's patience runs out.
        if (_job_age.elapsed() > _options.job_patience_ms) {
            _fail(QStringLiteral("задание приема: %1")
                      .arg(status == 0 ? _network_reason(reply) : short_reason(status, body)));
            return;
        }
        _poll_delay_ms = qMin(qMax(_poll_delay_ms, 1) * 2, kMaxPollMs);
        _poll_timer.start(_poll_delay_ms);
        return;
    }
    if (status >= 300 && status < 400) {
        _fail(QStringLiteral("задание приема: %1").arg(_redirect_reason(reply, status)));
        return;
    }
    if (status != 200) {
        // The job is gone: the part is sent again later, with the same event
        // identities (a 409 then tells what the repository has).
        _fail(QStringLiteral("задание приема: %1").arg(short_reason(status, body)));
        return;
    }
    bool running = true, success = false, readable = false;
    try {
        const auto job = nlohmann::json::parse(body.constData(), body.constData() + body.size());
        running = job.at("running").get<bool>();
        success = job.at("success").get<bool>();
        readable = true;
    } catch (const std::exception &) {
    }
    if (!readable) {
        _fail(QStringLiteral("задание приема: ответ не понят"));
        return;
    }
    if (running) {
        if (_job_age.elapsed() > _options.job_patience_ms) {
            _fail(QStringLiteral("задание приема не завершилось"));
            return;
        }
        _poll_delay_ms = qMin(_poll_delay_ms * 2, kMaxPollMs);
        _poll_timer.start(_poll_delay_ms);
        return;
    }
    if (success)
        _part_done();
    else
        _refuse_part(QStringLiteral("задание приема завершилось с ошибками"), answer_of(reply, body));
}

void CaptureClient::_refuse_part(const QString &reason, const QByteArray &answer)
{
    _job.clear();
    if (_split_part((_parts[_part].events + 1) / 2)) {
        _post();
        return;
    }
    if (_parts[_part].events < 1) {
        // Not even an event to set aside: the document as it is.
        _refuse(reason, answer);
        return;
    }
    Q_EMIT part_refused(_name, _parts[_part].bytes, _without_secrets(reason), answer);
    _part_done();
}

void CaptureClient::_part_done()
{
    _job.clear();
    _captured += _parts[_part].events;
    if (++_part < _parts.size()) {
        Q_EMIT progress(_name, _captured);
        _post();
        return;
    }
    const QString name = _name;
    _finish_operation();
    Q_EMIT delivered(name);
}

QString CaptureClient::_without_secrets(QString text) const
{
    // The reasons go to the event log; a network error's text may quote the
    // address, and an address may carry a password.
    for (const QString &secret : {_options.capture_url.password(), _options.password, _options.token}) {
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("***"));
    }
    return text;
}

void CaptureClient::_fail(const QString &reason)
{
    const QString name = _name;
    _finish_operation();
    Q_EMIT failed(name, _without_secrets(reason));
}

void CaptureClient::_refuse(const QString &reason, const QByteArray &answer)
{
    const QString name = _name;
    _finish_operation();
    Q_EMIT refused(name, _without_secrets(reason), answer);
}

void CaptureClient::_finish_operation()
{
    _busy = false;
    _parts.clear();
    _part = 0;
    _captured = 0;
    _job.clear();
    _poll_timer.stop();
}
