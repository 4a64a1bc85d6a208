// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include "TaskFileFixture.h"
#include "aggregation/AggregationManager.h"

using namespace TaskFile;

namespace {

// The three column names a loaded table ends up with. The tests here expect the label and box
// columns first and the used column last, whatever the header row of the file said.
const QString kLabel = QStringLiteral("Надпись на этикетке");
const QString kBox = QStringLiteral("Код агрегата");
const QString kUsed = QStringLiteral("Использован");

// Also remembers the filter the file dialog was opened with.
class RecordingPrompter : public ScriptedPrompter
{
public:
    // Stores the filter, then leaves the answer to the base class, so scripted replies work as
    // they do with a plain ScriptedPrompter.
    QString open_file_name(QWidget *parent, const QString &caption, const QString &dir,
                           const QString &filter) override
    {
        last_filter = filter;
        return ScriptedPrompter::open_file_name(parent, caption, dir, filter);
    }
    QString last_filter;
};

// A main window with its own task and archive folders but no task file loaded, so that a test can
// choose the file and watch the load itself.
struct Station {
    QString tasks;
    QString archive;
    // Comes before the window so that it is destroyed after it; the window is constructed with a
    // pointer to it.
    RecordingPrompter prompts;
    std::unique_ptr<MainWindow> window;
    // Event rows before this one have been reported already or belong to the start of the window.
    int mark = 0;

    // Returns what could not be set up, empty when the station is ready.
    QString set_up(const QString &name, bool use_xlsx = true)
    {
        const QString root = TestEnvironment::freshDir(name);
        tasks = root + QStringLiteral("/Задания");
        archive = root + QStringLiteral("/Архив");
        // Only the task folder is made. The archive folder is left out on purpose of the tests:
        // archive() checks that it appears with the first move.
        if (!QDir().mkpath(tasks))
            return QStringLiteral("cannot make ") + tasks;
        // The box size is 3 in the settings file. Tests that need another size change
        // relay_settings in the running window before a box is handed out.
        if (const QString failed = write_settings(tasks, archive, 3, use_xlsx); !failed.isEmpty())
            return failed;
        window = std::make_unique<MainWindow>(&prompts);
        // Taken after construction, so events logged while the window starts are not reported to a
        // test.
        mark = window->events_table->rowCount();
        return {};
    }
    AggregationManager &manager() { return *window->aggregation_manager; }
    // Returns the events since the last call and moves the mark past them, so each event is
    // reported once.
    QStringList new_events()
    {
        const QStringList out = events_since(*window, mark);
        mark = window->events_table->rowCount();
        return out;
    }
    // The path of a new task file, or an empty path with the reason in error.
    QString task(const QString &file_name, const QJsonArray &sheets)
    {
        // error is overwritten on every call and is empty after a success, so it describes the
        // latest file only.
        const QString path = tasks + QLatin1Char('/') + file_name;
        error = make(path, sheets);
        return error.isEmpty() ? path : QString();
    }
    QString error;
};

// Six boxes of which only the first is used. The others hold the forms of an unused cell:
// missing-value words in three spellings, blanks and an empty cell. Box 4 has a number as its
// code, too large for 32 bits. The tests that load these rows count on 6 in total, 1 used and 5
// available.
QJsonArray standard_rows()
{
    return QJsonArray{QJsonArray{kLabel, kBox, kUsed},
                      QJsonArray{QStringLiteral("Коробка 1"), QStringLiteral("BOX-1"), QStringLiteral("2026-12-01 10:00:00")},
                      QJsonArray{QStringLiteral("Коробка 2"), QStringLiteral("BOX-2"), QStringLiteral("nan")},
                      QJsonArray{QStringLiteral("Коробка 3"), QStringLiteral("BOX-3"), QStringLiteral("   ")},
                      QJsonArray{QStringLiteral("Коробка 4"), qint64(46000000004), QJsonValue()},
                      QJsonArray{QStringLiteral("Коробка 5"), QStringLiteral("BOX-5"), QStringLiteral("None")},
                      QJsonArray{QStringLiteral("Коробка 6"), QStringLiteral("BOX-6"), QStringLiteral("NaN")}};
}

} // namespace

// Checks the task file's whole life: loading and repairing the table, handing out boxes, saving
// marks and moving the file to the archive. Each test starts a Station, makes a workbook in its
// task folder and compares the manager's state, the events and the dialogs with the file read back
// through openpyxl. QtTest runs a slot ending in _data before the test of the same name, which
// then repeats for each row.
class TestTaskFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void loadNormalisesAndCounts();
    void headerVariants_data();
    void headerVariants();
    void sheetListAfterLoadAndFirstBox_data();
    void sheetListAfterLoadAndFirstBox();
    void failedLoadKeepsEarlierState_data();
    void failedLoadKeepsEarlierState();
    void buttonAndDialog();
    void buttonWithAggregationOffOnlyLogs();
    void handingOutBoxCodes();
    void rowsWithoutBoxCodeAreSkipped();
    void failedSaveKeepsMarkInMemory();
    void archive();
    void archiveLookupAtLoad();
};

