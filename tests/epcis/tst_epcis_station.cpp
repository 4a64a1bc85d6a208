// SPDX-License-Identifier: MIT
// The real station binary feeding a capture server while the line simulator
// sends GS1 codes: killed in the middle of a delivery and started again, and
// with the capture server away for ten seconds. The site must get every
// event once (or again under the same identity) and nothing else.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>
#include <nlohmann/json.hpp>

#include "CaptureTestServer.h"
#include "ChildProcess.h"
#include "EpcisValidation.h"
#include "TestEnvironment.h"

namespace {

const QString product = QStringLiteral("04607012345677");

QString settings_text(int camera_port, const QString &capture_url, const QString &app)
{
    return QStringLiteral("[TCP_Camera]\nenabled = True\nip = 127.0.0.1\nport = %1\nseparator = ~\nterminator = |\n\n"
                          "[COM_Scanner]\nenabled = False\n\n"
                          "[Network_Relay]\nenabled = False\n\n"
                          "[Checks]\nlength_enabled = True\nlength_value = 38\njtin_enabled = True\n"
                          "jtin_value = %2\nauto_check = False\nnoread_enabled = True\nnoread_value = NoRead\n"
                          "barcode_count_enabled = True\nbarcode_count_value = 1\nduplicates_check = True\n\n"
                          "[Folders]\ntasks = %4/Задания\nreports = %4/Отчеты\narchive = %4/Архив\n\n"
                          "[Report]\ntxt = False\ncsv = True\njson = False\nxlsx = False\n\n"
                          "[EPCIS]\nenabled = True\ntransport = http\nurl = %3\ntimeout = 3\n"
                          "read_point = urn:epc:id:sgln:4607012.00001.0\n")
        .arg(camera_port)
        .arg(product, capture_url, app);
}

// The identifier the site gets for a marking code as the camera sent it.
QString epc_of(const QString &code)
{
    const qsizetype end = code.indexOf(QChar(0x1d));
    return "https://id.gs1.org/01/" + code.mid(2, 14) + "/21/" + code.mid(18, end < 0 ? -1 : end - 18);
}

// The codes the station acknowledged as saved ("валидность: да").
QSet<QString> acknowledged(const QString &output)
{
    QSet<QString> epcs;
    static const QRegularExpression line(QStringLiteral("Обработан код: (.*), валидность: да"));
    for (auto it = line.globalMatch(output); it.hasNext();)
        epcs.insert(epc_of(it.next().captured(1)));
    return epcs;
}

// What the capture server accepted: for each code, the distinct events that
// commissioned it.
QHash<QString, QSet<QString>> commissioned(const CaptureTestServer &server, QString *error)
{
    QHash<QString, QSet<QString>> by_epc;
    for (const QString &path : server.accepted_documents()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = "cannot read " + path;
            continue;
        }
        try {
            const auto document = nlohmann::json::parse(file.readAll().toStdString());
            for (const auto &event : document.at("epcisBody").at("eventList")) {
                if (event.value("bizStep", "") != "commissioning")
                    continue;
                const QString id = QString::fromStdString(event.at("eventID").get<std::string>());
                for (const auto &item : event.at("epcList"))
                    by_epc[QString::fromStdString(item.get<std::string>())].insert(id);
            }
        } catch (const std::exception &ex) {
            *error = path + ": " + ex.what();
        }
    }
    return by_epc;
}

int pending_documents(const QString &app)
{
    return int(QDir(app + "/EPCIS/Исходящие").entryList({"*.json"}, QDir::Files).size());
}

// The simulator and a station in a fresh application directory.
struct Line
{
    QString app;
    ChildProcess simulator;
    int camera_port = 0;

    QString start_simulator(int rate, int count)
    {
        simulator.process.start(TestEnvironment::binary("linesim"),
                                {"--camera-port", "0", "--relay-port", "0", "--rate", QString::number(rate), "--count",
                                 QString::number(count), "--gs1", "--product-number", product, "--defect-share",
                                 "0.1", "--defects", "jtin,duplicate", "--seed", "11", "--no-scanner", "--quiet"});
        if (!simulator.wait_for("linesim ready\n"))
            return simulator.failure();
        camera_port = QRegularExpression(R"(camera listening on [0-9.]+:(\d+))")
                          .match(simulator.output)
                          .captured(1)
                          .toInt();
        return camera_port > 0 ? QString() : simulator.failure();
    }

