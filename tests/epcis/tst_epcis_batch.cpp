// SPDX-License-Identifier: MIT
// The EPCIS feed inside the window: it follows the batch's journal from СТАРТ
// to СТОП, across a restart, and keeps a reported journal until it has taken
// its records. Folder transport, so the documents can be read as they arrive.
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QTableWidget>
#include <QtTest>
#include <memory>
#include <nlohmann/json.hpp>

#include "EpcisValidation.h"
#include "ScriptedPrompter.h"
#include "TestEnvironment.h"
#include "app/MainWindow.h"
#include "journal/BackupManager.h"
#include "settings/BatchCounter.h"

namespace {

// A GTIN with its check digit, as the station's checks expect it.
const QString product = QStringLiteral("04607012345677");

QString code(int n)
{
    return QStringLiteral("01") + product + QStringLiteral("21%1").arg(n, 20, 10, QLatin1Char('0'));
}

QString epc(int n)
{
    return QStringLiteral("https://id.gs1.org/01/") + product + QStringLiteral("/21/%1").arg(n, 20, 10, QLatin1Char('0'));
}

QString site() { return TestEnvironment::appDir() + "/site"; }
QString outbox() { return TestEnvironment::appDir() + "/EPCIS/Исходящие"; }

QByteArray settings()
{
    return "[TCP_Camera]\nenabled = False\nseparator = ~\nterminator = |\n"
           "[COM_Scanner]\nenabled = False\n"
           "[Network_Relay]\nenabled = False\n"
           "[Checks]\nlength_enabled = True\nlength_value = 38\njtin_enabled = True\njtin_value = "
        + product.toLatin1()
        + "\nauto_check = False\nbarcode_count_enabled = True\nbarcode_count_value = 1\n"
          "[Folders]\nreports = "
        + (TestEnvironment::appDir() + "/Отчеты").toUtf8()
        + "\n[Report]\ncsv = True\n"
          "[EPCIS]\nenabled = True\ntransport = folder\nfolder = "
        + site().toUtf8() + "\nread_point = urn:epc:id:sgln:4607012.00001.0\n";
}

// What the site has received: for each code it was told of, the distinct
// events that commissioned it.
struct Site
{
    QStringList files;
    QHash<QString, QStringList> commissioned; // EPC -> event identities
    QString error;

    static Site read()
    {
        Site site;
        for (const QString &name : QDir(::site()).entryList({"*.json"}, QDir::Files, QDir::Name)) {
            const QString path = ::site() + "/" + name;
            site.files << path;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                site.error = "cannot read " + path;
                continue;
            }
            try {
                const auto document = nlohmann::json::parse(file.readAll().toStdString());
                for (const auto &event : document.at("epcisBody").at("eventList")) {
                    if (event.value("bizStep", "") != "commissioning")
                        continue;
                    const QString id = QString::fromStdString(event.at("eventID").get<std::string>());
                    for (const auto &item : event.at("epcList")) {
                        QStringList &ids = site.commissioned[QString::fromStdString(item.get<std::string>())];
                        if (!ids.contains(id))
                            ids << id;
                    }
                }
            } catch (const std::exception &ex) {
                site.error = path + ": " + ex.what();
            }
        }
        return site;
    }

    // Empty when exactly these codes were commissioned, each by one event.
    QString check(const QList<int> &codes) const
    {
        if (!error.isEmpty())
            return error;
        QStringList problems;
        for (int n : codes) {
            if (commissioned.value(epc(n)).size() != 1)
                problems << QStringLiteral("%1 commissioned by %2 events").arg(n).arg(commissioned.value(epc(n)).size());
        }
        if (commissioned.size() != codes.size())
            problems << QStringLiteral("%1 codes commissioned, %2 expected").arg(commissioned.size()).arg(codes.size());
        return problems.join("; ");
    }
};