// A load does more than read: it tidies the rows in memory and writes the table back. Both sides
// are checked, first the manager and then the file on disk.
void TestTaskFile::loadNormalisesAndCounts()
{
    Station station;
    QCOMPARE(station.set_up(QStringLiteral("load")), QString());
    // Hidden first, so that the check further down proves that loading the file shows the label.
    station.window->aggregation_label->hide();
    const QString path = station.task(QStringLiteral("order.xlsx"), {sheet(QStringLiteral("Sheet1"), standard_rows())});
    QVERIFY2(!path.isEmpty(), qPrintable(station.error));

    QVERIFY(station.manager().load_aggregation_file(path));
    QCOMPARE(station.new_events(),
             QStringList{QStringLiteral("Загружены данные: Всего кодов: 6, Использовано: 1, Доступно: 5")});
    QCOMPARE(station.manager().aggregation_file_path, std::optional<QString>(path));
    QCOMPARE(station.manager().total_codes_count, 6);
    // Only BOX-1 counts as used. The cell of BOX-3 holds blanks and keeps them, yet the box counts
    // as available.
    QCOMPARE(station.manager().used_codes_count, 1);
    QCOMPARE(station.manager().aggregation_columns, QStringList({kLabel, kBox, kUsed}));
    // Missing-value words and empty cells become empty text in the used column.
    for (int i : {1, 3, 4, 5})
        QCOMPARE(station.manager().aggregation_data.at(i).value(kUsed), std::optional<QString>(QString()));
    // Blanks are not replaced by empty text, unlike the missing-value words. Whether a box is used
    // must therefore not be decided by an empty string alone.
    QCOMPARE(station.manager().aggregation_data.at(2).value(kUsed), std::optional<QString>(QStringLiteral("   ")));
    // The numeric cell must give its plain digits. An exponent or a decimal part would make a
    // different box code.
    QCOMPARE(AggregationManager::box_code_of(station.manager().aggregation_data.at(3)), QStringLiteral("46000000004"));
    QCOMPARE(station.window->btn_aggregation->text(), QStringLiteral("1/6"));
    // isHidden() looks at the label's own state, so the check does not depend on whether the main
    // window is on screen.
    QVERIFY(!station.window->aggregation_label->isHidden());
    QVERIFY(station.prompts.shown.isEmpty());

    // Read after the load and before any box is marked, so whatever differs from standard_rows()
    // was written by the load.
    const QJsonObject file = dump(path);
    const QJsonArray rows = sheet_rows(file, QStringLiteral("Sheet1"));
    // The header and six boxes. Row numbers in the file are therefore one higher than indexes into
    // aggregation_data.
    QCOMPARE(rows.size(), 7);
    QCOMPARE(rows[1].toArray(), QJsonArray({QStringLiteral("Коробка 1"), QStringLiteral("BOX-1"),
                                            QStringLiteral("2026-12-01 10:00:00")}));
    // The word "nan" has become an empty cell in the file as well.
    QCOMPARE(rows[2].toArray()[2], QJsonValue());
    QCOMPARE(rows[3].toArray()[2].toString(), QStringLiteral("   "));
    // A whole number is written back as its digits, as text.
    QCOMPARE(rows[4].toArray()[1].toString(), QStringLiteral("46000000004"));
    // The header's look is read from the cell that carries the used column's name. The colour is
    // written as alpha, red, green and blue, so the leading FF is the alpha part.
    const QJsonObject header = file[QStringLiteral("used_header")][QStringLiteral("Sheet1")].toObject();
    QCOMPARE(header[QStringLiteral("fill")].toString(), QStringLiteral("FFC6EFCE"));
    QCOMPARE(header[QStringLiteral("bold")].toBool(), true);
    QCOMPARE(header[QStringLiteral("h")].toString(), QStringLiteral("center"));
}

