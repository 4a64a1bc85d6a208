// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QSignalSpy>
#include <QSslSocket>
#include <QtTest>

#include "CaptureTestServer.h"
#include "ModbusTestServer.h"
#include "TestEnvironment.h"
#include "epcis/CaptureClient.h"
#include "epcis/EpcisDocument.h"

namespace {

// Builds a document of the given number of events that differ only in identity and serial number.
// The fixed times leave nothing to the clock, so a test can foresee the identities and match a
// refused event by its serial: event 5 carries the serial S5.
QByteArray document_of(int events)
{
    std::vector<EpcisEvent> list;
    for (int i = 0; i < events; ++i) {
        EpcisEvent e;
        // The index is written in decimal and padded with zeros to 12 digits, so event 5 ends in
        // 000000000005. Because of the padding, sorting the identities as text gives the same
        // order as sorting by index, which refused_events_alone_are_set_aside relies on. The
        // pattern must stay equal to the one in ids_of().
        e.event_id = QString("urn:uuid:00000000-0000-5000-8000-%1").arg(i, 12, 10, QChar('0'));
        e.time_ms = 1767225600000;
        e.epcs = {"https://id.gs1.org/01/04607012345677/21/S" + QString::number(i)};
        list.push_back(e);
    }
    return EpcisDocument::to_bytes(list, 1767225600000);
}

// The identities document_of() gives to the same number of events, in document order. Tests
// compare them with what the server accepted, so a lost, doubled or reordered event shows up as a
// difference.
QStringList ids_of(int events)
{
    QStringList ids;
    for (int i = 0; i < events; ++i)
        ids << QString("urn:uuid:00000000-0000-5000-8000-%1").arg(i, 12, 10, QChar('0'));
    return ids;
}

// What one send() came to.
struct Outcome
{
    // Holds "nothing" when no final signal came before the deadline. No test expects that value,
    // so a client that hangs fails the comparison of the kind.
    QString kind; // delivered, refused (the document or some of its events), failed
    QString reason;
    QByteArray answer;
    // Filled from part_refused, one entry for each signal. It stays empty when the client emitted
    // a plain refused, even though the kind is "refused" then too.
    QList<QByteArray> refused_parts;
};

// Sends one document and turns the client's signals into a single Outcome, waiting at most
// timeout_ms for a final one. A test may call it several times with one client, since the spies
// are made anew for each call while the client keeps what it has learned about the repository.
// With first_event above 0 the document goes on from that event.
Outcome send(CaptureClient &client, const QByteArray &document, int timeout_ms = 20000, int first_event = 0,
             int *progress = nullptr)
{
    // The spies are connected before send() is called, so a signal emitted from within send()
    // itself is recorded as well.
    QSignalSpy delivered(&client, &DocumentTransport::delivered);
    QSignalSpy refused(&client, &DocumentTransport::refused);
    QSignalSpy failed(&client, &DocumentTransport::failed);
    QSignalSpy progressed(&client, &DocumentTransport::progress);
    QSignalSpy parts(&client, &DocumentTransport::part_refused);
    client.send("00000001_b_1-1.json", document, first_event);
    QDeadlineTimer deadline(timeout_ms);
    // Only delivered, refused and failed end the wait; progress and part_refused may come many
    // times on the way. The wait has to run the event loop, because the client's network replies
    // are handled in this same thread and would never arrive during a plain sleep.
    while (delivered.isEmpty() && refused.isEmpty() && failed.isEmpty() && !deadline.hasExpired())
        QTest::qWait(20);
    // The last progress signal counts, as it tells how far the client got in total. Without any
    // such signal the value is 0, which as first_event means starting from the beginning.
    if (progress)
        *progress = progressed.isEmpty() ? 0 : progressed.last().at(1).toInt();
    QList<QByteArray> refused_parts;
    for (const QList<QVariant> &part : parts)
        refused_parts << part.at(1).toByteArray();
    // A document can end as delivered although some of its events were set aside, so this case
    // must be looked at before plain delivery. Otherwise a document with refused events would pass
    // for a complete one. The reason and the answer are those of the last refused part.
    if (!delivered.isEmpty() && !parts.isEmpty())
        return {"refused", parts.last().at(2).toString(), parts.last().at(3).toByteArray(), refused_parts};
    if (!delivered.isEmpty())
        return {"delivered", {}, {}, {}};
    if (!refused.isEmpty())
        return {"refused", refused.first().at(1).toString(), refused.first().at(2).toByteArray(), {}};
    // A failure can come after some parts were already refused, so those are handed on here too.
    if (!failed.isEmpty())
        return {"failed", failed.first().at(1).toString(), {}, refused_parts};
    return {"nothing", {}, {}, {}};
}

} // namespace

