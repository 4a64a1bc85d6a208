// SPDX-License-Identifier: MIT
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>

#include "epcis/DocumentTransport.h"
#include "epcis/EpcisSettings.h"

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// Delivers documents to an EPCIS 2.0 repository through its capture
// interface: POST {base}/capture with the document as application/ld+json
// (application/json once the repository answers 415 to that). A 202 answer
// names a capture job, which is followed until it ends; only a job that
// succeeded counts as delivered. The repository's capture limits
// (GS1-EPCIS-Capture-Limit and GS1-EPCIS-Capture-File-Size-Limit, asked for
// once with OPTIONS and taken from a 413 answer) split a document into several
// captures; the parts go in order, and progress() tells how far they got, so
// that a send that fails later resumes after the captured ones.
//
// Redirects are never followed: a gateway that sends the capture to a login
// page has not captured anything, so a 3xx is a failure that names where it
// pointed. Credentials go only to the capture address's own scheme, host and
// port (a job on another host is asked for without them).
//
// Network errors, time-outs, 5xx and the answers that say "not now" or "not
// like this, but not the document's fault" (401, 403, 404, ...) are failures
// to try again later. A 400 or 422, or a job that ended without success,
// refuses a capture: a part of several events is halved (nothing of it was
// captured) until the refused events stand alone, and each of those is
// handed back with part_refused() while the others go on. A 409 says the repository knows an event's identity
// already: since one identity always carries the same content, a part of one
// event answered so has been captured; a larger part is halved until the
// known events are found and the others captured.
//
// Lives on the feed's thread, with its network access manager.
class CaptureClient : public DocumentTransport
{
    Q_OBJECT
public:
    struct Options
    {
        QUrl capture_url;
        EpcisSettings::Auth auth = EpcisSettings::Auth::None;
        QString user;
        QString password;
        QString token;
        QList<QSslCertificate> ca_certificates;
        int timeout_ms = 30000;
        // Polls of a capture job start this far apart and double up to 2 s.
        int first_poll_ms = 100;
        // A job still running after this long is given up and sent again.
        int job_patience_ms = 15 * 60 * 1000;
    };

    explicit CaptureClient(const Options &options, QObject *parent = nullptr);
    ~CaptureClient() override;

    void send(const QString &name, const QByteArray &document, int first_event = 0) override;
    QString destination() const override;
    // The largest number of events the repository takes at once; 0 when it
    // has said nothing.
    int capture_limit() const { return _limit; }
    // The largest document in bytes the repository takes; 0 when unknown.
    qint64 file_size_limit() const { return _size_limit; }
    // Whether credentials may go to this address: the capture address's own
    // scheme, host and port only.
    bool may_authenticate(const QUrl &url) const;

    // Why an address cannot be used by this build (https without TLS);
    // empty when it can.
    static QString tls_problem(const QUrl &url);

private:
    QNetworkRequest _request(const QUrl &url) const;
    void _discover();
    void _post();
    void _on_posted(QNetworkReply *reply);
    void _poll();
    void _on_polled(QNetworkReply *reply);
    void _part_done();
    // Replaces the current part by parts of at most `size` events.
    bool _split_part(int size);
    QString _redirect_reason(QNetworkReply *reply, int status) const;
    void _fail(const QString &reason);
    void _refuse(const QString &reason, const QByteArray &answer);
    // The current part is refused: halved, or handed back when it is one event.
    void _refuse_part(const QString &reason, const QByteArray &answer);
    void _take_limit(QNetworkReply *reply);
    QString _network_reason(QNetworkReply *reply) const;
    QString _without_secrets(QString text) const;
    void _finish_operation();

    Options _options;
    QNetworkAccessManager *_network = nullptr;
    bool _discovered = false;
    int _limit = 0;
    qint64 _size_limit = 0;
    QByteArray _content_type = QByteArrayLiteral("application/ld+json");

    struct Part
    {
        QByteArray bytes;
        int events = 0;
    };

    bool _busy = false;
    QString _name;
    QList<Part> _parts;
    int _part = 0;
    int _captured = 0; // the document's events captured before the current part
    QUrl _job;
    int _poll_delay_ms = 0;
    QElapsedTimer _job_age;
    QTimer _poll_timer{this};
};
