// SPDX-License-Identifier: MIT
#include "app/MainWindow.h"

#include <cmath>
#include <exception>

#include <QButtonGroup>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QTableWidget>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include "aggregation/AggregationManager.h"
#include "app/RunControl.h"
#include "app/SettingsInitializer.h"
#include "app/TouchButton.h"
#include "app/WrappingButton.h"
#include "base/Console.h"
#include "devices/DataSignals.h"
#include "devices/DeviceConnectionChecker.h"
#include "devices/DeviceManager.h"
#include "devices/RelayActuators.h"
#include "epcis/EpcisFeed.h"
#include "epcis/EpcisJournalLink.h"
#include "journal/BackupManager.h"
#include "journal/BatchRecovery.h"
#include "journal/JournalReader.h"
#include "processing/AutoCheck.h"
#include "processing/CameraMessageProcessor.h"
#include "processing/CodeChecker.h"
#include "processing/ScannerModes.h"
#include "reports/SerializationReports.h"
#include "settings/BatchCounter.h"
#include "settings/SettingsFile.h"
#include "ui/CachedHeaderView.h"
#include "ui/MarkingTable.h"
#include "ui/PaintThrottle.h"
#include "ui/Prompter.h"
#include "ui/SettingsDialog.h"

namespace {

// How long the window waits for the EPCIS feed's local disk work: at start-up
// and at Stop, and when the window closes.
constexpr int kEpcisWaitMs = 10000;
// Bounds how long the destructor can hold up the end of the process for the feed.
constexpr int kEpcisCloseWaitMs = 3000;

// The four values go in with one arg() call, so text already put in is not searched for place
// markers again. The hover and pressed rules name only a background; border and font come from the
// first rule.
QString button_look(const char *background, const char *border, const char *hover, const char *pressed)
{
    return QStringLiteral("QPushButton { background-color: %1; border: %2; border-radius: 5px; "
                          "font-size: 14px; font-weight: bold; }"
                          "QPushButton:hover { background-color: %3; }"
                          "QPushButton:pressed { background-color: %4; }")
        .arg(QLatin1String(background), QLatin1String(border), QLatin1String(hover),
             QLatin1String(pressed));
}

// Built at the first call and then shared, as the looks below are: _update_button_styles() asks
// for them at each change of state, and the returned reference stays valid.
const QString &blue_look()
{
    static const QString look = button_look("#c6cef8", "2px solid #425de9", "#b3bef6", "#8d9df1");
    return look;
}

const QString &red_look()
{
    static const QString look = button_look("#FFB6C1", "2px solid #8B0000", "#FFA3B1", "#FF8C99");
    return look;
}

const QString &green_look()
{
    static const QString look = button_look("#90EE90", "2px solid #006400", "#7DDB7D", "#6BC86B");
    return look;
}

// Has no hover rule: the pointer is usually still over the button just clicked, and a hover colour
// would hide the pressed one.
const QString &pressed_look()
{
    static const QString look = QStringLiteral(
        "QPushButton { background-color: #8d9df1; border: 2px solid #425de9; border-radius: 5px; "
        "font-size: 14px; font-weight: bold; }");
    return look;
}

// Greys the caption too, which the other looks leave to the window's style sheet.
const QString &grey_look()
{
    static const QString look = QStringLiteral(
        "QPushButton { background-color: #e0e0e0; border: 2px solid #a0a0a0; border-radius: 5px; "
        "font-size: 14px; font-weight: bold; color: #808080; }");
    return look;
}

// The checked rule has to come after the blue ones. Hover and checked carry the same weight in a
// style sheet, so the later rule wins and a checked button keeps its mode colour under the
// pointer.
QString mode_look(const char *checked_background, const char *checked_border)
{
    return blue_look()
           + QStringLiteral("QPushButton:checked { background-color: %1; border: %2; }")
                 .arg(QLatin1String(checked_background), QLatin1String(checked_border));
}

const char *const counter_label_look = "font-size: 16px; font-weight: bold; padding: 5px; "
                                       "border: 0px solid #a0a0a0; border-radius: 5px;";

// The marker stands for the header's background alone, the one thing in which the two tables'
// looks differ.
QString table_look(const char *header_background)
{
    return QStringLiteral(
               "QTableView { border: none; background-color: #ededed; color: #000000; }"
               "QTableView::item { border-bottom: 1px solid #d0d0d0; color: #000000; }"
               "QHeaderView::section { background-color: %1; border: none; "
               "border-bottom: 2px solid #a0a0a0; border-right: 1px solid #d0d0d0; color: #000000; }")
        .arg(QLatin1String(header_background));
}

QString now_text()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
}

// Leaving out the editable flag keeps a double click from opening an editor, while text can still
// be selected. The item has no owner until setItem() gives it to a table, so a caller must pass it
// on.
QTableWidgetItem *read_only_item(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

} // namespace

