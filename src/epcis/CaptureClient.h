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
// interface: POST {base}/capture with the document as application/ld+json.
// A 202 answer names a capture job, which is followed until it ends; only a
// job that succeeded counts as delivered. The repository's capture limit
// (GS1-EPCIS-Capture-Limit, asked for once with OPTIONS and taken from a 413
// answer) splits a document into several captures. Network errors, time-outs,
// 5xx and the answers that say "not now" or "not like this, but not the
// document's fault" (401, 403, 404, ...) are failures to try again later; a
// 400 or 422, or a job that ended without success, refuses the document.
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

    void send(const QString &name, const QByteArray &document) override;
    QString destination() const override;
    // The largest number of events the repository takes at once; 0 when it
    // has said nothing.
    int capture_limit() const { return _limit; }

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
    void _fail(const QString &reason);
    void _refuse(const QString &reason, const QByteArray &answer);
    void _take_limit(QNetworkReply *reply);
    QString _network_reason(QNetworkReply *reply) const;
    QString _without_secrets(QString text) const;
    void _finish_operation();

    Options _options;
    QNetworkAccessManager *_network = nullptr;
    bool _discovered = false;
    int _limit = 0;

    bool _busy = false;
    QString _name;
    QList<QByteArray> _parts;
    int _part = 0;
    QUrl _job;
    int _poll_delay_ms = 0;
    QElapsedTimer _job_age;
    QTimer _poll_timer{this};
};