// Each answer a repository's capture interface can give, and what the feed
// makes of it.
class TestCaptureClient : public QObject
{
    Q_OBJECT

    static CaptureClient::Options options_for(const CaptureTestServer &server)
    {
        EpcisSettings settings;
        // The address ends in a slash on purpose: answers() expects the path /epcis/capture, so
        // capture_url() must not double the slash.
        settings.url = server.base_url() + "/epcis/";
        CaptureClient::Options options;
        options.capture_url = settings.capture_url();
        // The row "no answer" expects the text "нет ответа за 1 с", so its reason has to change
        // along with this value.
        options.timeout_ms = 1000;
        // A short first wait keeps the rows that follow a job quick.
        options.first_poll_ms = 20;
        return options;
    }

private Q_SLOTS:
    void answers_data()
    {
        // The scripted answers are used up by the POST requests. The OPTIONS request before them
        // gets its 204 without taking one, so a row with a single answer still lists two requests.
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("requests"); // method and status, in order

        QTest::addRow("201") << QStringList{"201"} << "delivered" << ""
                             << QStringList{"OPTIONS 204", "POST 201"};
        QTest::addRow("200") << QStringList{"200"} << "delivered" << ""
                             << QStringList{"OPTIONS 204", "POST 200"};
        // Both polls get a 200, so that status alone does not end the job: the client has to read
        // the job's state and ask again until it is finished.
        QTest::addRow("202, job followed to its success")
            << QStringList{"202"} << "delivered" << "" << QStringList{"OPTIONS 204", "POST 202", "GET 200", "GET 200"};
        // The statuses are the same as for a successful job. Only the content of the last poll
        // makes this a refusal.
        QTest::addRow("202, job ends without success")
            << QStringList{"202-fail"} << "refused" << "задание приема завершилось с ошибками"
            << QStringList{"OPTIONS 204", "POST 202", "GET 200", "GET 200"};
        QTest::addRow("400 with a problem") << QStringList{"400"} << "refused"
                                            << "HTTP 400: eventList[0]: not what this repository takes"
                                            << QStringList{"OPTIONS 204", "POST 400"};
        // A gateway that sends the capture to a login page has captured nothing.
        QTest::addRow("302 to a login page") << QStringList{"302"} << "failed"
                                             << "HTTP 302: переадресация на http://127.0.0.1:"
                                             << QStringList{"OPTIONS 204", "POST 302"};
        // A poll that fails is repeated without a second POST, which would capture the same events
        // twice.
        QTest::addRow("202, a failed poll, then success")
            << QStringList{"202-flaky"} << "delivered" << ""
            << QStringList{"OPTIONS 204", "POST 202", "GET 503", "GET 200", "GET 200"};
        QTest::addRow("500: later") << QStringList{"500"} << "failed" << "HTTP 500: status 500"
                                    << QStringList{"OPTIONS 204", "POST 500"};
        QTest::addRow("401 is no fault of the document")
            << QStringList{"401"} << "failed" << "HTTP 401: status 401" << QStringList{"OPTIONS 204", "POST 401"};
        // Status 0 marks a request that was never answered with a status.
        QTest::addRow("no answer") << QStringList{"timeout"} << "failed" << "нет ответа за 1 с"
                                   << QStringList{"OPTIONS 204", "POST 0"};
        // Qt sends a request once more when the connection closed before any
        // answer; the second close is a failure.
        QTest::addRow("connection closed") << QStringList{"close", "close"} << "failed" << "сервер недоступен"
                                           << QStringList{"OPTIONS 204", "POST 0", "POST 0"};
    }
    void answers()
    {
        QFETCH(QStringList, answers);
        QFETCH(QString, outcome);
        QFETCH(QString, reason);
        QFETCH(QStringList, requests);
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.answers = answers;
        QVERIFY2(server.start(options), qPrintable(server.error()));
        CaptureClient client(options_for(server));
        const QByteArray document = document_of(1);
        const Outcome result = send(client, document);
        QCOMPARE(result.kind, outcome);
        // Only the beginning is compared, because some reasons go on with text known only at run
        // time, such as the server's port in the redirect. An empty expected reason skips the
        // check.
        QVERIFY2(reason.isEmpty() || result.reason.startsWith(reason), qPrintable(result.reason));

        QStringList seen;
        const QList<QJsonObject> log = server.requests();
        for (const QJsonObject &request : log)
            seen << request.value("method").toString() + " " + QString::number(request.value("status").toInt());
        QCOMPARE(seen, requests);
        // The first request is the OPTIONS, so the POST is at index 1. If it is missing, value()
        // gives an empty object and the comparisons below fail instead of reading past the end.
        const QJsonObject post = log.value(1);
        QCOMPARE(post.value("path").toString(), QString("/epcis/capture"));
        QCOMPARE(post.value("content_type").toString(), QString("application/ld+json"));
        QCOMPARE(post.value("version").toString(), QString("2.0.0"));
        // The stored answer has to be the whole HTTP response: status line, headers, an empty line
        // and the JSON body.
        if (outcome == "refused")
            QVERIFY2(result.answer.startsWith("HTTP ") && result.answer.contains("\r\n\r\n{"), result.answer.constData());
        // A single event cannot be divided further, so the part set aside equals the document byte
        // for byte. As send() gives no parts for a plain refused signal, this also requires the
        // client to report the event through part_refused and then finish with delivered.
        if (outcome == "refused")
            QCOMPARE(result.refused_parts, QList<QByteArray>{document});
        if (outcome == "delivered") {
            // Exactly one identity and one document are expected, so a capture repeated after a
            // failed poll would be noticed here.
            QCOMPARE(server.accepted_event_ids(), ids_of(1));
            QCOMPARE(server.accepted_documents().size(), 1);
        }
    }