// The body runs in order of dependence: settings files, then the working objects, then the
// widgets, which ask some of those objects for their text, then the first settings load, which
// writes to the event table. Moving a step up can make it use a pointer that is not set yet.
MainWindow::MainWindow(Prompter *prompter, QWidget *parent) : QMainWindow(parent)
{
    // A prompter passed in stays the caller's and must outlive the window; without one the window
    // makes its own and keeps it in _own_prompter.
    if (!prompter) {
        _own_prompter = std::make_unique<Prompter>();
        prompter = _own_prompter.get();
    }
    _prompter = prompter;

    SettingsInitializer::initialize_all_settings();

    setWindowTitle(QStringLiteral("Tessarin"));
    resize(800, 800);
    // After resize(), because the position is worked out from the current width and height.
    _center_on_screen();
    // A base for the whole window. The sheets set on single widgets further down take precedence
    // over it where both name a property.
    setStyleSheet(QStringLiteral(
        "QMainWindow, QWidget { background-color: #ffffff; color: #000000; }"
        "QLabel, QTableView, QTableView::item, QLineEdit, QPushButton, QCheckBox, QSpinBox, "
        "QComboBox, QGroupBox { color: #000000; }"));

    data_signals = std::make_unique<DataSignals>();
    device_manager = std::make_unique<DeviceManager>(data_signals.get());
    // The callback writes to the event table, which _setup_ui() creates later, so no connection
    // test may run before that.
    connection_checker = std::make_unique<DeviceConnectionChecker>(
        [this](const QString &line) { _add_event_to_table(line); });
    batch_counter = std::make_unique<BatchCounter>();
    aggregation_manager = std::make_unique<AggregationManager>(*this);
    // The camera processor and the scanner modes below take references to the checkers and the
    // relay object, so these must exist first and must not be replaced while those two live.
    code_checker = std::make_unique<CodeChecker>(*this);
    auto_checker = std::make_unique<AutoCheck>(*this);
    relay_actuators = std::make_unique<RelayActuators>(*this);
    camera_processor =
        std::make_unique<CameraMessageProcessor>(*this, *code_checker, *auto_checker, *relay_actuators);
    scanner_modes = std::make_unique<ScannerModes>(*this, *code_checker, *auto_checker, *relay_actuators,
                                                   *aggregation_manager);
    run_control = std::make_unique<RunControl>(*this);
    epcis_feed = std::make_unique<EpcisFeed>();
    epcis_link = std::make_unique<EpcisJournalLink>(*epcis_feed);
    // The feed's lines go to the console as well: a line PC's log of the
    // station's output then shows what reached the site and when.
    connect(epcis_feed.get(), &EpcisFeed::event_line, this, &MainWindow::_add_epcis_event);
    connect(epcis_link.get(), &EpcisJournalLink::event_line, this, &MainWindow::_add_epcis_event);

    _setup_ui();
    _connect_signals();
    // Needs the widgets: it adds rows to the event table and, when relay settings load, sets the
    // state of the task-file button.
    load_initial_settings();
    // Before the journal is looked for: documents an earlier run left in the
    // outbox go out from the start, and the feed takes what it lacks of the
    // batches it knows.
    _apply_epcis_settings();
    _check_and_load_backup();
    // Gives the control buttons their first look, since _setup_sixth_frame() creates them without
    // one.
    _update_button_styles();
    all_serialization_codes.clear();
}

// Winds down from the journal to the devices: the feed gets its chance to take records while the
// journal is still open, then the journal closes, then the link and the feed go, and the readers
// stop last.
MainWindow::~MainWindow()
{
    // Closing the window, SIGTERM and SIGINT all end here with the batch not
    // stopped: its journal is left as one complete document, without a side
    // log, for the next start to continue.
    if (backup_manager) {
        // Cleared first, so that closing the journal below reports nothing into a window that is
        // going away.
        backup_manager->report_event = nullptr;
        // The feed puts what it has taken into its outbox first, so that the
        // journal need keep nothing for it (or only what it still lacks).
        if (epcis_link->attached())
            epcis_link->finish(kEpcisCloseWaitMs);
        backup_manager->close_backup();
    }
    // The link refers to the feed, so it lets go before the feed stops, in the same order as in
    // _apply_epcis_settings().
    epcis_link->detach();
    epcis_feed->stop();
    // Reader threads must not outlive the window they report to.
    if (device_manager)
        device_manager->stop_devices();
}

// ---------------------------------------------------------------------------
// Display

void MainWindow::_center_on_screen()
{
    // Without a screen the pointer is null, and the window is left where the window system puts
    // it.
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // The area's own offset is left out on purpose: the window is placed by
    // the free width and height alone.
    const int x = static_cast<int>(std::floor((area.width() - width()) / 2.0));
    // With an area of 1920 by 1040 and a window of 800 by 800 the result is x = 560 and y = 120. A
    // lower area gives a negative y: at a height of 767 it is -16.5, which floor() takes to -17
    // where a cast alone would give -16.
    const int y = static_cast<int>(std::floor((area.height() - height()) / 2.0));
    move(x, y);
}

// Makes six empty frames from top to bottom, then fills each by its index. The list counts from 0
// and the object names from 1, so frames[3] is frame_4.
void MainWindow::_setup_ui()
{
    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("central_widget"));
    auto *layout = new QVBoxLayout(central);
    layout->setSpacing(20);
    layout->setContentsMargins(20, 10, 20, 10);
    for (int i = 0; i < 6; ++i) {
        auto *frame = new QFrame(central);
        // The style sheet below selects the frame by this name, so both must be built from the
        // same number; otherwise the frame loses its border and background.
        frame->setObjectName(QStringLiteral("frame_%1").arg(i + 1));
        // The border belongs to the frame alone; its background and text colour
        // carry over to the labels inside it.
        frame->setStyleSheet(QStringLiteral(
            "QFrame#frame_%1 { border: 2px solid #a0a0a0; border-radius: 5px; "
            "background-color: #ededed; color: #000000; }"
            "QFrame#frame_%1 QLabel { background-color: #ededed; color: #000000; }")
                                 .arg(i + 1));
        frame->setMinimumHeight(75);
        // The frames at i = 1 and 2 hold the tables. They get stretch 1 each and share the spare
        // height, while the other four stay 75 pixels high with stretch 0.
        const bool fixed = i == 0 || i == 3 || i == 4 || i == 5;
        if (fixed) {
            frame->setFixedHeight(75);
            frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        } else {
            frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        }
        layout->addWidget(frame, fixed ? 0 : 1);
        frames.append(frame);
    }
    setCentralWidget(central);

    // The order matters in two places: the mode handlers connected in the fourth frame write to
    // the event table of the third, and the sixth connects the task-file button that the fifth
    // creates.
    _setup_first_frame(frames[0]);
    _setup_second_frame(frames[1]);
    _setup_third_frame(frames[2]);
    _setup_fourth_frame(frames[3]);
    _setup_fifth_frame(frames[4]);
    _setup_sixth_frame(frames[5]);
}

