// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include "ConsoleCapture.h"
#include "ScriptedPrompter.h"
#include "TestEnvironment.h"
#include "app/MainWindow.h"
#include "app/TouchButton.h"
#include "app/WrappingButton.h"
#include "ui/MarkingTable.h"

namespace {

// Drives a real MainWindow through QtTest and checks its labels, button styles, tables, settings
// maps and console output. Each test builds its own window with a scripted prompter, and the
// settings and batch counter files in the application directory are the state that passes between
// runs, so both are deleted before every test. Tests that need particular settings write the file
// first and then construct the window, or ask it to reload. The free helpers turn widget state
// into plain values that can be compared.
QString write_settings(const QByteArray &bytes)
{
    return TestEnvironment::writeFile(TestEnvironment::appDir() + "/settings.ini", bytes);
}

// Reads the text column from top to bottom. The tests rely on new events being appended at the
// bottom, because they take the tail with mid() to skip startup entries.
QStringList events(const MainWindow &window)
{
    QStringList out;
    for (int row = 0; row < window.events_table->rowCount(); ++row)
        out.append(window.events_table->item(row, 1)->text());
    return out;
}

// Matches the exact spelling of the base rule, spacing and letter case included. A colour set only
// in a state rule such as QPushButton:hover does not count.
bool has_background(const QWidget *widget, const char *colour)
{
    return widget->styleSheet().contains(QStringLiteral("QPushButton { background-color: %1;").arg(colour));
}

} // namespace

// QtTest runs the private slots as tests, except that init() runs before each test and each data
// row, and a slot ending in _data supplies the rows for its namesake. Since Q_OBJECT sits in a
// .cpp file, the .moc include at the end is required.
class TestMainWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void freshStart();
    void rowFormats_data();
    void rowFormats();
    void modeButtons();
    void pressFeedback();
    void aggregationButtonFollowsRelaySetting();
    void aggregationCaptionFitsTheButton_data();
    void aggregationCaptionFitsTheButton();
    void badChecksSettingIsReported();
    void countersDisplay();
    void centring();
};

// Without this, settings written by one test would leak into the next, and the batch number 0001
// expected on a fresh start could not be relied on.
void TestMainWindow::init()
{
    QFile::remove(TestEnvironment::appDir() + "/settings.ini");
    QFile::remove(TestEnvironment::appDir() + "/batch_counter.ini");
}

void TestMainWindow::freshStart()
{
    // Declared before the window so that it is destroyed after it; the window is given a pointer
    // to it.
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    QCOMPARE(window.windowTitle(), QString("Tessarin"));
    QCOMPARE(window.size(), QSize(800, 800));
    QCOMPARE(window.frames.size(), 6);
    QCOMPARE(window.lbl_correct->text(), QString("Корректные: 0"));
    QCOMPARE(window.lbl_incorrect->text(), QString("Некорректные: 0"));
    QCOMPARE(window.lbl_duplicates->text(), QString("Дубли: 0"));
    QCOMPARE(window.lbl_added->text(), QString("Добавлено: 0"));
    QCOMPARE(window.lbl_removed->text(), QString("Изьято: 0"));
    QVERIFY(window.btn_info->isChecked());
    QVERIFY(!window.btn_add->isChecked() && !window.btn_remove->isChecked());
    QCOMPARE(window.lbl_batch->text(), QString("Партия: 0001"));
    // isHidden() is used because the window is never shown here: isVisible() would be false for
    // every child and prove nothing.
    QVERIFY(window.aggregation_label->isHidden());
    QVERIFY(window.aggregation_label->text().isEmpty());
    QVERIFY(has_background(window.btn_pause, "#FFB6C1"));
    QVERIFY(has_background(window.btn_stop, "#FFB6C1"));
    QVERIFY(has_background(window.btn_test, "#c6cef8"));
    QVERIFY(has_background(window.btn_start, "#c6cef8"));
    QVERIFY(has_background(window.btn_settings, "#c6cef8"));
    QCOMPARE(window.btn_settings->text(), QString("*"));
    // The initial settings file has no sorter_use_xlsx: the task file stays off.
    QVERIFY(!window.btn_aggregation->isEnabled());
    // The whole list is compared, so an added, missing or reordered startup message fails the
    // test.
    QCOMPARE(events(window), (QStringList{"Программа запущена", "Файлы настроек инициализированы",
                                          "Текущая партия: 0001", "Бекап предыдущей сессии не найден"}));
    QCOMPARE(window.checks_settings.value("tcp_separator").toString(), QString("~"));
    QCOMPARE(window.relay_settings.value("ip").toString(), QString("192.168.1.100"));
    QCOMPARE(window.marking_table->model()->columnCount(), 3);
    QCOMPARE(window.marking_table->model()->headerData(1, Qt::Horizontal).toString(), QString("Код маркировки"));
    QCOMPARE(window.events_table->horizontalHeaderItem(1)->text(), QString("Событие"));
    // Every widget a test looks for can be found by its member name.
    for (const char *name : {"btn_test", "btn_start", "btn_pause", "btn_stop", "btn_settings", "btn_aggregation",
                             "marking_table", "events_table", "lbl_batch", "aggregation_label", "btn_info"})
        QVERIFY2(window.findChild<QWidget *>(name), name);
}