// The rows show that the first two columns are taken by position, become label and box code, and
// get the standard names. The used column goes to the end, and other columns keep their names or
// receive one.
void TestTaskFile::headerVariants_data()
{
    QTest::addColumn<QJsonArray>("rows");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QString>("firstBox");
    QTest::addColumn<int>("total");

    // The box name heads the first column, but the second column still supplies the codes: the box
    // is x, not B1, and the first column is renamed to the label.
    QTest::addRow("no label column")
        << QJsonArray{QJsonArray{kBox, QStringLiteral("Примечание")}, QJsonArray{QStringLiteral("B1"), QStringLiteral("x")}}
        << QStringList{kLabel, kBox, kUsed} << QStringLiteral("x") << 1;
    // The first row is taken as the header even when it holds data. Box 1 is lost to the column
    // names, which leaves B2 as the one box.
    QTest::addRow("data in the first row")
        << QJsonArray{QJsonArray{QStringLiteral("Коробка 1"), QStringLiteral("B1"), QStringLiteral("доп")},
                      QJsonArray{QStringLiteral("Коробка 2"), QStringLiteral("B2"), QStringLiteral("доп")}}
        << QStringList{kLabel, kBox, QStringLiteral("доп"), kUsed} << QStringLiteral("B2") << 1;
    // The first column turns into the label although it was headed as the used column, and a new
    // used column is added after c.
    QTest::addRow("used column first, label missing")
        << QJsonArray{QJsonArray{kUsed, kBox, QStringLiteral("c")}, QJsonArray{QJsonValue(), QStringLiteral("B1"), QJsonValue(1)}}
        << QStringList{kLabel, kBox, QStringLiteral("c"), kUsed} << QStringLiteral("B1") << 1;
    // An unnamed column is called after its letter, and a repeated name gets a number. The data
    // row has six cells under five headers, so a sixth column, F, is created to hold the last
    // value.
    QTest::addRow("empty and repeated headers")
        << QJsonArray{QJsonArray{kLabel, kBox, QJsonValue(), QStringLiteral("x"), QStringLiteral("x")},
                      QJsonArray{QStringLiteral("L"), QStringLiteral("B1"), 1, 2, 3, 4}}
        << QStringList{kLabel, kBox, QStringLiteral("Столбец C"), QStringLiteral("x"), QStringLiteral("x (2)"),
                       QStringLiteral("Столбец F"), kUsed}
        << QStringLiteral("B1") << 1;
    // The row without a box code is not counted and not handed out, so the total is 1 and the
    // first box is B2.
    QTest::addRow("empty box code cell")
        << QJsonArray{QJsonArray{kLabel, kBox}, QJsonArray{QStringLiteral("L"), QJsonValue()},
                      QJsonArray{QStringLiteral("L2"), QStringLiteral("B2")}}
        << QStringList{kLabel, kBox, kUsed} << QStringLiteral("B2") << 1;
}

// Loads the rows of one case and compares the column names, the count and the first box, then the
// header row that the load wrote to the file.
void TestTaskFile::headerVariants()
{
    QFETCH(QJsonArray, rows);
    QFETCH(QStringList, columns);
    QFETCH(QString, firstBox);
    QFETCH(int, total);
    Station station;
    QCOMPARE(station.set_up(QStringLiteral("headers")), QString());
    const QString path = station.task(QStringLiteral("t.xlsx"), {sheet(QStringLiteral("Sheet1"), rows)});
    QVERIFY2(!path.isEmpty(), qPrintable(station.error));
    QVERIFY(station.manager().load_aggregation_file(path));
    QCOMPARE(station.manager().aggregation_columns, columns);
    QCOMPARE(station.manager().total_codes_count, total);
    // The first box shows which column the codes really came from; the column names alone would
    // look the same in most cases.
    QCOMPARE(station.manager().get_next_aggregation_code(), std::optional<QString>(firstBox));
    // The names are written back into the header row.
    QJsonArray header;
    for (const QString &name : columns)
        header.append(name);
    QCOMPARE(sheet_rows(dump(path), QStringLiteral("Sheet1"))[0].toArray(), header);
}

// afterLoad gives the sheets in workbook order. A source sheet with another name stays first, and
// Sheet1 is added behind it.
void TestTaskFile::sheetListAfterLoadAndFirstBox_data()
{
    QTest::addColumn<QString>("sheetName");
    QTest::addColumn<QStringList>("afterLoad");
    QTest::addRow("only Sheet1") << QStringLiteral("Sheet1") << QStringList{QStringLiteral("Sheet1")};
    QTest::addRow("another name") << QStringLiteral("Задание")
                                  << QStringList{QStringLiteral("Задание"), QStringLiteral("Sheet1")};
}