void MainWindow::_setup_first_frame(QFrame *frame)
{
    auto *grid = new QGridLayout(frame);
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setSpacing(10);
    // One row for each counter: the address of the member pointer to fill, the object name and the
    // first caption. The loop makes the label and stores it through that address, so a new counter
    // needs a row here and a line in _update_counters_display().
    const struct
    {
        QLabel **label;
        const char *name;
        const char *text;
    } counters[] = {
        {&lbl_correct, "lbl_correct", "Корректные: 0"},
        {&lbl_incorrect, "lbl_incorrect", "Некорректные: 0"},
        {&lbl_duplicates, "lbl_duplicates", "Дубли: 0"},
        {&lbl_added, "lbl_added", "Добавлено: 0"},
        {&lbl_removed, "lbl_removed", "Изьято: 0"},
    };
    int column = 0;
    for (const auto &counter : counters) {
        // The captions hold Cyrillic letters in UTF-8, which QLatin1String would read byte by byte
        // as wrong characters; the object names are plain ASCII.
        auto *label = new QLabel(QString::fromUtf8(counter.text), frame);
        label->setObjectName(QLatin1String(counter.name));
        label->setStyleSheet(QLatin1String(counter_label_look));
        label->setAlignment(Qt::AlignCenter);
        label->setMinimumHeight(30);
        grid->addWidget(label, 0, column);
        // Equal stretch lets the columns share the width, so a counter gaining digits has room to
        // grow.
        grid->setColumnStretch(column, 1);
        *counter.label = label;
        ++column;
    }
    // One throttle on the frame serves the five labels together, as _update_counters_display()
    // sets them in one go.
    counters_throttle = new PaintThrottle(frame);
}

namespace {
// The tables' captions never change while they grow row by row: their
// header measures them once (the same settings as a table's own header).
void use_cached_header(QTableView *table)
{
    auto *header = new CachedHeaderView(Qt::Horizontal, table);
    // A header view made by hand has both of these off, while QTableView turns them on for the
    // header it creates itself.
    header->setSectionsClickable(true);
    header->setHighlightSections(true);
    table->setHorizontalHeader(header);
}
} // namespace

void MainWindow::_setup_second_frame(QFrame *frame)
{
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(5, 5, 5, 5);
    // The captions come from the table's rows.
    marking_table = new MarkingTable(frame);
    marking_table->setObjectName(QStringLiteral("marking_table"));
    // Has to come before the widths and resize modes: they are kept in the header, and a header
    // put in later would start without them.
    use_cached_header(marking_table);
    marking_table->verticalHeader()->setVisible(false);
    // Every code appends a row and scrolls to it. Scrolling item by item makes
    // the view look up the new last row's position, which walks all the rows,
    // so late in a shift each code would cost more than early on; scrolling by
    // pixels keeps that cost the same for the whole batch.
    marking_table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    QHeaderView *header = marking_table->horizontalHeader();
    // The time column keeps its 150 pixels, and the code and status columns split the rest.
    // Setting a mode for one section requires that section to exist, which here depends on the
    // columns the table already has.
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    marking_table->setColumnWidth(0, 150);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    marking_table->setStyleSheet(table_look("#ededed"));
    // Scrolling is left to the throttle's callback: adding a row just calls changed() and does not
    // scroll by itself.
    marking_throttle = new PaintThrottle(marking_table, [this] { marking_table->scrollToBottom(); });
    layout->addWidget(marking_table);
}

void MainWindow::_setup_third_frame(QFrame *frame)
{
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(5, 5, 5, 5);
    // The two columns exist from the start, so the captions and the resize mode below have
    // sections to apply to; rows come one at a time from _add_event_to_table().
    events_table = new QTableWidget(0, 2, frame);
    events_table->setObjectName(QStringLiteral("events_table"));
    use_cached_header(events_table);
    events_table->setHorizontalHeaderLabels({QStringLiteral("Время"), QStringLiteral("Событие")});
    events_table->verticalHeader()->setVisible(false);
    // The event log grows all batch long too: the same reasoning as the marking table.
    events_table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The event text takes whatever width the time column leaves, and the operator can drag the
    // border between them.
    events_table->horizontalHeader()->setStretchLastSection(true);
    events_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Interactive);
    events_table->setStyleSheet(table_look("#e0e0e0"));
    events_throttle = new PaintThrottle(events_table, [this] { events_table->scrollToBottom(); });
    layout->addWidget(events_table);
}

void MainWindow::_setup_fourth_frame(QFrame *frame)
{
    auto *layout = new QHBoxLayout(frame);
    layout->setSpacing(10);
    layout->setContentsMargins(10, 10, 10, 10);
    button_group = new QButtonGroup(this);
    button_group->setObjectName(QStringLiteral("button_group"));
    // Checking one button unchecks the one before it, so a single change of mode fires toggled()
    // twice, once with false and once with true.
    button_group->setExclusive(true);
    const struct
    {
        QPushButton **button;
        const char *name;
        const char *text;
        QString look;
    } modes[] = {
        {&btn_info, "btn_info", "Инфо", mode_look("#8d9df1", "2px solid #425de9")},
        {&btn_add, "btn_add", "Добавить", mode_look("#90EE90", "2px solid #006400")},
        {&btn_remove, "btn_remove", "Удалить", mode_look("#FFB6C1", "2px solid #8B0000")},
    };
    for (const auto &mode : modes) {
        auto *button = new QPushButton(QString::fromUtf8(mode.text), frame);
        button->setObjectName(QLatin1String(mode.name));
        button->setCheckable(true);
        button->setStyleSheet(mode.look);
        button->setMinimumHeight(50);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        button_group->addButton(button);
        layout->addWidget(button);
        *mode.button = button;
    }
    // Checked before the handlers are connected, so the start logs no mode event.
    btn_info->setChecked(true);
    // The toggled signal also fires when code changes the checked state, so a mode set from
    // elsewhere is logged like one the operator picks.
    connect(btn_info, &QPushButton::toggled, this, &MainWindow::_on_info_toggled);
    connect(btn_add, &QPushButton::toggled, this, &MainWindow::_on_add_toggled);
    connect(btn_remove, &QPushButton::toggled, this, &MainWindow::_on_remove_toggled);
}

