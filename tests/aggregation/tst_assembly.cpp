// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QPushButton>

#include "TaskFileFixture.h"
#include "aggregation/AggregationManager.h"
#include "journal/BackupManager.h"

using namespace TaskFile;

namespace {

// Heads the third column of the task files made here. used_on_disk() reads that column by
// position, not by this text.
const QString kUsed = QStringLiteral("Использован");

// A main window with a loaded task file of boxes A, B, C (D already used),
// aggregation active, and N codes per box. set_up() returns what could not be
// set up, empty when the line is ready.
struct Line {
    // Declared before the window, which is constructed with a pointer to it. Members are destroyed
    // in reverse order, so the prompter outlives the window.
    ScriptedPrompter prompts;
    std::unique_ptr<MainWindow> window;
    QString path;
    // The number of event rows already accounted for. new_events() reports from here on and moves
    // it forward.
    int mark = 0;

    // Reports failure as text because a failed QVERIFY leaves its function by a plain return,
    // which would not compile here and would not stop the calling test. Callers compare the result
    // with an empty string, so a failure prints its reason.
    QString set_up(const QString &name, int per_box = 3, const QStringList &boxes = {"A", "B", "C", "D"})
    {
        const QString root = TestEnvironment::freshDir(name);
        // The settings go to disk before the window is constructed, so a box size left by an
        // earlier test cannot reach this one.
        if (const QString failed = write_settings(root, root + QStringLiteral("/Архив"), per_box); !failed.isEmpty())
            return failed;
        window = std::make_unique<MainWindow>(&prompts);
        path = root + QStringLiteral("/task.xlsx");
        // A null becomes an empty cell, which makes the box free. D alone gets a time, so the
        // default four boxes start with one used and three available.
        QJsonArray rows{QJsonArray{QStringLiteral("Надпись на этикетке"), QStringLiteral("Код агрегата"), kUsed}};
        for (const QString &box : boxes)
            rows.append(QJsonArray{QStringLiteral("label ") + box, box,
                                   box == QLatin1String("D") ? QJsonValue(QStringLiteral("2026-01-01 00:00:00"))
                                                             : QJsonValue()});
        if (const QString failed = make(path, {sheet(QStringLiteral("Sheet1"), rows)}); !failed.isEmpty())
            return failed;
        // The rows must be loaded before a box can be handed out, and the first box must be
        // current before a test scans its first code.
        if (!manager().load_aggregation_file(path))
            return QStringLiteral("task file not loaded: ") + events(*window).join(QLatin1Char('\n'));
        manager().active = true;
        if (!manager().get_next_aggregation_code().has_value())
            return QStringLiteral("no box to start with: ") + events(*window).join(QLatin1Char('\n'));
        // Set last, so the events of loading and of handing out the first box stay out of what
        // new_events() returns.
        mark = window->events_table->rowCount();
        return {};
    }
    AggregationManager &manager() { return *window->aggregation_manager; }
    QString label() const { return window->aggregation_label->text(); }
    // Each call consumes what it returns: a second call straight after the first gives an empty
    // list. Tests rely on this to check one step at a time.
    QStringList new_events()
    {
        const QStringList out = events_since(*window, mark);
        mark = window->events_table->rowCount();
        return out;
    }
    // Returns the first code the manager refused, empty when it took them all.
    QString add(const QStringList &codes)
    {
        // Stops at the first refusal, so the codes after it are not offered. A refused empty code
        // is returned as a placeholder, since an empty result means success.
        for (const QString &code : codes)
            if (!manager().add_marking_code(code))
                return code.isEmpty() ? QStringLiteral("<empty code>") : code;
        return {};
    }
    // The "Использован" texts of the file on disk, by box code.
    QHash<QString, QString> used_on_disk() const
    {
        QHash<QString, QString> out;
        const QJsonArray rows = sheet_rows(dump(path), QStringLiteral("Sheet1"));
        // Row 0 is the header. Columns 1 and 2 are the box code and its used text; a null cell
        // turns into an empty string.
        for (int i = 1; i < rows.size(); ++i)
            out.insert(rows[i].toArray()[1].toString(), rows[i].toArray()[2].toString());
        return out;
    }
};

} // namespace