// The sheets change in two steps. The load writes the table to Sheet1 and keeps a source sheet of
// another name; the first save after a filled box leaves Sheet1 as the only sheet.
void TestTaskFile::sheetListAfterLoadAndFirstBox()
{
    QFETCH(QString, sheetName);
    QFETCH(QStringList, afterLoad);
    Station station;
    QCOMPARE(station.set_up(QStringLiteral("sheets")), QString());
    const QJsonArray rows{QJsonArray{kLabel, kBox}, QJsonArray{QStringLiteral("a"), QStringLiteral("A")},
                          QJsonArray{QStringLiteral("b"), QStringLiteral("B")}};
    const QString path = station.task(QStringLiteral("t.xlsx"), {sheet(sheetName, rows)});
    QVERIFY2(!path.isEmpty(), qPrintable(station.error));
    QVERIFY(station.manager().load_aggregation_file(path));
    QJsonObject file = dump(path);
    QCOMPARE(file[QStringLiteral("sheets")].toArray(), QJsonArray::fromStringList(afterLoad));
    // The sheet the rows came from stays as it was.
    QCOMPARE(sheet_rows(file, sheetName)[0].toArray().size(), afterLoad.size() == 1 ? 3 : 2);
    // The dump gives null for a header cell without a solid fill. The green header is thus
    // expected when Sheet1 was there from the start, and not when the load added it.
    if (afterLoad.size() == 1) {
        QCOMPARE(file[QStringLiteral("used_header")][QStringLiteral("Sheet1")][QStringLiteral("fill")].toString(),
                 QStringLiteral("FFC6EFCE"));
    } else {
        // The workbook opens on its first sheet, which has no used column.
        QVERIFY(file[QStringLiteral("used_header")][QStringLiteral("Sheet1")][QStringLiteral("fill")].isNull());
    }

    // With one code per box, the single scan below fills A, marks it and saves the file. The size
    // has to change before the box is handed out.
    station.window->relay_settings.insert(QStringLiteral("sorter_count"), 1);
    station.manager().active = true;
    QCOMPARE(station.manager().get_next_aggregation_code(), std::optional<QString>(QStringLiteral("A")));
    QVERIFY(station.manager().add_marking_code(QStringLiteral("CODE-1")));
    file = dump(path);
    // Compared with the list after the load, a source sheet named otherwise is now gone.
    QCOMPARE(file[QStringLiteral("sheets")].toArray(), QJsonArray{QStringLiteral("Sheet1")});
    const QJsonArray saved = sheet_rows(file, QStringLiteral("Sheet1"));
    QCOMPARE(saved.size(), 3);
    // A carries a stamp and B has none, so the mark went to the right row.
    QVERIFY(QDateTime::fromString(saved[1].toArray()[2].toString(), QStringLiteral("yyyy-MM-dd HH:mm:ss")).isValid());
    QCOMPARE(saved[2].toArray()[2], QJsonValue());
}

// The expected texts hold %1 where the path of the refused file belongs. That path is known only
// once the test has its folder.
void TestTaskFile::failedLoadKeepsEarlierState_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::addRow("missing file") << QStringLiteral("missing") << QStringLiteral("Файл не найден: %1");
    QTest::addRow("old xls") << QStringLiteral("xls") << QStringLiteral("формат XLS не поддерживается, сохраните файл в формате XLSX");
    QTest::addRow("one column") << QStringLiteral("one column")
                                << QStringLiteral("Файл должен содержать столбцы 'Надпись на этикетке' и 'Код агрегата'");
    QTest::addRow("read-only file") << QStringLiteral("read-only") << QStringLiteral("файл только для чтения: %1");
    // Row 1 is the header: a sheet that starts with an empty row has no column
    // names, and its real header further down must not become a box.
    QTest::addRow("empty first row") << QStringLiteral("empty first row")
                                     << QStringLiteral("Файл должен содержать столбцы 'Надпись на этикетке' и 'Код агрегата'");
}

// Loads a good file first and then a bad one. The refusal must be reported once in the events and
// once in a dialog, and must leave the loaded table, the path and the button as they were.
void TestTaskFile::failedLoadKeepsEarlierState()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    Station station;
    QCOMPARE(station.set_up(QStringLiteral("failed")), QString());
    const QString good = station.task(QStringLiteral("good.xlsx"), {sheet(QStringLiteral("Sheet1"), standard_rows())});
    QVERIFY2(!good.isEmpty(), qPrintable(station.error));
    QVERIFY(station.manager().load_aggregation_file(good));
    // Drops the events of the good load, so the comparison below sees only the failed one.
    station.new_events();

    // The "missing" case matches no branch below, so this path is used without a file ever being
    // made there.
    QString path = station.tasks + QStringLiteral("/bad.xlsx");
    if (kind == QLatin1String("xls")) {
        path = station.tasks + QStringLiteral("/bad.xls");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + QByteArray(1024, '\0'));
    } else if (kind == QLatin1String("one column")) {
        QCOMPARE(make(path, {sheet(QStringLiteral("Sheet1"), QJsonArray{QJsonArray{QStringLiteral("коды")},
                                                               QJsonArray{QStringLiteral("B1")}})}), QString());
    } else if (kind == QLatin1String("empty first row")) {
        QCOMPARE(make(path, {sheet(QStringLiteral("Sheet1"), QJsonArray{QJsonArray{}, QJsonArray{kLabel, kBox},
                                                               QJsonArray{QStringLiteral("a"), QStringLiteral("A")}})}), QString());
    } else if (kind == QLatin1String("read-only")) {
        // The content is a valid table, so the file's permissions are the only ground for refusing
        // it.
        QCOMPARE(make(path, {sheet(QStringLiteral("Sheet1"), QJsonArray{QJsonArray{kLabel, kBox}, QJsonArray{"a", "A"}})}), QString());
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup);
    }
    // Stays empty when there is no file, which is how the last block knows that it has nothing to
    // compare.
    QByteArray before;
    if (QFile::exists(path)) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        before = file.readAll();
    }
    // Only texts with a place marker get the path: arg() on a text without one prints a warning.
    // The path is expected in the form native to the platform.
    error = error.contains(QLatin1String("%1")) ? error.arg(QDir::toNativeSeparators(path)) : error;

    QVERIFY(!station.manager().load_aggregation_file(path));
    // The event puts a prefix before the reason, while the dialog below shows the reason by
    // itself.
    QCOMPARE(station.new_events(), QStringList{QStringLiteral("Ошибка загрузки файла агрегации: %1").arg(error)});
    QCOMPARE(station.prompts.shown.size(), 1);
    QCOMPARE(station.prompts.shown[0].kind, QStringLiteral("critical"));
    QCOMPARE(station.prompts.shown[0].title, QStringLiteral("Ошибка"));
    QCOMPARE(station.prompts.shown[0].text, error);
    // These values belong to the good file, 6 boxes with 1 used. A load that cleared or replaced
    // its state before finding the fault would fail here.
    QCOMPARE(station.manager().aggregation_file_path, std::optional<QString>(good));
    QCOMPARE(station.manager().total_codes_count, 6);
    QCOMPARE(station.manager().used_codes_count, 1);
    QCOMPARE(station.manager().aggregation_data.size(), 6);
    QCOMPARE(station.window->btn_aggregation->text(), QStringLiteral("1/6"));
    if (!before.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A file that was refused is not rewritten, not even in part.
        QCOMPARE(file.readAll(), before);
    }
}