    void start_station(ChildProcess &station)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TESSARIN_APP_DIR", app);
        env.insert("TESSARIN_AUTOPILOT", "stdin");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        station.process.setProcessEnvironment(env);
        station.process.setProcessChannelMode(QProcess::MergedChannels);
        station.process.start(TestEnvironment::binary("tessarin"), {});
    }
};

} // namespace

class TestEpcisStation : public QObject
{
    Q_OBJECT

    // What both tests check once the batch has ended: the site has every
    // code the station acknowledged, each commissioned by one event, as many
    // as the station's own reconciliation says, in valid documents.
    static void check_site(const CaptureTestServer &server, const QString &output, const QString &app)
    {
        QCOMPARE(pending_documents(app), 0);
        QString error;
        const QHash<QString, QSet<QString>> by_epc = commissioned(server, &error);
        QCOMPARE(error, QString());
        for (auto it = by_epc.cbegin(); it != by_epc.cend(); ++it)
            QVERIFY2(it.value().size() == 1, qPrintable(it.key() + " commissioned by several events"));
        const QSet<QString> acked = acknowledged(output);
        QVERIFY(!acked.isEmpty());
        for (const QString &epc : acked)
            QVERIFY2(by_epc.contains(epc), qPrintable(epc + " acknowledged but never commissioned"));
        const QRegularExpressionMatch reconciled =
            QRegularExpression(QStringLiteral("EPCIS: введено в оборот кодов: (\\d+),")).match(output);
        QVERIFY2(reconciled.hasMatch(), qPrintable(output.right(3000)));
        QCOMPARE(by_epc.size(), reconciled.captured(1).toInt());
        QCOMPARE(epcisValidationErrors(server.accepted_documents()), QString());
        // The server drops repeats by identity: no identity came back with other content.
        for (const QJsonObject &request : server.requests())
            QVERIFY2(request.value("conflicts").toArray().isEmpty(),
                     qPrintable(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    }

private Q_SLOTS:
    void initTestCase()
    {
#ifndef Q_OS_UNIX
        QSKIP("the autopilot's standard input and the kill need POSIX");
#endif
        if (!QFile::exists(TestEnvironment::binary("linesim")))
            QSKIP("the line simulator is not built (no libmodbus)");
    }

    // Killed while a document is on its way (the server holds the request
    // without an answer) and more wait in the outbox; started again, the
    // station continues the batch and the feed, and ends the batch.
    void kill_mid_delivery_and_restart()
    {
        CaptureTestServer server;
        CaptureTestServer::Options options;
        // A capture taken whose answer is lost on the way (sent again: 409
        // from a server that drops repeats), then one never answered.
        options.answers = QStringList{"201", "lost", "201", "timeout"};
        options.fallback = "202";
        options.dedupe = true;
        QVERIFY2(server.start(options), qPrintable(server.error()));
        Line line;
        line.app = TestEnvironment::freshDir("epcis-kill-app");
        QCOMPARE(line.start_simulator(40, 100000), QString());
        QCOMPARE(TestEnvironment::writeFile(line.app + "/settings.ini",
                                            settings_text(line.camera_port, server.base_url(), line.app).toUtf8()),
                 QString());

        QString output;
        {
            ChildProcess station;
            line.start_station(station);
            QVERIFY2(station.process.waitForStarted(10000), qPrintable(station.failure()));
            station.process.write("start\n");
            QVERIFY2(station.wait_for("autopilot: pressed btn_start"), qPrintable(station.failure()));
            // The third capture gets no answer: the station waits for it
            // while the line goes on and documents gather in the outbox.
            const auto timed_out = [&server] {
                for (const QJsonObject &request : server.requests())
                    if (request.value("answer").toString() == "timeout")
                        return true;
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(timed_out(), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(pending_documents(line.app) >= 2, 20000);
            station.poll();
            station.process.kill();
            QVERIFY(station.process.waitForFinished(10000));
            station.poll();
            output += station.output;
        }
        QVERIFY(pending_documents(line.app) >= 2);

        ChildProcess station;
        line.start_station(station);
        QVERIFY2(station.process.waitForStarted(10000), qPrintable(station.failure()));
        station.process.write("start\n");
        QVERIFY2(station.wait_for("autopilot: pressed btn_start"), qPrintable(station.failure()));
        const int before = station.count("валидность: да");
        QTRY_VERIFY_WITH_TIMEOUT((station.poll(), station.count("валидность: да") >= before + 40), 30000);
        station.process.write("stop\n");
        QVERIFY2(station.wait_for("autopilot: pressed btn_stop", 60000), qPrintable(station.failure()));
        // The batch's last document goes out after СТОП.
        QTRY_COMPARE_WITH_TIMEOUT(pending_documents(line.app), 0, 30000);
        station.process.write("quit\n");
        QVERIFY2(station.process.waitForFinished(30000), qPrintable(station.failure()));
        station.poll();
        output += station.output;
        check_site(server, output, line.app);
    }

    // The capture server away for ten seconds while codes flow: documents
    // wait in the outbox and arrive afterwards; the window never stalls;
    // the failure and the recovery are one line each.
    void ten_second_outage_loses_nothing()
    {
        CaptureTestServer server;
        CaptureTestServer::Options options;
        options.fallback = "202";
        options.dedupe = true;
        QVERIFY2(server.start(options), qPrintable(server.error()));
        Line line;
        line.app = TestEnvironment::freshDir("epcis-outage-app");
        QCOMPARE(line.start_simulator(40, 100000), QString());
        QCOMPARE(TestEnvironment::writeFile(line.app + "/settings.ini",
                                            settings_text(line.camera_port, server.base_url(), line.app).toUtf8()),
                 QString());

        ChildProcess station;
        line.start_station(station);
        QVERIFY2(station.process.waitForStarted(10000), qPrintable(station.failure()));
        station.process.write("start\n");
        QVERIFY2(station.wait_for("autopilot: pressed btn_start"), qPrintable(station.failure()));
        QTRY_VERIFY_WITH_TIMEOUT(!server.accepted_documents().isEmpty(), 30000);

        server.stop();
        QElapsedTimer outage;
        outage.start();
        const int acked_before = station.count("валидность: да");
        int most_waiting = 0;
        // The outage itself: the line goes on for its ten seconds.
        while (outage.elapsed() < 10000) {
            station.poll(100);
            most_waiting = qMax(most_waiting, pending_documents(line.app));
        }
        QVERIFY2(station.count("валидность: да") > acked_before + 100, "codes kept being acknowledged");
        QVERIFY2(most_waiting >= 5, qPrintable(QString::number(most_waiting)));
        QVERIFY(server.restart());
        QTRY_COMPARE_WITH_TIMEOUT(pending_documents(line.app), 0, 60000);

        station.process.write("stall\nstop\n");
        QVERIFY2(station.wait_for("autopilot: pressed btn_stop", 60000), qPrintable(station.failure()));
        QTRY_COMPARE_WITH_TIMEOUT(pending_documents(line.app), 0, 30000);
        station.process.write("quit\n");
        QVERIFY2(station.process.waitForFinished(30000), qPrintable(station.failure()));
        station.poll();
        const QRegularExpressionMatch stall =
            QRegularExpression(QStringLiteral("autopilot: max_stall_ms (\\d+)")).match(station.output);
        QVERIFY2(stall.hasMatch(), qPrintable(station.output.right(2000)));
        // Generous for a loaded machine; a window that waited for the dead
        // server would stall for its time-out (3 s) and more.
        QVERIFY2(stall.captured(1).toInt() < 1500, qPrintable(stall.captured(0)));
        QCOMPARE(station.count("EPCIS: доставка не удается"), 1);
        QCOMPARE(station.count("EPCIS: доставка восстановлена"), 1);
        check_site(server, station.output, line.app);
    }
};

TESSARIN_TEST_MAIN(TestEpcisStation)
#include "tst_epcis_station.moc"