void MainWindow::_setup_fifth_frame(QFrame *frame)
{
    auto *layout = new QHBoxLayout(frame);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);

    // Takes the number from batch_counter as it stands now, so the constructor creates the counter
    // before the widgets. A later change of batch has to set this label again.
    lbl_batch = new QLabel(QStringLiteral("Партия: %1").arg(batch_counter->format_batch_number()), frame);
    lbl_batch->setObjectName(QStringLiteral("lbl_batch"));
    lbl_batch->setStyleSheet(QLatin1String(counter_label_look));
    lbl_batch->setAlignment(Qt::AlignCenter);
    lbl_batch->setMinimumHeight(30);
    lbl_batch->setFixedWidth(150);
    layout->addWidget(lbl_batch);
    // Takes up the free width, which pushes the task label and its button to the right edge.
    layout->addStretch();

    aggregation_label = new QLabel(frame);
    aggregation_label->setObjectName(QStringLiteral("aggregation_label"));
    aggregation_label->setStyleSheet(QStringLiteral(
        "font-size: 14px; font-weight: bold; padding: 5px; border: 1px solid #a0a0a0; "
        "border-radius: 5px; background-color: #e8f4f8;"));
    aggregation_label->setAlignment(Qt::AlignCenter);
    aggregation_label->setMinimumHeight(30);
    aggregation_label->setFixedWidth(300);
    // Hidden until someone shows it; the layout gives a hidden widget no room, so there is no gap
    // beside the button.
    aggregation_label->hide();
    layout->addWidget(aggregation_label);
    // The frame owns the label and the manager just holds the pointer. The window's members are
    // destroyed before the QWidget base deletes its children, so the label outlives the manager.
    aggregation_manager->aggregation_label = aggregation_label;

    // The bold caption does not fit one line of the fixed width: it wraps.
    btn_aggregation = new WrappingButton(QStringLiteral("XLSX с кодами агрегации 1ого уровня"), frame);
    btn_aggregation->setObjectName(QStringLiteral("btn_aggregation"));
    btn_aggregation->setFixedWidth(300);
    btn_aggregation->setMinimumHeight(50);
    btn_aggregation->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    btn_aggregation->setStyleSheet(blue_look());
    layout->addWidget(btn_aggregation);
}

void MainWindow::_setup_sixth_frame(QFrame *frame)
{
    auto *layout = new QHBoxLayout(frame);
    layout->setSpacing(10);
    layout->setContentsMargins(10, 10, 10, 10);
    // The same scheme as the counters: each row names the member to fill. The object names are
    // also how AutoPilot finds the buttons, so renaming one here breaks its commands.
    const struct
    {
        TouchButton **button;
        const char *name;
        const char *text;
    } controls[] = {
        {&btn_test, "btn_test", "ТЕСТ"},
        {&btn_start, "btn_start", "СТАРТ"},
        {&btn_pause, "btn_pause", "ПАУЗА"},
        {&btn_stop, "btn_stop", "СТОП"},
        {&btn_settings, "btn_settings", "*"},
    };
    for (const auto &control : controls) {
        auto *button = new TouchButton(QString::fromUtf8(control.text), frame);
        button->setObjectName(QLatin1String(control.name));
        layout->addWidget(button);
        *control.button = button;
    }
    // Set after the loop, which treats the five alike; the others go on sharing the remaining
    // width.
    btn_settings->setFixedWidth(50);
    btn_settings->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    // Clicks go to the wrappers with feedback, not to the handlers themselves, so that a button
    // shows it was pressed and the looks are brought up to date afterwards.
    connect(btn_test, &QPushButton::clicked, this, &MainWindow::_on_test_clicked_with_feedback);
    connect(btn_start, &QPushButton::clicked, this, &MainWindow::_on_start_clicked_with_feedback);
    connect(btn_pause, &QPushButton::clicked, this, &MainWindow::_on_pause_clicked_with_feedback);
    connect(btn_stop, &QPushButton::clicked, this, &MainWindow::_on_stop_clicked_with_feedback);
    connect(btn_settings, &QPushButton::clicked, this, &MainWindow::_on_settings_clicked_with_feedback);
    connect(btn_aggregation, &QPushButton::clicked, this, &MainWindow::_on_aggregation_clicked_with_feedback);
}

// The six wrappers differ in the button and the handler alone. The handler runs inside the click,
// so QAbstractButton::click() returns after the work is done; AutoPilot relies on that when it
// prints that a button was pressed and counts the relay writes after Stop.
void MainWindow::_on_test_clicked_with_feedback()
{
    _add_visual_feedback(btn_test, [this] { _on_test_clicked(); });
}

void MainWindow::_on_start_clicked_with_feedback()
{
    _add_visual_feedback(btn_start, [this] { _on_start_clicked(); });
}

void MainWindow::_on_pause_clicked_with_feedback()
{
    _add_visual_feedback(btn_pause, [this] { _on_pause_clicked(); });
}

void MainWindow::_on_stop_clicked_with_feedback()
{
    _add_visual_feedback(btn_stop, [this] { _on_stop_clicked(); });
}

void MainWindow::_on_settings_clicked_with_feedback()
{
    _add_visual_feedback(btn_settings, [this] { _show_settings_dialog(); });
}

void MainWindow::_on_aggregation_clicked_with_feedback()
{
    _add_visual_feedback(btn_aggregation, [this] { _on_aggregation_clicked(); });
}

void MainWindow::_on_info_toggled(bool checked)
{
    // The group also switches off the button being left; logging that too would give two lines for
    // one change of mode.
    if (!checked)
        return;
    Console::print(QStringLiteral("Режим ИНФО выбран"));
    _add_event_to_table(QStringLiteral("Выбран режим ИНФО"));
}

void MainWindow::_on_add_toggled(bool checked)
{
    if (!checked)
        return;
    Console::print(QStringLiteral("Режим ДОБАВИТЬ выбран"));
    _add_event_to_table(QStringLiteral("Выбран режим ДОБАВИТЬ"));
}

void MainWindow::_on_remove_toggled(bool checked)
{
    if (!checked)
        return;
    Console::print(QStringLiteral("Режим УДАЛИТЬ выбран"));
    _add_event_to_table(QStringLiteral("Выбран режим УДАЛИТЬ"));
}

// With a backup manager the step is handed over and may run later, so a caller must not assume it
// has run on return, and whatever the step captures must stay alive until then. Without one it
// runs here, before the function returns.
void MainWindow::_after_journalled(std::function<void()> step)
{
    if (backup_manager)
        backup_manager->after_journalled(std::move(step));
    else
        step();
}

// Leaves a line in the event table and sounds the siren in any state, but stops the line only in a
// run that is not paused.
void MainWindow::_on_journal_unsaved(const QString &reason)
{
    _add_event_to_table(QStringLiteral("ОШИБКА: коды не сохраняются в бекап: %1").arg(reason));
    // As for a run of bad items: packs whose codes cannot be saved must not
    // keep flowing.
    relay_actuators->_activate_siren();
    if (is_running && !is_paused)
        relay_actuators->_stop_line(QStringLiteral("Линия остановлена: коды не сохраняются в бекап"));
}