    // Only the events the repository refuses are set aside, each alone; the
    // others of the document are captured.
    void refused_events_alone_are_set_aside()
    {
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.fallback = "202";
        // Among the serials S0 to S11 only S5 contains this text. With 51 events or more, S50
        // would match as well.
        options.refuse_epc = "/21/S5";
        QVERIFY2(server.start(options), qPrintable(server.error()));
        CaptureClient client(options_for(server));
        const Outcome result = send(client, document_of(12));
        QCOMPARE(result.kind, QString("refused"));
        QCOMPARE(result.refused_parts.size(), 1);
        QCOMPARE(EpcisDocument::event_count(result.refused_parts[0]), 1);
        QVERIFY(result.refused_parts[0].contains("/21/S5\""));
        QVERIFY(result.answer.contains("an EPC this repository does not take"));
        QStringList expected = ids_of(12);
        expected.removeAt(5);
        QStringList accepted = server.accepted_event_ids();
        // The events may be captured in another order once the document is divided to find the
        // refused one, so only the set is compared.
        accepted.sort();
        QCOMPARE(accepted, expected);
    }

    void redirect_names_its_target()
    {
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.answers = {"302"};
        QVERIFY2(server.start(options), qPrintable(server.error()));
        CaptureClient client(options_for(server));
        const Outcome result = send(client, document_of(1));
        QCOMPARE(result.kind, QString("failed"));
        QCOMPARE(result.reason, "HTTP 302: переадресация на " + server.base_url() + "/login не выполняется");
        QVERIFY(server.accepted_event_ids().isEmpty());
    }

    // A repository generated from the capture interface knows application/json only.
    void plain_json_after_415()
    {
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.fallback = "201";
        options.plain_json = true;
        QVERIFY2(server.start(options), qPrintable(server.error()));
        CaptureClient client(options_for(server));
        QCOMPARE(send(client, document_of(2)).kind, QString("delivered"));
        QCOMPARE(send(client, document_of(1)).kind, QString("delivered"));
        QStringList seen;
        for (const QJsonObject &request : server.requests())
            if (request.value("method").toString() == "POST")
                seen << QString::number(request.value("status").toInt()) + " "
                        + request.value("content_type").toString();
        // The 415 appears once: the client repeats the first document as application/json and
        // keeps that type for the second one, which is sent right the first time.
        QCOMPARE(seen, QStringList({"415 application/ld+json", "201 application/json", "201 application/json"}));
        QCOMPARE(server.accepted_event_ids(), ids_of(2) + ids_of(1));
    }