// Follows boxes from the first scanned code to the switch to the next box. Each test builds its
// own Line, which rewrites the settings and makes a fresh task file, then feeds codes through
// add() or calls the manager directly. The results are checked in the event table, the label, the
// mapping and the file read back from disk.
class TestAssembly : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fullBoxIsMarkedUsedAndNextBecomesCurrent();
    void duplicateCodeCountsTwiceInBoxOnceInList();
    void switchingNotFullBoxLeavesItAvailable();
    void pendingReplacementWinsOverTaskFile();
    void lastBoxFilledEndsBoxes();
    void markingRefusals();
    void fillSizeChangeCountsFromNextBox();
    void inactiveOrNoBoxOnlyCollectsCodes();
    void cleanupDropsEmptyBoxes();
};

// Takes box A through a whole fill of three codes. Two codes must cause no event; the third marks
// A, looks up B and switches to it, in that order.
void TestAssembly::fullBoxIsMarkedUsedAndNextBecomesCurrent()
{
    Line line;
    QCOMPARE(line.set_up(QStringLiteral("fill")), QString());
    QCOMPARE(line.label(), QStringLiteral("A: 0/3"));
    QCOMPARE(line.add({QStringLiteral("c1"), QStringLiteral("c2")}), QString());
    QCOMPARE(line.label(), QStringLiteral("A: 2/3"));
    QCOMPARE(line.manager().scanned_in_current_aggregation, 2);
    QVERIFY(line.new_events().isEmpty());

    // The stamp has whole seconds only, so the lower bound is moved back by one. A box filled at
    // 05.7 s is stamped 05, which is before 05.7 but after 04.7.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    QCOMPARE(line.add({QStringLiteral("c3")}), QString());
    // Two codes are still available because A has just joined D among the used ones, which leaves
    // B and C. The count includes B, the box being handed out.
    QCOMPARE(line.new_events(),
             QStringList({QStringLiteral("Код агрегации A помечен как использованный (3 кодов маркировки)"),
                          QStringLiteral("Найден доступный код агрегации: B. Доступно кодов: 2"),
                          QStringLiteral("Переключение на следующий код агрегации: B")}));
    QCOMPARE(line.manager().current_aggregation_code, std::optional<QString>(QStringLiteral("B")));
    QCOMPARE(line.label(), QStringLiteral("B: 0/3"));
    QCOMPARE(line.manager().used_codes_count, 2);
    QCOMPARE(line.window->btn_aggregation->text(), QStringLiteral("2/4"));
    // B has an entry as soon as it becomes current, before its first code. C has not been handed
    // out and D was used before the load, so neither appears.
    QCOMPARE(line.manager().aggregation_mapping.keys(), QStringList({QStringLiteral("A"), QStringLiteral("B")}));
    QCOMPARE(line.manager().aggregation_mapping.codes(QStringLiteral("A")),
             QStringList({QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c3")}));

    const QHash<QString, QString> used = line.used_on_disk();
    // Parsing with the exact format gives an invalid time for an empty or differently written
    // text, so this also checks how the stamp is written.
    const QDateTime stamp = QDateTime::fromString(used.value(QStringLiteral("A")), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QVERIFY(stamp.isValid());
    QVERIFY(stamp >= before && stamp <= QDateTime::currentDateTime());
    QVERIFY(used.value(QStringLiteral("B")).isEmpty());

    // The label is drawn again 100 ms after the switch.
    line.window->aggregation_label->setText(QStringLiteral("stale"));
    // The macro keeps the event loop running while it polls, which lets the delayed redraw happen.
    // Without a redraw the label would stay at the text set above.
    QTRY_COMPARE_WITH_TIMEOUT(line.label(), QStringLiteral("B: 0/3"), 2000);
}

// The box and the overall list follow different rules: the box counts scans, while the list takes
// neither repeats nor blank codes.
void TestAssembly::duplicateCodeCountsTwiceInBoxOnceInList()
{
    Line line;
    QCOMPARE(line.set_up(QStringLiteral("dup")), QString());
    // With three codes per box, both scans of the same code and the blank one fill A. The fourth
    // code is therefore the first one in B.
    QCOMPARE(line.add({QStringLiteral("same"), QStringLiteral("same"), QStringLiteral("  "), QStringLiteral("other")}), QString());
    QCOMPARE(line.manager().all_serialization_codes.to_list(), QStringList({QStringLiteral("same"), QStringLiteral("other")}));
    // The blank code still went into the box; the box filled with it.
    QCOMPARE(line.manager().aggregation_mapping.codes(QStringLiteral("A")),
             QStringList({QStringLiteral("same"), QStringLiteral("same"), QStringLiteral("  ")}));
    QCOMPARE(line.manager().current_aggregation_code, std::optional<QString>(QStringLiteral("B")));
    QCOMPARE(line.label(), QStringLiteral("B: 1/3"));
}

// A switch asked for at 2 of 3 codes must not lose the box. A is still the first available row, so
// the lookup hands the same box out again.
void TestAssembly::switchingNotFullBoxLeavesItAvailable()
{
    Line line;
    QCOMPARE(line.set_up(QStringLiteral("notfull")), QString());
    QCOMPARE(line.add({QStringLiteral("c1"), QStringLiteral("c2")}), QString());
    const QHash<QString, QString> before = line.used_on_disk();
    // Called directly because scanning would switch only once the box is full.
    line.manager()._switch_to_next_aggregation();
    QCOMPARE(line.new_events(),
             QStringList({QStringLiteral("Код агрегации A не полностью заполнен (2/3), не помечаем как использованный"),
                          QStringLiteral("Найден доступный код агрегации: A. Доступно кодов: 3"),
                          QStringLiteral("Переключение на следующий код агрегации: A")}));
    QCOMPARE(line.used_on_disk(), before);
    QCOMPARE(line.label(), QStringLiteral("A: 2/3"));
    // The counter resumes from the two codes A already holds rather than from zero, so a single
    // further code completes the box.
    QCOMPARE(line.manager().scanned_in_current_aggregation, 2);
    // It goes on filling from the codes it holds.
    QCOMPARE(line.add({QStringLiteral("c3")}), QString());
    QCOMPARE(line.manager().current_aggregation_code, std::optional<QString>(QStringLiteral("B")));
}

// A code set in next_aggregation_code is taken before the task file is searched. The events show
// this: there is no line about an available code found, though A and B are both free.
void TestAssembly::pendingReplacementWinsOverTaskFile()
{
    Line line;
    QCOMPARE(line.set_up(QStringLiteral("replace")), QString());
    QCOMPARE(line.add({QStringLiteral("c1")}), QString());
    line.manager().next_aggregation_code = QStringLiteral("C");
    line.manager()._switch_to_next_aggregation();
    QCOMPARE(line.new_events(),
             QStringList({QStringLiteral("Код агрегации A не полностью заполнен (1/3), не помечаем как использованный"),
                          QStringLiteral("Переключение на следующий код агрегации (из замены): C")}));
    // The replacement is good for one switch. If it stayed set, the switch after C would choose C
    // again.
    QCOMPARE(line.manager().next_aggregation_code, std::nullopt);
    QCOMPARE(line.label(), QStringLiteral("C: 0/3"));
    // A keeps its entry and its one code although it was left early; B was passed over and has no
    // entry.
    QCOMPARE(line.manager().aggregation_mapping.keys(), QStringList({QStringLiteral("A"), QStringLiteral("C")}));

    // Filling C marks it used and hands out the first available row, A.
    QCOMPARE(line.add({QStringLiteral("c2"), QStringLiteral("c3"), QStringLiteral("c4")}), QString());
    QCOMPARE(line.new_events(),
             QStringList({QStringLiteral("Код агрегации C помечен как использованный (3 кодов маркировки)"),
                          QStringLiteral("Найден доступный код агрегации: A. Доступно кодов: 2"),
                          QStringLiteral("Переключение на следующий код агрегации: A")}));
    // A comes back with c1 still in it, so it needs two more codes, not three. The key list below
    // shows that its old entry is reused.
    QCOMPARE(line.label(), QStringLiteral("A: 1/3"));
    QVERIFY(!line.used_on_disk().value(QStringLiteral("C")).isEmpty());
    QCOMPARE(line.manager().aggregation_mapping.keys(), QStringList({QStringLiteral("A"), QStringLiteral("C")}));
}

// One code per box and no box used beforehand, so two scans use up the file and a third arrives
// with no box to go into.
void TestAssembly::lastBoxFilledEndsBoxes()
{
    Line line;
    QCOMPARE(line.set_up(QStringLiteral("last"), 1, {QStringLiteral("A"), QStringLiteral("B")}), QString());
    QCOMPARE(line.add({QStringLiteral("c1")}), QString());
    // Drops the events of filling A, which other tests already check.
    line.new_events();
    QCOMPARE(line.add({QStringLiteral("c2")}), QString());
    QCOMPARE(line.new_events(),
             QStringList({QStringLiteral("Код агрегации B помечен как использованный (1 кодов маркировки)"),
                          QStringLiteral("ВНИМАНИЕ: В файле агрегации больше нет доступных кодов"),
                          QStringLiteral("Программа продолжит работу в режиме сериализации (без агрегации)"),
                          QStringLiteral("Нет доступных кодов агрегации")}));
    QVERIFY(line.manager().aggregation_exhausted);
    QCOMPARE(line.manager().current_aggregation_code, std::nullopt);
    QCOMPARE(line.label(), QStringLiteral("Нет активного кода агрегации"));
    QCOMPARE(line.window->btn_aggregation->text(), QStringLiteral("2/2"));

    // Running out of boxes does not stop the line: the code is accepted and joins the overall
    // list, while the mapping stays as it was.
    QCOMPARE(line.add({QStringLiteral("c3")}), QString());
    QVERIFY(line.new_events().isEmpty());
    QCOMPARE(line.manager().all_serialization_codes.to_list(),
             QStringList({QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c3")}));
    QCOMPARE(line.manager().aggregation_mapping.keys(), QStringList({QStringLiteral("A"), QStringLiteral("B")}));
}

// Goes through the reasons for refusing to mark a box: no entry in the mapping, an empty entry,
// and an entry filled 1 of 2.
void TestAssembly::markingRefusals()
{
    Line line;
    QCOMPARE(line.set_up(QStringLiteral("refuse"), 2), QString());
    AggregationManager &manager = line.manager();
    QVERIFY(!manager.mark_code_as_used(QStringLiteral("Z")));
    QVERIFY(!manager.mark_code_as_used(QStringLiteral("A")));
    manager.add_marking_code(QStringLiteral("c1"));
    QVERIFY(!manager.mark_code_as_used(QStringLiteral("A")));
    QCOMPARE(line.new_events(),
             QStringList({QStringLiteral("ОШИБКА: Код агрегации Z не найден в mapping"),
                          QStringLiteral("ПРЕДУПРЕЖДЕНИЕ: Код агрегации A пуст, не помечаем как использованный"),
                          QStringLiteral("ПРЕДУПРЕЖДЕНИЕ: Код агрегации A заполнен только 1/2, не помечаем как использованный")}));
    // A full box whose code is not in the task file: refused without a word.
    manager.aggregation_mapping.set(QStringLiteral("X"), {QStringLiteral("x1"), QStringLiteral("x2")});
    QVERIFY(!manager.mark_code_as_used(QStringLiteral("X")));
    QVERIFY(line.new_events().isEmpty());
    // The count is still the one for D from set_up(), so none of the refusals above has changed
    // it.
    QCOMPARE(manager.used_codes_count, 1);

    // A box marked again is stamped again but not counted twice.
    manager.aggregation_mapping.set(QStringLiteral("D"), {QStringLiteral("d1"), QStringLiteral("d2")});
    QVERIFY(manager.mark_code_as_used(QStringLiteral("D")));
    QCOMPARE(manager.used_codes_count, 1);
}

// The box size is fixed when a box is handed out. The setting goes from 2 to 3 while A is current,
// yet A is full at two codes and B is the first to need three.
void TestAssembly::fillSizeChangeCountsFromNextBox()
{
    Line line;
    QCOMPARE(line.set_up(QStringLiteral("size"), 2), QString());
    line.window->relay_settings.insert(QStringLiteral("sorter_count"), 3);
    QCOMPARE(line.add({QStringLiteral("c1"), QStringLiteral("c2")}), QString());
    QCOMPARE(line.manager().current_aggregation_code, std::optional<QString>(QStringLiteral("B")));
    QCOMPARE(line.label(), QStringLiteral("B: 0/3"));
    // These two codes would have filled a box of the old size. B staying current shows that the
    // new size is in force.
    QCOMPARE(line.add({QStringLiteral("c3"), QStringLiteral("c4")}), QString());
    QCOMPARE(line.manager().current_aggregation_code, std::optional<QString>(QStringLiteral("B")));
}

// With active off, a scan is accepted and listed but does not enter the current box, although A
// has already been handed out.
void TestAssembly::inactiveOrNoBoxOnlyCollectsCodes()
{
    Line line;
    QCOMPARE(line.set_up(QStringLiteral("inactive")), QString());
    line.manager().active = false;
    QCOMPARE(line.add({QStringLiteral("c1")}), QString());
    QVERIFY(line.manager().aggregation_mapping.codes(QStringLiteral("A")).isEmpty());
    QCOMPARE(line.manager().all_serialization_codes.to_list(), QStringList{QStringLiteral("c1")});

    // A backup manager that may be absent is simply not called.
    line.window->backup_manager.reset();
    line.manager().active = true;
    QCOMPARE(line.add({QStringLiteral("c2")}), QString());
    // Only c2 is in the box: codes scanned while inactive are not added to it afterwards.
    QCOMPARE(line.manager().aggregation_mapping.codes(QStringLiteral("A")), QStringList{QStringLiteral("c2")});
}

void TestAssembly::cleanupDropsEmptyBoxes()
{
    Line line;
    QCOMPARE(line.set_up(QStringLiteral("cleanup")), QString());
    AggregationMapping &mapping = line.manager().aggregation_mapping;
    // set_up() has already handed out A and so left an empty entry for it. Clearing first gives
    // the case of nothing to clean, which must log nothing.
    mapping.clear();
    line.window->_cleanup_aggregation_mapping();
    QVERIFY(line.new_events().isEmpty());

    // Four kinds of entry: a real code beside an empty one, no codes at all, only a blank code,
    // and a full box. A keeps its real code and stays, B and C go, D is unchanged.
    mapping.set(QStringLiteral("A"), {QStringLiteral("a1"), QString()});
    mapping.ensure(QStringLiteral("B"));
    mapping.set(QStringLiteral("C"), {QStringLiteral("  ")});
    mapping.set(QStringLiteral("D"), {QStringLiteral("d1"), QStringLiteral("d2"), QStringLiteral("d3")});
    line.window->_cleanup_aggregation_mapping();
    QCOMPARE(line.new_events(), QStringList{QStringLiteral("Очищена агрегация: 2 агрегатов")});
    QCOMPARE(mapping.keys(), QStringList({QStringLiteral("A"), QStringLiteral("D")}));
    QCOMPARE(mapping.codes(QStringLiteral("A")), QStringList{QStringLiteral("a1")});
}

TESSARIN_TEST_MAIN(TestAssembly)
#include "tst_assembly.moc"