// Adds the message and nothing more: it neither silences the siren nor starts the line again, both
// of which _on_journal_unsaved() may have changed.
void MainWindow::_on_journal_saved()
{
    _add_event_to_table(QStringLiteral("Запись бекапа восстановлена, все коды сохранены"));
}

// For events that must be on the screen before the caller goes on, for instance into work that
// keeps the event loop from turning. Nothing here waits for a later turn of that loop.
void MainWindow::_show_events_now()
{
    events_throttle->show_now();
    // A view normally lays out new rows later, from the event loop. Doing it now gives the last
    // row a position, without which the scroll below could stop short of it.
    events_table->doItemsLayout();
    events_table->scrollToBottom();
    // Paints before returning, where update() would just ask for a paint on a later turn.
    events_table->viewport()->repaint();
}

// Touches widgets, so it must run in the window's thread; the reader threads reach it through the
// queued status_update signal.
void MainWindow::_add_event_to_table(const QString &event_text)
{
    // The count before the insertion is the index of the new last row: with 3 rows, at 0 to 2, the
    // new one is row 3.
    const int row = events_table->rowCount();
    events_table->insertRow(row);
    events_table->setItem(row, 0, read_only_item(now_text()));
    events_table->setItem(row, 1, read_only_item(event_text));
    events_throttle->changed();
}

// With the source "X" a valid code gets "OK (X)", and a refused one "Не ОК (X)", followed by " - "
// and the reason when there is one. A reason passed with a valid code is not shown.
void MainWindow::_add_marking_to_table(const QString &code, const QString &source, bool is_valid,
                                       const QString &reason)
{
    QString status;
    if (is_valid) {
        status = QStringLiteral("OK (%1)").arg(source);
    } else {
        status = QStringLiteral("Не ОК (%1)").arg(source);
        if (!reason.isEmpty())
            status += QStringLiteral(" - ") + reason;
    }
    // The row keeps its time as whole seconds since midnight, not as text: 01:00:05.900 is 3605900
    // ms and is stored as 3605.
    marking_table->rows().append_row(QTime::currentTime().msecsSinceStartOfDay() / 1000, code, status, is_valid);
    marking_throttle->changed();
}

// The labels are written from the count members and never read back, so code that changes a count
// must call this for the operator to see it.
void MainWindow::_update_counters_display()
{
    lbl_correct->setText(QStringLiteral("Корректные: %1").arg(correct_count));
    lbl_incorrect->setText(QStringLiteral("Некорректные: %1").arg(incorrect_count));
    lbl_duplicates->setText(QStringLiteral("Дубли: %1").arg(duplicates_count));
    lbl_added->setText(QStringLiteral("Добавлено: %1").arg(added_count));
    lbl_removed->setText(QStringLiteral("Изьято: %1").arg(removed_count));
    counters_throttle->changed();
}

void MainWindow::_reset_counters()
{
    correct_count = 0;
    incorrect_count = 0;
    duplicates_count = 0;
    added_count = 0;
    removed_count = 0;
    _update_counters_display();
}

// Works out each look afresh from the run state and the enabled flag, so it can be called at any
// time and as often as wanted. It also ends the pressed look that _add_visual_feedback() sets.
void MainWindow::_update_button_styles()
{
    btn_test->setStyleSheet(blue_look());
    btn_settings->setStyleSheet(blue_look());
    // Tested before is_paused, so a pause flag left set while nothing runs has no effect here.
    // Green marks the present state: the start button while running, the pause button while
    // paused.
    if (!is_running) {
        btn_start->setStyleSheet(blue_look());
        btn_pause->setStyleSheet(red_look());
        btn_stop->setStyleSheet(red_look());
    } else if (is_paused) {
        btn_start->setStyleSheet(blue_look());
        btn_pause->setStyleSheet(green_look());
        btn_stop->setStyleSheet(blue_look());
    } else {
        btn_start->setStyleSheet(green_look());
        btn_pause->setStyleSheet(blue_look());
        btn_stop->setStyleSheet(blue_look());
    }
    // A disabled task-file button keeps the grey look, so the operator sees
    // that aggregation is off.
    btn_aggregation->setStyleSheet(btn_aggregation->isEnabled() ? blue_look() : grey_look());
    // The braced list needs a single element type, so the TouchButton pointers are cast to their
    // base. Painting at once makes the new looks visible even if the caller then keeps the event
    // loop busy.
    for (QPushButton *button : {static_cast<QPushButton *>(btn_test), static_cast<QPushButton *>(btn_start),
                                static_cast<QPushButton *>(btn_pause), static_cast<QPushButton *>(btn_stop),
                                static_cast<QPushButton *>(btn_settings), btn_aggregation})
        button->repaint();
}

// Runs the callback to its end between setting the pressed look and arranging for its removal. No
// look is saved for later: the state after the callback decides what the button changes to.
void MainWindow::_add_visual_feedback(QPushButton *button, const std::function<void()> &callback)
{
    button->setStyleSheet(pressed_look());
    // Modal dialogs opened by the callback run their own event loops, so the
    // pressed look shows while they are open.
    callback();
    // The 200 ms count from the return of the callback, not from the click. The window is the
    // timer's context, so nothing is called if it has been destroyed by then; clicks in quick
    // succession just repeat the same update.
    QTimer::singleShot(200, this, [this] { _update_button_styles(); });
}

// A missing setting counts as off. Look and enabled flag are set together here, since the grey
// look does not follow from disabling the button.
void MainWindow::_update_aggregation_button_state()
{
    const bool enabled = relay_settings.value(QStringLiteral("sorter_use_xlsx"), false).toBool();
    btn_aggregation->setEnabled(enabled);
    btn_aggregation->setStyleSheet(enabled ? blue_look() : grey_look());
}

void MainWindow::_connect_signals()
{
    // The readers emit from their own threads. A queued connection copies the arguments and runs
    // the slot in the window's thread, where widgets and counts may be touched without a lock; a
    // direct one would run it in the reader's thread.
    connect(data_signals.get(), &DataSignals::scanner_data_received, this, &MainWindow::_on_scanner_data,
            Qt::QueuedConnection);
    connect(data_signals.get(), &DataSignals::camera_data_received, this, &MainWindow::_on_camera_data,
            Qt::QueuedConnection);
    connect(data_signals.get(), &DataSignals::status_update, this, &MainWindow::_add_event_to_table,
            Qt::QueuedConnection);
}