    // A document sent in parts that fails half-way goes on from its first
    // part not captured; one sent whole again to a repository that refuses
    // known identities (409) still gets its new events in, and counts as
    // delivered.
    void split_document_resumes_data()
    {
        QTest::addColumn<bool>("resume"); // sent again from the progress told
        QTest::addRow("from the first part not captured") << true;
        QTest::addRow("whole, to a de-duplicating repository") << false;
    }
    void split_document_resumes()
    {
        QFETCH(bool, resume);
        CaptureTestServer server;
        CaptureTestServer::Options options;
        // With a limit of 2, the seven events go out as 0-1, 2-3, 4-5 and 6. The first two parts
        // are accepted and the third gets the 500, so progress is 4 and four identities are
        // stored.
        options.answers = QStringList{"201", "201", "500"};
        options.fallback = "201";
        options.limit = 2;
        options.dedupe = true;
        QVERIFY2(server.start(options), qPrintable(server.error()));
        CaptureClient client(options_for(server));
        const QByteArray document = document_of(7);
        int progress = 0;
        QCOMPARE(send(client, document, 20000, 0, &progress).kind, QString("failed"));
        QCOMPARE(progress, 4);
        QCOMPARE(server.accepted_event_ids(), ids_of(4));
        // Resuming at 4 sends only events 4 to 6. Starting again at 0 offers events 0 to 3 a
        // second time, which the server answers with 409.
        const Outcome again = send(client, document, 20000, resume ? progress : 0);
        QCOMPARE(again.kind, QString("delivered"));
        QCOMPARE(server.accepted_event_ids(), ids_of(7));
        int conflicts = 0, refused = 0;
        for (const QJsonObject &request : server.requests()) {
            conflicts += request.value("conflicts").toArray().size();
            refused += request.value("status").toInt() == 409;
        }
        QCOMPARE(conflicts, 0);
        // A 409 must occur when the whole document is sent again and must not occur when it is
        // resumed. This shows that first_event really skips the captured parts.
        QCOMPARE(refused > 0, !resume);
    }

    void refused_connection_fails()
    {
        EpcisSettings settings;
        settings.url = QString("http://127.0.0.1:%1").arg(ModbusTestServer::free_port());
        CaptureClient::Options options;
        options.capture_url = settings.capture_url();
        CaptureClient client(options);
        const Outcome result = send(client, document_of(1));
        QCOMPARE(result.kind, QString("failed"));
        QVERIFY2(result.reason.startsWith("сервер недоступен"), qPrintable(result.reason));
    }

    void capture_limit_splits_the_document_data()
    {
        QTest::addColumn<bool>("told_by_options");
        QTest::addRow("told when asked") << true;
        QTest::addRow("told by a 413") << false;
    }
    void capture_limit_splits_the_document()
    {
        QFETCH(bool, told_by_options);
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.fallback = "201";
        options.limit = 2;
        options.hide_limit = !told_by_options;
        QVERIFY2(server.start(options), qPrintable(server.error()));
        CaptureClient client(options_for(server));
        // Five events under a limit of 2 are captured as 2, 2 and 1.
        QCOMPARE(send(client, document_of(5)).kind, QString("delivered"));
        // Every event once, in order, no capture over the limit accepted.
        QCOMPARE(server.accepted_event_ids(), ids_of(5));
        for (const QJsonObject &request : server.requests())
            if (request.value("accepted").toBool())
                QVERIFY(request.value("event_ids").toArray().size() <= 2);
        // Both rows end with the same knowledge, whether the limit came from OPTIONS or had to be
        // learned from a 413.
        QCOMPARE(client.capture_limit(), 2);
        // The next document is cut before it is sent.
        const int before = server.requests().size();
        QCOMPARE(send(client, document_of(3)).kind, QString("delivered"));
        // Three events make two captures, 2 and 1. The exact count leaves no room for another
        // OPTIONS or another 413, so the limit must have been remembered.
        QCOMPARE(server.requests().size() - before, 2);
    }