// Clicks the real button three times: cancelled before a load, answered with a file, and cancelled
// after a load. Each time the events, the button and the stored path show what the click changed.
void TestTaskFile::buttonAndDialog()
{
    Station station;
    QCOMPARE(station.set_up(QStringLiteral("button")), QString());
    const QString path = station.task(QStringLiteral("заказ.xlsx"), {sheet(QStringLiteral("Sheet1"), standard_rows())});
    QVERIFY2(!path.isEmpty(), qPrintable(station.error));
    QPushButton *button = station.window->btn_aggregation;
    // A click sent to a disabled button does nothing, so this is checked before relying on the
    // clicks.
    QVERIFY(button->isEnabled());

    // Cancelled with nothing loaded: no event, no change, no green look.
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(station.prompts.shown.size(), 1);
    QCOMPARE(station.prompts.shown[0].kind, QStringLiteral("open"));
    QCOMPARE(station.prompts.shown[0].title, QStringLiteral("Выберите XLSX файл с кодами агрегации 1-го уровня"));
    // The prompter records the start folder as the text: the dialog opens in the task folder from
    // the settings.
    QCOMPARE(station.prompts.shown[0].text, QDir::toNativeSeparators(station.tasks));
    QCOMPARE(station.prompts.last_filter, QStringLiteral("Excel Files (*.xlsx *.xls)"));
    QVERIFY(station.new_events().isEmpty());
    QVERIFY(!button->styleSheet().contains(QLatin1String("#90EE90")));
    QCOMPARE(button->text(), QStringLiteral("XLSX с кодами агрегации 1ого уровня"));

    // Queues one answer for the next file dialog. The click after that finds no answer left and
    // counts as cancelled.
    station.prompts.path_answers = {path};
    QTest::mouseClick(button, Qt::LeftButton);
    // The choice is logged with the bare file name, before the result of the load.
    QCOMPARE(station.new_events(), QStringList({QStringLiteral("Выбран файл: заказ.xlsx"),
                                                QStringLiteral("Загружены данные: Всего кодов: 6, Использовано: 1, Доступно: 5")}));
    QCOMPARE(button->text(), QStringLiteral("1/6"));
    QVERIFY(button->styleSheet().contains(QLatin1String("background-color: #90EE90")));
    QVERIFY(!station.window->aggregation_label->isHidden());

    // Cancelling after a load changes nothing and keeps the green look.
    QTRY_VERIFY(!button->styleSheet().contains(QLatin1String("#90EE90")));
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(station.new_events().isEmpty());
    // The cancelled click turns the button green again, since a file is still loaded.
    QVERIFY(button->styleSheet().contains(QLatin1String("background-color: #90EE90")));
    QCOMPARE(station.manager().aggregation_file_path, std::optional<QString>(path));
}

// Passing false leaves the sorter_use_xlsx line out of the settings file. The click then ends with
// one event and opens no dialog.
void TestTaskFile::buttonWithAggregationOffOnlyLogs()
{
    Station station;
    QCOMPARE(station.set_up(QStringLiteral("off"), false), QString());
    // Calls the handler directly, so the result does not depend on whether the button is enabled
    // in this mode.
    station.window->_on_aggregation_clicked();
    QCOMPARE(station.new_events(), QStringList{QStringLiteral("Использование XLSX отключено в настройках сортера")});
    QVERIFY(station.prompts.shown.isEmpty());
}