// The reason is appended after " - " only for an invalid code with a non-empty reason; a valid row
// drops it. The invalid colour 255, 182, 193 is #FFB6C1, the same shade the idle pause and stop
// buttons use.
void TestMainWindow::rowFormats_data()
{
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QColor>("colour");
    QTest::addRow("valid") << true << "" << "OK (Камера)" << QColor(144, 238, 144);
    QTest::addRow("valid ignores reason") << true << "x" << "OK (Камера)" << QColor(144, 238, 144);
    QTest::addRow("invalid") << false << "" << "Не ОК (Камера)" << QColor(255, 182, 193);
    QTest::addRow("invalid with reason") << false << "Дубликат" << "Не ОК (Камера) - Дубликат" << QColor(255, 182, 193);
}

void TestMainWindow::rowFormats()
{
    QFETCH(bool, valid);
    QFETCH(QString, reason);
    QFETCH(QString, status);
    QFETCH(QColor, colour);
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    window._add_marking_to_table("CODE", "Камера", valid, reason);
    QCOMPARE(window.marking_table->rowCount(), 1);
    const QAbstractItemModel *rows = window.marking_table->model();
    // Only the shape of the time is checked, since its value depends on when the test runs.
    QVERIFY(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(rows->index(0, 0).data().toString()).hasMatch());
    QCOMPARE(rows->index(0, 1).data().toString(), QString("CODE"));
    QCOMPARE(rows->index(0, 2).data().toString(), status);
    for (int column = 0; column < 3; ++column) {
        const QModelIndex cell = rows->index(0, column);
        QCOMPARE(cell.data(Qt::BackgroundRole).value<QBrush>().color(), colour);
        QCOMPARE(cell.data(Qt::ForegroundRole).value<QBrush>().color(), QColor(0, 0, 0));
        QVERIFY(!(cell.flags() & Qt::ItemIsEditable));
        QVERIFY(cell.flags() & Qt::ItemIsSelectable);
    }
}

void TestMainWindow::modeButtons()
{
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    window.show();
    // Startup has already logged events, so later checks count from this row.
    const int before = window.events_table->rowCount();
    {
        // The capture is scoped to a single click, so the exact comparison sees that click's
        // output alone. The console wording differs from the event table wording.
        ConsoleCapture console;
        QTest::mouseClick(window.btn_add, Qt::LeftButton);
        QCOMPARE(console.lines(), QStringList{"Режим ДОБАВИТЬ выбран"});
    }
    QVERIFY(window.btn_add->isChecked() && !window.btn_info->isChecked());
    QCOMPARE(events(window).mid(before), QStringList{"Выбран режим ДОБАВИТЬ"});

    // The checked button pressed again stays checked and logs nothing.
    QTest::mouseClick(window.btn_add, Qt::LeftButton);
    QVERIFY(window.btn_add->isChecked());
    QCOMPARE(window.events_table->rowCount(), before + 1);

    QTest::mouseClick(window.btn_remove, Qt::LeftButton);
    QTest::mouseClick(window.btn_info, Qt::LeftButton);
    QCOMPARE(events(window).mid(before),
             (QStringList{"Выбран режим ДОБАВИТЬ", "Выбран режим УДАЛИТЬ", "Выбран режим ИНФО"}));
}

void TestMainWindow::pressFeedback()
{
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    window.show();
    // The click is handled synchronously, so the pressed colour can be checked before the event
    // loop gets a chance to fire the timer.
    QTest::mouseClick(window.btn_pause, Qt::LeftButton);
    // Pause while idle is refused; the pressed look stays until the timer.
    QVERIFY(has_background(window.btn_pause, "#8d9df1"));
    // Processes events while polling and ends as soon as the colour returns; 2000 ms is only the
    // upper limit.
    QTRY_VERIFY_WITH_TIMEOUT(has_background(window.btn_pause, "#FFB6C1"), 2000);
}