    void credentials_data()
    {
        QTest::addColumn<QString>("auth");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("right");
        // The password has Cyrillic letters and a space, so the test also covers how text beyond
        // ASCII is encoded for the header.
        QTest::addRow("basic") << "basic" << "station:пароль 1" << true;
        QTest::addRow("basic, wrong password") << "basic" << "station:wrong" << false;
        QTest::addRow("bearer") << "bearer" << "t0ken" << true;
    }
    void credentials()
    {
        QFETCH(QString, auth);
        QFETCH(QString, secret);
        QFETCH(bool, right);
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.fallback = "201";
        (auth == "basic" ? options.basic : options.bearer) = auth == "basic" ? "station:пароль 1" : secret;
        QVERIFY2(server.start(options), qPrintable(server.error()));
        CaptureClient::Options client_options = options_for(server);
        // In both basic rows the server expects the same right password, while the client logs in
        // with the row's secret. The name is what stands before the first colon; the password is
        // all the rest, so it may contain colons itself.
        if (auth == "basic") {
            client_options.auth = EpcisSettings::Auth::Basic;
            client_options.user = secret.section(':', 0, 0);
            client_options.password = secret.section(':', 1);
        } else {
            client_options.auth = EpcisSettings::Auth::Bearer;
            client_options.token = secret;
        }
        CaptureClient client(client_options);
        const Outcome result = send(client, document_of(1));
        // Wrong credentials give "failed" and not "refused": the document itself is not at fault
        // and can be sent again once the login is right.
        QCOMPARE(result.kind, QString(right ? "delivered" : "failed"));
        // A failure names the status, never what was sent to log in.
        QVERIFY(!result.reason.contains("wrong"));
    }

    // Credentials go to the capture address only: a job on another host is
    // followed without them.
    void job_elsewhere_gets_no_credentials()
    {
        if (!TestEnvironment::localhostResolves())
            QSKIP("the name localhost does not resolve here");
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.fallback = "202-elsewhere";
        options.bearer = "t0ken";
        QVERIFY2(server.start(options), qPrintable(server.error()));
        CaptureClient::Options client_options = options_for(server);
        client_options.auth = EpcisSettings::Auth::Bearer;
        client_options.token = "t0ken";
        CaptureClient client(client_options);
        // A longer path on the same server may still get the credentials. Each of the next three
        // addresses differs from the capture address in one of host, scheme and port, and each
        // difference alone is enough to withhold them.
        QVERIFY(client.may_authenticate(QUrl(server.base_url() + "/epcis/capture/job1")));
        QVERIFY(!client.may_authenticate(QUrl(QString("http://localhost:%1/x").arg(server.port()))));
        QVERIFY(!client.may_authenticate(QUrl(QString("https://127.0.0.1:%1/x").arg(server.port()))));
        QVERIFY(!client.may_authenticate(QUrl(QString("http://127.0.0.1:%1/x").arg(server.port() + 1))));
        QCOMPARE(send(client, document_of(1)).kind, QString("delivered"));
        QStringList seen;
        for (const QJsonObject &request : server.requests())
            seen << request.value("method").toString() + " "
                    + (request.value("authorization").isString() ? "with" : "without");
        // Two GET requests without credentials still lead to delivery, so following the job does
        // not depend on them.
        QCOMPARE(seen, QStringList({"OPTIONS with", "POST with", "GET without", "GET without"}));
    }

    void https_with_the_site_certificate()
    {
        if (!QSslSocket::supportsSsl())
            QSKIP("this Qt has no TLS backend");
        if (!TestEnvironment::localhostResolves())
            QSKIP("the name localhost does not resolve here");
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.fallback = "202";
        options.tls = true;
        QVERIFY2(server.start(options), qPrintable(server.error()));
        CaptureClient::Options client_options = options_for(server);
        // Without the site's certificate the server is not trusted.
        {
            CaptureClient client(client_options);
            const Outcome result = send(client, document_of(1));
            // A certificate problem is a failure and not a refusal, so the document is not set
            // aside because of it.
            QCOMPARE(result.kind, QString("failed"));
        }
        client_options.ca_certificates = QSslCertificate::fromPath(server.certificate());
        // fromPath() gives an empty list when it finds no certificate. Checking the size here
        // separates that from a failure of the connection below.
        QCOMPARE(client_options.ca_certificates.size(), 1);
        CaptureClient client(client_options);
        QCOMPARE(send(client, document_of(1)).kind, QString("delivered"));
        // One identity in all: the attempt without the certificate captured nothing.
        QCOMPARE(server.accepted_event_ids(), ids_of(1));
        QVERIFY(CaptureClient::tls_problem(QUrl(server.base_url())).isEmpty());
    }
};

TESSARIN_TEST_MAIN(TestCaptureClient)
#include "tst_captureclient.moc"