// A station in a clean application directory; started again on the same one.
struct Station
{
    QString set_up()
    {
        QDir(TestEnvironment::appDir()).removeRecursively();
        if (!QDir().mkpath(TestEnvironment::appDir()))
            return "cannot make " + TestEnvironment::appDir();
        if (const QString failed = TestEnvironment::writeFile(TestEnvironment::appDir() + "/settings.ini", settings());
            !failed.isEmpty())
            return failed;
        restart();
        return {};
    }
    void restart()
    {
        window.reset();
        window = std::make_unique<MainWindow>(&prompts);
        first_event = 0;
    }
    QStringList events() const
    {
        QStringList out;
        for (int row = first_event; row < window->events_table->rowCount(); ++row)
            out.append(window->events_table->item(row, 1)->text());
        return out;
    }
    void mark() { first_event = window->events_table->rowCount(); }
    bool has_event(const QString &start) const
    {
        for (const QString &line : events())
            if (line.startsWith(start))
                return true;
        return false;
    }
    void accept(const QList<int> &codes)
    {
        for (int n : codes)
            window->_on_camera_data(code(n));
    }
    QStringList journals() const
    {
        return QDir(BackupManager(TestEnvironment::appDir() + "/Отчеты").get_current_date_folder())
            .entryList({"backup_*.json"}, QDir::Files);
    }
    // After the first batch's СТОП kept its journal for the feed: empty when
    // the event log, the counter and the folder all say so.
    QString kept_for_feed_at_stop(const QString &line) const
    {
        if (!has_event(line)
            || !events().contains("Бекап файлы удалены после успешного создания отчетов, кроме бекапа для выгрузки EPCIS"))
            return events().join('\n');
        if (window->batch_counter->get_batch_number() != 2)
            return QStringLiteral("batch number %1").arg(window->batch_counter->get_batch_number());
        if (journals().size() != 1)
            return QStringLiteral("journals: ") + journals().join(", ");
        return {};
    }
    QStringList feed_state() const
    {
        return QDir(TestEnvironment::appDir() + "/EPCIS/Состояние").entryList(QDir::Files);
    }

    ScriptedPrompter prompts;
    std::unique_ptr<MainWindow> window;
    int first_event = 0;
};

// The outbox made unwritable: a file where its folder was.
QString break_outbox()
{
    if (!QDir(outbox()).removeRecursively())
        return "cannot remove " + outbox();
    return TestEnvironment::writeFile(outbox(), "not a folder");
}

QString mend_outbox()
{
    if (!QFile::remove(outbox()) || !QDir().mkpath(outbox()))
        return "cannot mend " + outbox();
    return {};
}

} // namespace