void TestMainWindow::aggregationButtonFollowsRelaySetting()
{
    QCOMPARE(write_settings("[Network_Relay]\nsorter_use_xlsx = True\n"), QString());
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    QVERIFY(window.btn_aggregation->isEnabled());
    QVERIFY(has_background(window.btn_aggregation, "#c6cef8"));

    QCOMPARE(write_settings("[Network_Relay]\nsorter_use_xlsx = False\n"), QString());
    // Reloads into the existing window, showing that the button follows the file without a
    // restart.
    window._load_relay_settings();
    QVERIFY(!window.btn_aggregation->isEnabled());
    QVERIFY(has_background(window.btn_aggregation, "#e0e0e0"));

    // A failed load leaves map and button as they were.
    QCOMPARE(write_settings("[Network_Relay]\nsorter_use_xlsx = perhaps\n"), QString());
    // Created after the window, so the single expected line can come only from the failed reload.
    ConsoleCapture console;
    window._load_relay_settings();
    QVERIFY(!window.btn_aggregation->isEnabled());
    QCOMPARE(console.lines().size(), 1);
    QVERIFY(console.lines().first().startsWith("Ошибка загрузки настроек реле: "));
}

// The wraps column says whether the text is wider than the caption area when set on one line.
void TestMainWindow::aggregationCaptionFitsTheButton_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("wraps");
    QTest::addRow("caption") << "XLSX с кодами агрегации 1ого уровня" << true;
    QTest::addRow("counts") << "0/12" << false;
    QTest::addRow("large counts") << "99999/100000" << false;
}

void TestMainWindow::aggregationCaptionFitsTheButton()
{
    QFETCH(QString, text);
    QFETCH(bool, wraps);
    write_settings("[Network_Relay]\nsorter_use_xlsx = True\n");
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    window.show();
    // Sizes are measured only once the window is on screen, when the layout and style have been
    // applied.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *button = qobject_cast<WrappingButton *>(window.btn_aggregation);
    QVERIFY(button);
    button->setText(text);
    // The text property stays whole for whatever reads the button.
    QCOMPARE(button->text(), text);
    QCOMPARE(button->width(), 300);
    QVERIFY(button->height() >= 50);
    QVERIFY(button->font().bold());
    QCOMPARE(button->font().pixelSize(), 14);

    const QRect area = button->caption_rect();
    const QFontMetrics metrics = button->fontMetrics();
    // Measures with the button's own flags and rectangle, so the result follows the wrapping rules
    // the button declares. The text fits only if the needed rectangle lies wholly inside the area.
    const QRect needed = metrics.boundingRect(area, WrappingButton::caption_flags, text);
    QVERIFY2(area.contains(needed), qPrintable(QStringLiteral("%1x%2 in %3x%4")
                                                   .arg(needed.width()).arg(needed.height())
                                                   .arg(area.width()).arg(area.height())));
    // The caption needs its second line: on one line it would be cut off.
    QCOMPARE(metrics.horizontalAdvance(text) > area.width(), wraps);
}

void TestMainWindow::badChecksSettingIsReported()
{
    QCOMPARE(write_settings("[TCP_Camera]\nseparator = ~\n[Checks]\nduplicates_check = sometimes\n"), QString());
    // Must exist before the window, because the settings are loaded during construction.
    ConsoleCapture console;
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    QVERIFY(window.checks_settings.isEmpty());
    bool reported = false;
    // Other startup output is allowed; one line with this prefix is enough.
    for (const QString &line : console.lines())
        reported |= line.startsWith("Ошибка загрузки настроек проверок: ");
    QVERIFY(reported);
}

// Setting the counters directly does not touch the labels, so the display call is needed. The
// reset must both zero the counters and refresh the labels, as no display call follows it.
void TestMainWindow::countersDisplay()
{
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    window.correct_count = 5;
    window.removed_count = 2;
    window._update_counters_display();
    QCOMPARE(window.lbl_correct->text(), QString("Корректные: 5"));
    QCOMPARE(window.lbl_removed->text(), QString("Изьято: 2"));
    window._reset_counters();
    QCOMPARE(window.correct_count, 0);
    QCOMPARE(window.lbl_correct->text(), QString("Корректные: 0"));
}

void TestMainWindow::centring()
{
    ScriptedPrompter prompts;
    MainWindow window(&prompts);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // For an available area of 1920x1040 the expected position is (560, 120). A side shorter than
    // 800 gives a negative coordinate, for example -100 for a height of 600.
    QCOMPARE(window.pos(), QPoint((area.width() - 800) / 2, (area.height() - 800) / 2));
}

TESSARIN_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