// Loads first and logs after, and needs the event table and the batch counter to exist.
void MainWindow::load_initial_settings()
{
    _load_checks_settings();
    _load_relay_settings();
    _add_event_to_table(QStringLiteral("Программа запущена"));
    _add_event_to_table(QStringLiteral("Файлы настроек инициализированы"));
    _add_event_to_table(QStringLiteral("Текущая партия: %1").arg(batch_counter->format_batch_number()));
}

// ---------------------------------------------------------------------------
// Settings file

QString MainWindow::_get_settings_file_path() const
{
    // Loading and saving in this class both go through this path, so a change here moves them
    // together.
    return QDir(SettingsInitializer::get_application_path()).filePath(QStringLiteral("settings.ini"));
}

void MainWindow::_load_checks_settings()
{
    // The pair holds success and an error text. A failure goes to the console only and does not
    // stop the caller.
    const auto r = SettingsFile::load_checks(_get_settings_file_path(), &checks_settings);
    if (!r.first)
        Console::print(QStringLiteral("Ошибка загрузки настроек проверок: %1").arg(r.second));
}

void MainWindow::_load_relay_settings()
{
    QString error;
    // Only a fresh load touches the task-file button; after a failure or with unchanged settings
    // it stays as it is. There is no default label, so a compiler that checks enum switches can
    // point out an outcome added later.
    switch (SettingsFile::load_relay(_get_settings_file_path(), &relay_settings, &error)) {
    case SettingsFile::RelayLoad::Loaded:
        _update_aggregation_button_state();
        break;
    case SettingsFile::RelayLoad::Failed:
        Console::print(QStringLiteral("Ошибка загрузки настроек реле: %1").arg(error));
        break;
    case SettingsFile::RelayLoad::Unchanged:
        break;
    }
}

// Reads the file at each call instead of keeping the devices in a member. An error goes to the
// event table, not to the caller, who gets the map back either way.
SettingsMap MainWindow::_load_current_settings()
{
    QString error;
    const SettingsMap devices = SettingsFile::load_devices(_get_settings_file_path(), &error);
    if (!error.isEmpty())
        _add_event_to_table(QStringLiteral("Ошибка загрузки настроек: %1").arg(error));
    return devices;
}

SettingsMap MainWindow::_load_report_settings()
{
    return SettingsFile::load_reports(_get_settings_file_path());
}

QString MainWindow::_get_reports_folder()
{
    return SettingsFile::folder(_get_settings_file_path(), QStringLiteral("reports"), QStringLiteral("Отчеты"));
}

std::pair<bool, QString> MainWindow::_create_serialization_reports(const SettingsMap &report_map,
                                                                  qint64 batch_number,
                                                                  const QStringList &codes)
{
    SerializationReports reports(_get_reports_folder(),
                                 [this](const QString &event) { _add_event_to_table(event); });
    // The stored date is read as year, month and day without separators. A missing or differently
    // written one gives an invalid QDate here, not an error.
    reports.number_date = QDate::fromString(batch_counter->last_date.value_or(QString()),
                                            QStringLiteral("yyyyMMdd"));
    // A set report_moment overrides both the date above and the clock, so it has to come after the
    // default date.
    if (report_moment) {
        reports.number_date = report_moment->number_date;
        // The value is copied into the lambda, so the clock gives the same microseconds at each
        // call, even if report_moment is changed meanwhile.
        reports.clock = [at = report_moment->microseconds] { return at; };
    }
    return reports._create_serialization_reports(report_map, batch_number, codes);
}

void MainWindow::_save_checks_settings()
{
    // The learned values are already in checks_settings; a failed write is
    // reported and the run goes on with them.
    const auto r = SettingsFile::save_checks(_get_settings_file_path(), checks_settings);
    if (!r.first)
        Console::print(QStringLiteral("Ошибка сохранения настроек проверок: %1").arg(r.second));
}

// ---------------------------------------------------------------------------
// Batch recovery

void MainWindow::_check_and_load_backup()
{
    // The recovery object lives for this one call, as in the two functions below. What one of them
    // leaves for another must therefore be held in the window or on disk.
    BatchRecovery(*this)._check_and_load_backup();
}

std::pair<bool, QString> MainWindow::_initialize_backup(qint64 batch_number)
{
    return BatchRecovery(*this)._initialize_backup(batch_number);
}

void MainWindow::_cleanup_backup_files()
{
    BatchRecovery(*this)._cleanup_backup_files();
}

// ---------------------------------------------------------------------------
// Data from the reader threads

void MainWindow::_on_camera_data(const QString &data, std::chrono::steady_clock::time_point received)
{
    // The time of receipt travels with the data, so the wait in the event queue does not shift it.
    camera_processor->_on_camera_data(data, received);
}

void MainWindow::_on_scanner_data(const QString &data)
{
    scanner_modes->_on_scanner_data(data);
}

// ---------------------------------------------------------------------------
// Connection tests

bool MainWindow::_test_device_connections(const SettingsMap &devices, bool show_messages)
{
    return connection_checker->_test_device_connections(devices, show_messages);
}

// ---------------------------------------------------------------------------
// Run control

void MainWindow::_on_test_clicked()
{
    run_control->_on_test_clicked();
}

void MainWindow::_on_start_clicked()
{
    run_control->_on_start_clicked();
}

void MainWindow::_on_pause_clicked()
{
    run_control->_on_pause_clicked();
}

void MainWindow::_on_stop_clicked()
{
    run_control->_on_stop_clicked();
}