// Asks for a box in three situations: no file loaded, a file with free boxes, and a file with none
// left. The exhausted flag has to go up, down and up again.
void TestTaskFile::handingOutBoxCodes()
{
    Station station;
    QCOMPARE(station.set_up(QStringLiteral("next")), QString());
    AggregationManager &manager = station.manager();
    // Asking too early is answered with no value and an error event, and it sets the exhausted
    // flag.
    QCOMPARE(manager.get_next_aggregation_code(), std::nullopt);
    QVERIFY(manager.aggregation_exhausted);
    QCOMPARE(station.new_events(), QStringList{QStringLiteral("ОШИБКА: Файл агрегации не загружен или пуст")});

    const QString path = station.task(QStringLiteral("t.xlsx"), {sheet(QStringLiteral("Sheet1"), standard_rows())});
    QVERIFY2(!path.isEmpty(), qPrintable(station.error));
    QVERIFY(manager.load_aggregation_file(path));
    station.new_events();
    // Changed after the load, so the 4 can only have been picked up when the box was handed out;
    // the settings file still says 3.
    station.window->relay_settings.insert(QStringLiteral("sorter_count"), 4);
    // BOX-1 is passed over because its row has a time. The five boxes reported as available
    // include BOX-2 itself.
    QCOMPARE(manager.get_next_aggregation_code(), std::optional<QString>(QStringLiteral("BOX-2")));
    QVERIFY(!manager.aggregation_exhausted);
    QCOMPARE(manager.codes_per_aggregation, 4);
    QCOMPARE(manager.aggregation_mapping.keys(), QStringList{QStringLiteral("BOX-2")});
    QCOMPARE(station.window->aggregation_label->text(), QStringLiteral("BOX-2: 0/4"));
    QCOMPARE(station.new_events(), QStringList{QStringLiteral("Найден доступный код агрегации: BOX-2. Доступно кодов: 5")});

    // Every row used: the load still succeeds and reports nothing available.
    for (AggregationRow &row : manager.aggregation_data)
        row.insert(QStringLiteral("Использован"), QStringLiteral("2026-12-15 00:00:00"));
    QVERIFY(manager._save_aggregation_file());
    // Reads back the marks just saved. A table with nothing available is not an error, so the load
    // returns true.
    QVERIFY(manager.load_aggregation_file(path));
    QCOMPARE(station.new_events(), QStringList{QStringLiteral("Загружены данные: Всего кодов: 6, Использовано: 6, Доступно: 0")});
    QCOMPARE(manager.get_next_aggregation_code(), std::nullopt);
    QVERIFY(manager.aggregation_exhausted);
    // BOX-2 was current until now. Finding no free box clears it, and the label changes with it.
    QCOMPARE(manager.current_aggregation_code, std::nullopt);
    QCOMPARE(station.window->aggregation_label->text(), QStringLiteral("Нет активного кода агрегации"));
    QCOMPARE(station.new_events(), QStringList({QStringLiteral("ВНИМАНИЕ: В файле агрегации больше нет доступных кодов"),
                                                QStringLiteral("Программа продолжит работу в режиме сериализации (без агрегации)")}));
}

