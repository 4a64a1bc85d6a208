// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDir>
#include <QtTest>

#include "TestEnvironment.h"
#include "epcis/EpcisSettings.h"
#include "epcis/SecretText.h"
#include "settings/IniFile.h"

// The [EPCIS] section: what it turns the feed into, and what keeps it off.
class TestEpcisSettings : public QObject
{
    Q_OBJECT

    static EpcisSettings parse(const QByteArray &text, QString *error = nullptr)
    {
        IniFile ini;
        EpcisSettings settings;
        if (!IniFile::parse(text, &ini).first)
            qFatal("bad test settings");
        const auto [ok, message] = EpcisSettings::from_ini(ini, "/app", &settings);
        if (error)
            *error = ok ? QString() : message;
        return settings;
    }

private Q_SLOTS:
    void section_read()
    {
        const QString folder = TestEnvironment::freshDir("settings");
        EpcisSettings settings;
        QVERIFY(EpcisSettings::load(folder + "/settings.ini", folder, &settings).first);
        QVERIFY(!settings.enabled);
        QCOMPARE(settings.outbox, QDir::toNativeSeparators(folder + "/EPCIS"));

        settings = parse("[EPCIS]\nenabled = yes\ntransport = FOLDER\nfolder = /srv/in\nAuth = Bearer\n"
                         "token = t\ntimeout = 5\nread_point = urn:epc:id:sgln:4600000.00001.1\nlot = L%%1\n");
        QVERIFY(settings.enabled);
        QCOMPARE(settings.transport, EpcisSettings::Transport::Folder);
        QCOMPARE(settings.auth, EpcisSettings::Auth::Bearer);
        QCOMPARE(settings.timeout_s, 5);
        QCOMPARE(settings.events.lot, QString("L%1"));
        QCOMPARE(settings.destination(), QDir::toNativeSeparators("/srv/in"));
        QCOMPARE(settings.problem(), QString());

        QString error;
        parse("[EPCIS]\ntransport = ftp\n", &error);
        QVERIFY2(error.startsWith("transport"), qPrintable(error));
        parse("[EPCIS]\nenabled = maybe\n", &error);
        QVERIFY(!error.isEmpty());
    }

    void problems_data()
    {
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QString>("problem"); // its start; empty: none

        const QByteArray base = "[EPCIS]\nenabled = True\n";
        QTest::addRow("http address") << base + "url = https://repo.example/epcis/" << "";
        QTest::addRow("no address") << base << "адрес сервера не задан или неверен";
        QTest::addRow("address without a scheme") << base + "url = repo.example/epcis" << "адрес сервера";
        QTest::addRow("ftp address") << base + "url = ftp://repo.example/" << "адрес сервера";
        QTest::addRow("basic without a user") << base + "url = http://r.example\nauth = basic\npassword = p"
                                              << "для auth = basic не задан user";
        QTest::addRow("bearer without a token") << base + "url = http://r.example\nauth = bearer" << "для auth = bearer";
        QTest::addRow("folder without a folder") << base + "transport = folder" << "не задана папка";
        QTest::addRow("read point not a URI") << base + "url = http://r.example\nread_point = линия 1"
                                              << "read_point не является URI";
        QTest::addRow("location not a URI") << base + "url = http://r.example\nbiz_location = 4600000000001"
                                            << "biz_location не является URI";
        QTest::addRow("expiry not a date") << base + "url = http://r.example\nexpiry = 31.12.2027"
                                           << "expiry не дата";
        QTest::addRow("box prefix") << base + "url = http://r.example\nbox_uri_prefix = urn:example:box:" << "";
    }
    void problems()
    {
        QFETCH(QByteArray, section);
        QFETCH(QString, problem);
        const QString found = parse(section).problem();
        if (problem.isEmpty())
            QCOMPARE(found, QString());
        else
            QVERIFY2(found.startsWith(problem), qPrintable(found));
    }

    void capture_url_and_what_the_log_shows()
    {
        const EpcisSettings settings = parse("[EPCIS]\nurl = https://station:secret@repo.example:8443/epcis//\n");
        QCOMPARE(settings.capture_url().toString(), QString("https://station:secret@repo.example:8443/epcis/capture"));
        QCOMPARE(settings.destination(), QString("https://repo.example:8443/epcis//"));
    }

    // A password kept by the dialog is not in the file as typed (Windows), is
    // read back whole, and a plain one written by hand still works; a value
    // that cannot be opened keeps the feed off with a reason, never the value.
    void secrets_in_the_file()
    {
        const QString secret = QStringLiteral("pa:ss wörd");
        const QString stored = SecretText::protect(secret);
        if (SecretText::protects()) {
            QVERIFY(stored.startsWith(SecretText::kPrefix));
            QVERIFY(!stored.contains(QStringLiteral("pa:ss")));
        } else {
            QCOMPARE(stored, secret);
        }
        QCOMPARE(SecretText::protect(QString()), QString());

        const EpcisSettings settings = parse("[EPCIS]\nauth = basic\nuser = u\npassword = " + stored.toUtf8()
                                             + "\ntoken = by hand\n");
        QCOMPARE(settings.password, secret);
        QCOMPARE(settings.token, QString("by hand"));

        QString error;
        parse("[EPCIS]\ntoken = dpapi:AAAAbm90IGEgYmxvYg==\n", &error);
        QVERIFY2(error.startsWith("token: "), qPrintable(error));
        QVERIFY(!error.contains("AAAA"));
    }
};

TESSARIN_TEST_MAIN(TestEpcisSettings)
#include "tst_epcissettings.moc"