// The dialog is modal and lives on the stack, so it is gone when this returns. Accepting it
// reloads the settings and applies what can change now; cancelling just logs.
void MainWindow::_show_settings_dialog()
{
    SettingsDialog dialog(this, *_prompter);
    // Centre of the dialog's frame on the centre of the window's frame. The
    // dialog takes at least the size its pages need before it is placed, or
    // it would grow downwards when shown and sit off centre.
    dialog.resize(dialog.size().expandedTo(dialog.minimumSizeHint()));
    // For a top-level window move() takes the top left corner of the frame, so the frame's
    // rectangle is centred, not the inner area. moveCenter() shifts it without changing its size.
    QRect frame = dialog.frameGeometry();
    frame.moveCenter(frameGeometry().center());
    dialog.move(frame.topLeft());
    if (_prompter->run_dialog(dialog) == QDialog::Accepted) {
        Console::print(QStringLiteral("Настройки сохранены"));
        _add_event_to_table(QStringLiteral("Настройки применены"));
        // Both sets are read from settings.ini again, so the dialog must have written the file by
        // the time it is accepted.
        _load_checks_settings();
        _load_relay_settings();
        // A running batch keeps the feed it started with until СТОП.
        if (!is_running)
            _apply_epcis_settings();
        // The relay connection follows a new address at once; no coil is
        // written after this reconnection.
        if (is_running && relay_actuators->relay_client) {
            // The old connection is closed before the new one is made. A run without a relay
            // client does not come here and is not given one by a change of settings.
            relay_actuators->_disconnect_relay_on_stop();
            relay_actuators->_connect_relay_on_start();
        }
    } else {
        Console::print(QStringLiteral("Настройки отменены"));
        _add_event_to_table(QStringLiteral("Настройки отменены"));
    }
}

void MainWindow::_add_epcis_event(const QString &text)
{
    Console::print(text);
    _add_event_to_table(text);
}

// Brings the feed in line with the file. A failed load leaves it as it is; settings that are off
// or faulty stop it; equal settings leave a running feed alone; anything else starts it with the
// new ones.
void MainWindow::_apply_epcis_settings()
{
    EpcisSettings settings;
    const auto [ok, error] =
        EpcisSettings::load(_get_settings_file_path(), SettingsInitializer::get_application_path(), &settings);
    if (!ok) {
        _add_epcis_event(QStringLiteral("EPCIS: ошибка загрузки настроек: %1").arg(error));
        return;
    }
    QString problem;
    // Asked only when the feed is switched on, so half-filled settings of a feed that is off cause
    // no message.
    if (settings.enabled)
        problem = settings.problem();
    if (!settings.enabled || !problem.isEmpty()) {
        if (epcis_feed->is_running()) {
            // The journal keeps nothing more for a feed that is gone.
            epcis_link->detach();
            epcis_feed->stop();
            _add_epcis_event(QStringLiteral("EPCIS: выгрузка выключена"));
        }
        if (!problem.isEmpty())
            _add_epcis_event(QStringLiteral("EPCIS: выгрузка не запущена: %1").arg(problem));
        return;
    }
    // A difference in any compared setting starts the feed again, while saving the dialog without
    // a change does not disturb a running one.
    if (!epcis_feed->is_running() || epcis_feed->settings() != settings) {
        epcis_feed->start(settings);
        // A batch whose journal is open (recovered, not yet continued) goes
        // on with the feed as it is now.
        _on_journal_opened();
    }
}

// Does nothing unless a journal is open, so it may be called whenever the feed or the journal has
// changed.
void MainWindow::_on_journal_opened()
{
    if (!backup_manager)
        return;
    JournalStore &store = backup_manager->journal_store();
    if (store.is_open())
        epcis_link->attach(store);
}

// Goes through the batches the feed still holds and offers it the rest of those whose reports are
// done. The result has an entry for each such journal, finished or not; complete tells whether the
// feed still needs the file.
QList<MainWindow::EpcisHandOver> MainWindow::_hand_reported_journals_to_epcis()
{
    QList<EpcisHandOver> done;
    if (!epcis_feed->is_running())
        return done;
    // An empty optional means no answer within the wait; an empty list is an answer and means that
    // nothing is held. Only the first is reported.
    const std::optional<QList<FeedBatch>> held = epcis_feed->held_batches(kEpcisWaitMs);
    if (!held) {
        _add_epcis_event(QStringLiteral("EPCIS: выгрузка не ответила"));
        return done;
    }
    for (const FeedBatch &batch : *held) {
        JournalReader::Result journal;
        // A journal that cannot be read is passed over without an entry, and the remaining batches
        // still get their turn.
        if (!JournalReader::read(batch.journal, JournalJson::Mode::Salvage, &journal, nullptr))
            continue;
        const std::optional<JournalDocument::ReportMark> mark = journal.document.report_mark();
        // A batch not yet reported is recovery's: the feed follows its
        // journal once it is loaded.
        if (!mark || !mark->done)
            continue;
        EpcisHandOver handed;
        // Made absolute, the form in which journals_kept_for_feed stores its paths too, so that
        // the same file compares equal in both.
        handed.path = QFileInfo(batch.journal).absoluteFilePath();
        handed.mark = *mark;
        const QString number = BatchCounter::format_number(mark->batch_number);
        const QString name = QFileInfo(batch.journal).fileName();
        const FeedReport report = epcis_link->hand_over(batch.journal, journal, kEpcisWaitMs);
        // A batch the feed does not hold counts as complete, since there is nothing to wait for.
        // Only one that is held and still lacks records gives false.
        handed.complete = !report.held || report.complete;
        if (report.held && report.complete) {
            _add_epcis_event(QStringLiteral("EPCIS: остаток партии %1 передан выгрузке: %2").arg(number, name));
            _add_epcis_event(EpcisFeed::reconciliation_text(report));
            // Comes after the hand-over is known to be complete; a batch forgotten earlier would
            // no longer be among those held at the next start.
            epcis_feed->forget_batch(batch.identity);
        } else if (!handed.complete) {
            _add_epcis_event(QStringLiteral("EPCIS: бекап партии %1 сохранен до выгрузки его записей (%2): %3")
                                    .arg(number, report.error, name));
        }
        done.append(handed);
    }
    return done;
}

// True when the batch is still waiting after one last try to begin it. The conditions are tested
// from left to right, so begin_now(), which can block for up to 10 seconds, is called only for a
// batch that really waits.
bool MainWindow::_epcis_batch_waits_for_feed()
{
    return epcis_feed->is_running() && epcis_link->attached() && epcis_link->waiting_for_feed()
        && !epcis_link->begin_now(kEpcisWaitMs);
}