// Five rows follow the header, but only A and D have a usable code. The three between them must
// not be counted, handed out or stamped, yet they stay in the table and in the file.
void TestTaskFile::rowsWithoutBoxCodeAreSkipped()
{
    Station station;
    QCOMPARE(station.set_up(QStringLiteral("blank")), QString());
    // An empty row in the middle, as spreadsheet programs leave them, a box
    // code of blanks only and one of a missing-value word.
    const QString path = station.task(
        QStringLiteral("t.xlsx"),
        {sheet(QStringLiteral("Sheet1"), QJsonArray{QJsonArray{kLabel, kBox}, QJsonArray{"a", "A"}, QJsonArray{},
                                                    QJsonArray{"b", "   "}, QJsonArray{"c", "nan"},
                                                    QJsonArray{"d", "D"}})});
    QVERIFY2(!path.isEmpty(), qPrintable(station.error));
    AggregationManager &manager = station.manager();
    QVERIFY(manager.load_aggregation_file(path));
    QCOMPARE(station.new_events(),
             QStringList{QStringLiteral("Загружены данные: Всего кодов: 2, Использовано: 0, Доступно: 2")});
    // The rows without a code remain in memory, so the table has 5 rows while the total is 2.
    QCOMPARE(manager.aggregation_data.size(), 5);
    QCOMPARE(station.window->btn_aggregation->text(), QStringLiteral("0/2"));

    // One code per box lets each scan below finish a box and search for the next.
    station.window->relay_settings.insert(QStringLiteral("sorter_count"), 1);
    manager.active = true;
    QCOMPARE(manager.get_next_aggregation_code(), std::optional<QString>(QStringLiteral("A")));
    // Filling A starts the search that has to step over three rows to reach D.
    QVERIFY(manager.add_marking_code(QStringLiteral("CODE-1")));
    // The box after the gap is the next one, not a stop.
    QCOMPARE(manager.current_aggregation_code, std::optional<QString>(QStringLiteral("D")));
    QVERIFY(!manager.aggregation_exhausted);
    // D was the last box, so the same scan that fills it also reports the end of the file.
    QVERIFY(manager.add_marking_code(QStringLiteral("CODE-2")));
    QVERIFY(manager.aggregation_exhausted);
    QVERIFY(!manager.has_current_box());
    // The skipped rows have left no entry in the mapping, neither for the blanks nor for the
    // missing-value word.
    QCOMPARE(manager.aggregation_mapping.keys(), QStringList({QStringLiteral("A"), QStringLiteral("D")}));
    QCOMPARE(station.window->btn_aggregation->text(), QStringLiteral("2/2"));
    QVERIFY(station.new_events().contains(QStringLiteral("ВНИМАНИЕ: В файле агрегации больше нет доступных кодов")));

    // The rows without a box code are carried along in the file, unstamped.
    const QJsonArray rows = sheet_rows(dump(path), QStringLiteral("Sheet1"));
    // The header and all five rows: nothing was dropped or moved up when the file was saved.
    QCOMPARE(rows.size(), 6);
    QCOMPARE(rows[2].toArray(), QJsonArray({QJsonValue(), QJsonValue(), QJsonValue()}));
    // Blanks are written back as they were, while the missing-value word in the next row becomes
    // an empty cell.
    QCOMPARE(rows[3].toArray(), QJsonArray({QStringLiteral("b"), QStringLiteral("   "), QJsonValue()}));
    QCOMPARE(rows[4].toArray(), QJsonArray({QStringLiteral("c"), QJsonValue(), QJsonValue()}));
    QVERIFY(!rows[5].toArray()[2].toString().isEmpty());
}

// When the file cannot be written, the mark stays in memory and the file keeps its old content.
// The caller learns of it through the return value and one event.
void TestTaskFile::failedSaveKeepsMarkInMemory()
{
    Station station;
    QCOMPARE(station.set_up(QStringLiteral("save")), QString());
    const QString path = station.task(QStringLiteral("t.xlsx"), {sheet(QStringLiteral("Sheet1"), standard_rows())});
    QVERIFY2(!path.isEmpty(), qPrintable(station.error));
    AggregationManager &manager = station.manager();
    QVERIFY(manager.load_aggregation_file(path));
    station.new_events();
    // Made read-only after the load, because a read-only file would already be refused by the
    // load.
    QFile::setPermissions(path, QFileDevice::ReadOwner);
    // Index 1 is BOX-2, which is row 2 in the file because of the header.
    manager.aggregation_data[1].insert(kUsed, QStringLiteral("2026-12-15 01:00:00"));
    QVERIFY(!manager._save_aggregation_file());
    QCOMPARE(station.new_events(),
             QStringList{QStringLiteral("Ошибка сохранения файла агрегации: файл только для чтения: %1")
                             .arg(QDir::toNativeSeparators(path))});
    QCOMPARE(manager.aggregation_data[1].value(kUsed), std::optional<QString>(QStringLiteral("2026-12-15 01:00:00")));
    // The cell is empty rather than "nan" because the earlier load had already rewritten it. The
    // new time did not reach the file.
    QCOMPARE(sheet_rows(dump(path), QStringLiteral("Sheet1"))[2].toArray()[2], QJsonValue());

    // Without a path there is nothing to save to: the call returns false and, unlike the failure
    // above, logs nothing.
    manager.aggregation_file_path.reset();
    QVERIFY(!manager._save_aggregation_file());
    QVERIFY(station.new_events().isEmpty());
}

