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

QNetworkRequest CaptureClient::_request(const QUrl &url) const
{
    QNetworkRequest request(url);
    request.setTransferTimeout(_options.timeout_ms);
    request.setRawHeader("GS1-EPCIS-Version", "2.0.0");
    request.setRawHeader("GS1-CBV-Version", "2.0.0");
    request.setRawHeader("Accept", "application/json, application/problem+json, application/ld+json");
    switch (_options.auth) {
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

void CaptureClient::send(const QString &name, const QByteArray &document)
{
    _busy = true;
    _name = name;
    _part = 0;
    _parts = {document};
    if (_limit > 0 && EpcisDocument::event_count(document) > _limit) {
        const QList<QByteArray> parts = EpcisDocument::split(document, _limit);
        if (!parts.isEmpty())
            _parts = parts;
    }
    if (!_discovered)
        _discover();
    else
        _post();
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
            if (_limit > 0 && EpcisDocument::event_count(_parts.value(_part)) > _limit) {
                const QList<QByteArray> parts = EpcisDocument::split(_parts[_part], _limit);
                if (!parts.isEmpty())
                    _parts = _parts.mid(0, _part) + parts + _parts.mid(_part + 1);
            }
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
}

void CaptureClient::_post()
{
    QNetworkRequest request = _request(_options.capture_url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/ld+json"));
    QNetworkReply *reply = _network->post(request, _parts[_part]);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { _on_posted(reply); });
}

QString CaptureClient::_network_reason(QNetworkReply *reply) const
{
    if (reply->error() == QNetworkReply::OperationCanceledError
        || reply->error() == QNetworkReply::TimeoutError)
        return QStringLiteral("нет ответа за %1 с").arg(_options.timeout_ms / 1000.0);
    return QStringLiteral("сервер недоступен: %1").arg(reply->errorString());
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
        const int count = EpcisDocument::event_count(_parts[_part]);
        const int size = _limit > 0 && _limit < count ? _limit : (count + 1) / 2;
        if (count > 1 && size < count) {
            const QList<QByteArray> parts = EpcisDocument::split(_parts[_part], size);
            if (!parts.isEmpty()) {
                _parts = _parts.mid(0, _part) + parts + _parts.mid(_part + 1);
                _post();
                return;
            }
        }
        _refuse(short_reason(status, body), answer_of(reply, body));
        return;
    }
    if (status == 408 || status == 425 || status == 429 || status >= 500) {
        _fail(short_reason(status, body));
        return;
    }
    if (status == 400 || status == 409 || status == 422) {
        _refuse(short_reason(status, body), answer_of(reply, body));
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
    if (status == 0) {
        _fail(_network_reason(reply));
        return;
    }
    const QByteArray body = reply->readAll();
    if (status != 200) {
        // The job is gone or the server is in trouble: the document is sent
        // again later, with the same event identities.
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
        _refuse(QStringLiteral("задание приема завершилось с ошибками"), answer_of(reply, body));
}

void CaptureClient::_part_done()
{
    if (++_part < _parts.size()) {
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
    _job.clear();
    _poll_timer.stop();
}