// True means the feed has no further need of this journal, false that the file must stay. It
// differs from _hand_reported_journals_to_epcis() in starting from a journal the caller has read,
// not from the feed's own list.
bool MainWindow::_hand_reported_journal_to_epcis(const QString &path, const JournalReader::Result &journal,
                                                 const JournalDocument::ReportMark &mark)
{
    const QString number = BatchCounter::format_number(mark.batch_number);
    const QString name = QFileInfo(path).fileName();
    // With the feed off nothing can be handed over, and the answer is still true, so the journal
    // is not kept for it; a message is left only if records were pending.
    if (!epcis_feed->is_running()) {
        if (mark.feed_pending)
            _add_epcis_event(QStringLiteral("EPCIS: партия %1 не выгружена: выгрузка выключена").arg(number));
        return true;
    }
    const FeedReport report = epcis_link->hand_over(path, journal, kEpcisWaitMs, !mark.feed_pending);
    if (!report.held)
        return true; // a batch the feed never followed
    if (report.complete) {
        _add_epcis_event(QStringLiteral("EPCIS: остаток партии %1 передан выгрузке: %2").arg(number, name));
        _add_epcis_event(EpcisFeed::reconciliation_text(report));
        epcis_feed->forget_batch(journal.document.identity());
        return true;
    }
    _add_epcis_event(
        QStringLiteral("EPCIS: бекап партии %1 сохранен до выгрузки его записей (%2): %3").arg(number, report.error, name));
    return false;
}

// Settles the feed's part of a batch that ends. In the result, kept says that the journal must not
// be deleted yet, and identity names the batch when the feed holds it or gave no answer in time.
MainWindow::EpcisBatchEnd MainWindow::_end_epcis_batch(qint64 batch_number, bool waits_for_feed)
{
    EpcisBatchEnd end;
    // The two arms differ in type, so the expression yields a copy whose life the reference
    // extends; later changes to the manager's path do not show in it.
    const std::optional<QString> &journal = backup_manager ? backup_manager->backup_file_path : std::nullopt;
    if (waits_for_feed && journal && QFileInfo::exists(*journal)) {
        // The feed never had the batch: the journal, noted so, stays until
        // a start hands the whole batch over.
        end.kept = true;
        journals_kept_for_feed.insert(QFileInfo(*journal).absoluteFilePath());
        _add_epcis_event(QStringLiteral("EPCIS: бекап партии %1 сохранен до выгрузки его записей (%2): %3")
                             .arg(BatchCounter::format_number(batch_number), epcis_link->refusal(),
                                  QFileInfo(*journal).fileName()));
        epcis_link->detach();
        return end;
    }
    // A feed that is off is passed over in silence, while a running one without this batch leaves
    // a line with the refusal, or a general text when there is none.
    if (!epcis_feed->is_running() || !epcis_link->attached()) {
        if (epcis_feed->is_running())
            _add_epcis_event(QStringLiteral("EPCIS: партия не выгружена: %1")
                                    .arg(epcis_link->refusal().isEmpty() ? QStringLiteral("партия не выгружалась")
                                                                         : epcis_link->refusal()));
        epcis_link->detach();
        return end;
    }
    // Read while the link is still attached, before finish() and detach().
    end.identity = epcis_link->identity();
    const std::optional<FeedReport> report = epcis_link->finish(kEpcisWaitMs);
    QString reason;
    if (!report) {
        reason = QStringLiteral("выгрузка не ответила");
    } else if (!report->held) {
        _add_epcis_event(QStringLiteral("EPCIS: партия не выгружена: %1").arg(report->error));
        epcis_link->detach();
        // The feed does not hold the batch after all, so no identity may be passed on for it.
        end.identity.clear();
        return end;
    } else {
        _add_epcis_event(EpcisFeed::reconciliation_text(*report));
        if (!report->complete)
            reason = report->error;
    }
    const std::optional<QString> &path = backup_manager ? backup_manager->backup_file_path : std::nullopt;
    // From here an empty reason stands for success. Without a journal file there is nothing that
    // could be kept, so kept stays false then too, even when the feed lacks records.
    if (reason.isEmpty() || !path || !QFileInfo::exists(*path)) {
        epcis_link->detach();
        return end;
    }
    // The journal keeps the records the feed lacks until it has them: the
    // next start hands them over and then deletes it. The store keeps its
    // consumer until it closes, so that nothing it keeps for the feed goes.
    end.kept = true;
    journals_kept_for_feed.insert(QFileInfo(*path).absoluteFilePath());
    _add_epcis_event(QStringLiteral("EPCIS: бекап партии %1 сохранен до выгрузки его записей (%2): %3")
                            .arg(BatchCounter::format_number(batch_number), reason, QFileInfo(*path).fileName()));
    return end;
}

void MainWindow::_on_aggregation_clicked()
{
    // Tested here as well as through the disabled button, so that a call by another route cannot
    // load a task file while the setting is off.
    if (!relay_settings.value(QStringLiteral("sorter_use_xlsx"), false).toBool()) {
        _add_event_to_table(QStringLiteral("Использование XLSX отключено в настройках сортера"));
        return;
    }
    aggregation_manager->select_aggregation_file();
    // Asks whether a task file is set now, not how the selection just made went.
    if (aggregation_manager->aggregation_file_path)
        btn_aggregation->setStyleSheet(green_look());
}

// Drops blank codes and then the boxes left without any. With box A holding "c1" and " ", and box
// B holding only " ", the result is box A with "c1" alone. An empty mapping returns early, without
// an event.
void MainWindow::_cleanup_aggregation_mapping()
{
    AggregationMapping &mapping = aggregation_manager->aggregation_mapping;
    if (mapping.isEmpty())
        return;
    try {
        // Filled separately, since removing entries while walking over them would break the loop.
        // If an exception comes before the assignment, the old mapping is still whole.
        AggregationMapping cleaned;
        for (const auto &[box, codes] : mapping.entries()) {
            QStringList kept;
            for (const QString &code : codes) {
                // Trimming serves the test alone: a code that is kept goes over with its white
                // space as it was.
                if (!code.trimmed().isEmpty())
                    kept.append(code);
            }
            // Each box is new to the copy, so set() adds it at the end and the boxes keep their
            // order.
            if (!kept.isEmpty())
                cleaned.set(box, kept);
        }
        mapping = cleaned;
        _add_event_to_table(QStringLiteral("Очищена агрегация: %1 агрегатов").arg(mapping.size()));
    } catch (const std::exception &error) {
        _add_event_to_table(QStringLiteral("Ошибка очистки агрегации: %1").arg(QString::fromLocal8Bit(error.what())));
    }
}