// Moves three things in turn: nothing, a loaded file, and a file whose archive name is already
// taken. A move must keep the content and the file time, and a call with nothing to move returns
// false without an event.
void TestTaskFile::archive()
{
    Station station;
    QCOMPARE(station.set_up(QStringLiteral("archive")), QString());
    AggregationManager &manager = station.manager();
    QVERIFY(!manager.move_to_archive());
    QVERIFY(station.new_events().isEmpty());

    // Another extension is archived as .xlsx; only the last suffix goes.
    const QString path = station.task(QStringLiteral("заказ.v2.xls"), {sheet(QStringLiteral("Sheet1"), standard_rows())});
    QVERIFY2(!path.isEmpty(), qPrintable(station.error));
    QVERIFY(manager.load_aggregation_file(path));
    station.new_events();
    // One hour back, so a time carried over can be told from the time of the move.
    const QDateTime modified = QFileInfo(path).lastModified().addSecs(-3600);
    {
        // The time can be set only on an open file. The block closes it again before the file is
        // read and moved.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    // The file object lives only inside the lambda, so the file is closed before it is moved.
    const QByteArray content = [&] { QFile f(path); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    // The folder does not exist yet, so the move below has to create it.
    QVERIFY(!QDir(station.archive).exists());

    QVERIFY(manager.move_to_archive());
    QVERIFY(!QFile::exists(path));
    const QStringList archived = QDir(station.archive).entryList(QDir::Files);
    QCOMPARE(archived.size(), 1);
    // From the name only .xls is cut off and .v2 stays. Then come an underscore, eight digits, an
    // underscore, six digits and .xlsx.
    QVERIFY2(QRegularExpression(QStringLiteral("^заказ\\.v2_\\d{8}_\\d{6}\\.xlsx$")).match(archived[0]).hasMatch(),
             qPrintable(archived[0]));
    QCOMPARE(station.new_events(), QStringList{QStringLiteral("Файл агрегации перемещен в архив: %1").arg(archived[0])});
    const QString target = station.archive + QLatin1Char('/') + archived[0];
    // Compared in whole seconds, because a file system may store times more coarsely than
    // QDateTime does.
    QCOMPARE(QFileInfo(target).lastModified().toSecsSinceEpoch(), modified.toSecsSinceEpoch());
    QFile copy(target);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), content);
    // Path and rows stay in memory.
    QCOMPARE(manager.aggregation_file_path, std::optional<QString>(path));
    QCOMPARE(manager.aggregation_data.size(), 6);

    // A file gone since it was loaded is not archived, and nothing is said.
    QVERIFY(!manager.move_to_archive());
    QVERIFY(station.new_events().isEmpty());

    // The same task file twice within a second: the second replaces the first.
    // An older archive waits under the names of this second and the next two,
    // so the move meets one whenever the clock turns.
    const QString again = station.task(QStringLiteral("x.xlsx"), {sheet(QStringLiteral("Sheet1"), standard_rows())});
    QVERIFY2(!again.isEmpty(), qPrintable(station.error));
    QVERIFY(manager.load_aggregation_file(again));
    station.new_events();
    const QByteArray again_content = [&] { QFile f(again); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    QStringList clashes;
    const QDateTime now = QDateTime::currentDateTime();
    // Makes three files, for the current second and the two after it. Their names follow the
    // pattern of an archived x.xlsx, so a move that starts up to two seconds later still meets
    // one.
    for (int second = 0; second < 3; ++second) {
        clashes << QStringLiteral("x_%1.xlsx").arg(now.addSecs(second).toString(QStringLiteral("yyyyMMdd_HHmmss")));
        QFile clash(station.archive + QLatin1Char('/') + clashes.last());
        QVERIFY(clash.open(QIODevice::WriteOnly));
        clash.write("older archive");
    }
    QVERIFY(manager.move_to_archive());
    const QStringList said = station.new_events();
    QCOMPARE(said.size(), 1);
    // Takes what follows the first colon and space in the event, which is the archived file's
    // name.
    const QString name = said[0].section(QStringLiteral(": "), 1);
    // Makes sure that the move really hit one of the prepared names. Otherwise the content check
    // below would say nothing about replacing a file.
    QVERIFY2(clashes.contains(name), qPrintable(name));
    QFile replaced(station.archive + QLatin1Char('/') + name);
    QVERIFY(replaced.open(QIODevice::ReadOnly));
    // The new bytes must have replaced the older text completely.
    QCOMPARE(replaced.readAll(), again_content);
}

// A file of the same name in the archive folder is reported at load, ahead of the counts. The load
// itself goes on as usual and gives the normal totals.
void TestTaskFile::archiveLookupAtLoad()
{
    Station station;
    QCOMPARE(station.set_up(QStringLiteral("lookup")), QString());
    const QString path = station.task(QStringLiteral("t.xlsx"), {sheet(QStringLiteral("Sheet1"), standard_rows())});
    QVERIFY2(!path.isEmpty(), qPrintable(station.error));
    // set_up() does not make the archive folder, and QFile::copy() does not create missing
    // folders.
    QDir().mkpath(station.archive);
    QVERIFY(QFile::copy(path, station.archive + QStringLiteral("/t.xlsx")));
    QVERIFY(station.manager().load_aggregation_file(path));
    QCOMPARE(station.new_events(), QStringList({QStringLiteral("Найден бекап файла агрегации: t.xlsx"),
                                                QStringLiteral("Загружены данные: Всего кодов: 6, Использовано: 1, Доступно: 5")}));
}

TESSARIN_TEST_MAIN(TestTaskFile)
#include "tst_taskfile.moc"