class TestEpcisBatch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void batch_reaches_the_site_and_stop_reconciles()
    {
        Station station;
        QCOMPARE(station.set_up(), QString());
        MainWindow &w = *station.window;
        w._on_start_clicked();
        QVERIFY(w.is_running);
        station.accept({1, 2, 3, 4, 5, 2});
        w._on_camera_data("short"); // rejected: no event
        station.mark();
        w._on_stop_clicked();
        QVERIFY2(station.has_event("EPCIS: введено в оборот кодов: 5, упаковано коробов: 0, кодов не выгружено: 0, "
                                   "документов доставлено: "),
                 qPrintable(station.events().join('\n')));
        QVERIFY(station.events().contains("Бекап файлы удалены после успешного создания отчетов"));
        QVERIFY(station.journals().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(Site::read().check({1, 2, 3, 4, 5}), QString(), 10000);
        QCOMPARE(epcisValidationErrors(Site::read().files), QString());
        // The batch's journal is gone, and with it the feed's state of it.
        QTRY_COMPARE(station.feed_state(), QStringList());
    }

    // Closing the window in the middle of a batch and starting again: the
    // batch goes on in the same journal, and the feed with it.
    void restart_mid_batch_continues_the_feed()
    {
        Station station;
        QCOMPARE(station.set_up(), QString());
        station.window->_on_start_clicked();
        station.accept({1, 2, 3});
        station.restart();
        QVERIFY2(station.has_event("Найден бекап предыдущей сессии"), qPrintable(station.events().join('\n')));
        station.window->_on_start_clicked();
        station.accept({4, 5, 3});
        station.window->_on_stop_clicked();
        QVERIFY2(station.has_event("EPCIS: введено в оборот кодов: 5,"), qPrintable(station.events().join('\n')));
        QTRY_COMPARE_WITH_TIMEOUT(Site::read().check({1, 2, 3, 4, 5}), QString(), 10000);
    }

    // A batch the feed could not begin (its state folder not writable at
    // СТАРТ) is asked for again, the journal keeping its records meanwhile;
    // once the folder is back, the site gets the batch whole.
    void batch_is_begun_once_the_feed_can()
    {
        Station station;
        QCOMPARE(station.set_up(), QString());
        const QString state = TestEnvironment::appDir() + "/EPCIS/Состояние";
        QTRY_VERIFY(QDir(state).exists());
        QVERIFY(QDir(state).removeRecursively());
        QCOMPARE(TestEnvironment::writeFile(state, "not a folder"), QString());
        station.mark();
        station.window->_on_start_clicked();
        station.accept({1, 2, 3});
        QTRY_VERIFY2(station.has_event("EPCIS: партия не выгружается: "), qPrintable(station.events().join('\n')));
        QVERIFY(QFile::remove(state) && QDir().mkpath(state));
        station.accept({4, 5});
        QTRY_VERIFY_WITH_TIMEOUT(station.has_event("EPCIS: партия выгружается"), 15000);
        station.accept({6});
        station.window->_on_stop_clicked();
        QVERIFY2(station.has_event("EPCIS: введено в оборот кодов: 6,"), qPrintable(station.events().join('\n')));
        QCOMPARE(station.events().filter("EPCIS: партия не выгружается").size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(Site::read().check({1, 2, 3, 4, 5, 6}), QString(), 10000);
    }

    // A batch the feed never began (its state folder not writable from
    // СТАРТ to СТОП) is reported as usual, and its journal stays, noted so,
    // until a start can hand the whole batch to the feed; asked once more at
    // СТОП, a feed whose folder is back in the meantime takes it there.
    void batch_the_feed_never_began_keeps_its_journal()
    {
        Station station;
        QCOMPARE(station.set_up(), QString());
        const QString state = TestEnvironment::appDir() + "/EPCIS/Состояние";
        const auto break_state = [&state] {
            return QDir(state).removeRecursively() && TestEnvironment::writeFile(state, "not a folder").isEmpty();
        };
        QTRY_VERIFY(QDir(state).exists());
        QVERIFY(break_state());
        station.window->_on_start_clicked();
        station.accept({1, 2, 3});
        QTRY_VERIFY2(station.has_event("EPCIS: партия не выгружается: "), qPrintable(station.events().join('\n')));
        station.mark();
        station.window->_on_stop_clicked();
        QCOMPARE(station.kept_for_feed_at_stop("EPCIS: бекап партии 0001 сохранен до выгрузки его записей ("), QString());
        const QStringList kept = station.journals();

        // Started again with the folder still broken: kept, not continued,
        // and the number stays past the batch.
        station.restart();
        QVERIFY2(station.has_event("EPCIS: бекап партии 0001 сохранен до выгрузки его записей ("),
                 qPrintable(station.events().join('\n')));
        QVERIFY(!station.has_event("Найден бекап предыдущей сессии"));
        QCOMPARE(station.journals(), kept);
        QCOMPARE(station.window->batch_counter->get_batch_number(), 2);

        QVERIFY(QFile::remove(state) && QDir().mkpath(state));
        station.restart();
        QVERIFY2(station.has_event("EPCIS: остаток партии 0001 передан выгрузке: " + kept.first()),
                 qPrintable(station.events().join('\n')));
        QVERIFY(station.has_event("EPCIS: введено в оборот кодов: 3,"));
        QCOMPARE(station.journals(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(Site::read().check({1, 2, 3}), QString(), 10000);

        // The next batch, refused at СТАРТ; the folder is mended before the
        // feed's next try: СТОП's own try takes the batch whole.
        QVERIFY(break_state());
        station.mark();
        station.window->_on_start_clicked();
        station.accept({11, 12});
        QTRY_VERIFY2(station.has_event("EPCIS: партия не выгружается: "), qPrintable(station.events().join('\n')));
        QVERIFY(QFile::remove(state) && QDir().mkpath(state));
        station.window->_on_stop_clicked();
        QVERIFY2(station.has_event("EPCIS: введено в оборот кодов: 2,"), qPrintable(station.events().join('\n')));
        QVERIFY(station.events().contains("Бекап файлы удалены после успешного создания отчетов"));
        QCOMPARE(station.journals(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(Site::read().check({1, 2, 3, 11, 12}), QString(), 10000);
        QCOMPARE(epcisValidationErrors(Site::read().files), QString());
    }

    // A power cut in СТОП after its last report, before the journal said so:
    // start-up finishes the batch as reported (its reports stay as they are,
    // never written again with more codes) and the feed gets the rest.
    void stop_cut_after_its_reports_is_finished_with_the_feed()
    {
        Station station;
        QCOMPARE(station.set_up(), QString());
        MainWindow &w = *station.window;
        w._on_start_clicked();
        station.accept({1, 2, 3});
        JournalDocument::ReportMark mark;
        mark.batch_number = 1;
        mark.number_date = mark.written_on = QDate::currentDate().toString("yyyyMMdd");
        QVERIFY(w.backup_manager->mark_report(mark).first);
        const QString report = BackupManager(TestEnvironment::appDir() + "/Отчеты").get_current_date_folder()
            + "/serialization_batch_0001_" + QDate::currentDate().toString("ddMMyyyy") + ".csv";
        const QByteArray written = ("Код маркировки\r\n" + code(1) + "\r\n" + code(2) + "\r\n" + code(3) + "\r\n").toUtf8();
        QCOMPARE(TestEnvironment::writeFile(report, written), QString());

        station.restart();
        QVERIFY2(station.has_event("Бекап партии 0001 уже включен в отчеты: backup_"),
                 qPrintable(station.events().join('\n')));
        QVERIFY(!station.has_event("Найден бекап предыдущей сессии"));
        QVERIFY(station.has_event("EPCIS: остаток партии 0001 передан выгрузке: backup_"));
        QVERIFY(station.has_event("EPCIS: введено в оборот кодов: 3,"));
        QCOMPARE(station.window->batch_counter->get_batch_number(), 2);
        QCOMPARE(station.journals(), QStringList());
        QFile file(report);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), written);
        QTRY_COMPARE_WITH_TIMEOUT(Site::read().check({1, 2, 3}), QString(), 10000);
        QTRY_COMPARE(station.feed_state(), QStringList());
    }

    // A feed that cannot put the batch into its outbox at СТОП keeps the
    // reported journal: the next batch's СТОП leaves it, the next start hands
    // its rest to the feed (or keeps it again) and then deletes it.
    void reported_journal_stays_until_the_feed_has_it()
    {
        Station station;
        QCOMPARE(station.set_up(), QString());
        station.window->_on_start_clicked();
        QTRY_VERIFY(QDir(outbox()).exists());
        QCOMPARE(break_outbox(), QString());
        station.accept({1, 2, 3, 4});
        station.mark();
        station.window->_on_stop_clicked();
        QCOMPARE(station.kept_for_feed_at_stop("EPCIS: бекап партии 0001 сохранен до выгрузки его записей (не все "
                                               "документы записаны в исходящие): backup_"),
                 QString());
        const QStringList kept = station.journals();

        // The outbox works again: the next batch runs and ends; the kept
        // journal is left alone.
        QCOMPARE(mend_outbox(), QString());
        station.window->_on_start_clicked();
        station.accept({11, 12});
        station.mark();
        station.window->_on_stop_clicked();
        QVERIFY2(station.has_event("EPCIS: введено в оборот кодов: 2,"), qPrintable(station.events().join('\n')));
        QCOMPARE(station.journals(), kept);

        // Started again with the outbox broken: kept again, not continued.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(outbox()).entryList(QDir::Files), QStringList(), 10000);
        QCOMPARE(break_outbox(), QString());
        station.restart();
        QVERIFY2(station.has_event("EPCIS: бекап партии 0001 сохранен до выгрузки его записей (исходящие недоступны)"),
                 qPrintable(station.events().join('\n')));
        QVERIFY(!station.has_event("Найден бекап предыдущей сессии"));
        QCOMPARE(station.journals(), kept);

        QCOMPARE(mend_outbox(), QString());
        station.restart();
        QVERIFY2(station.has_event("EPCIS: остаток партии 0001 передан выгрузке: " + kept.first()),
                 qPrintable(station.events().join('\n')));
        QVERIFY(station.has_event("EPCIS: введено в оборот кодов: 4,"));
        QVERIFY(station.events().contains("Удалено бекап файлов: 1"));
        QCOMPARE(station.journals(), QStringList());
        QCOMPARE(station.window->batch_counter->get_batch_number(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(Site::read().check({1, 2, 3, 4, 11, 12}), QString(), 10000);
        QCOMPARE(epcisValidationErrors(Site::read().files), QString());
        QTRY_COMPARE(station.feed_state(), QStringList());
    }
};

TESSARIN_TEST_MAIN(TestEpcisBatch)
#include "tst_epcis_batch.moc"
