/*
 * Carries progress and log records from worker threads to a page's widgets. Progress is counted
 * under a mutex and handed to the UI thread as ready-made text and percent, so no worker touches a
 * widget here. A log record is split into three columns and put in a queue that the sink shares
 * with the calls it posts; the UI thread empties that queue in batches and colours the level
 * column. The rest builds the page loggers, keeps level colours readable on the list's palette,
 * and restores and stores column widths through globalSettings, which may be null.
 */
#include "gui/shell/bridges.h"

#include <algorithm>
#include <cmath>

#include <QAbstractAnimation>
#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QHeaderView>
#include <QProgressBar>
#include <QScrollBar>
#include <QThread>

#include "foundation/common/strings.h"
#include "gui/shell/status_line.h"
#include "gui/shell/ui_support.h"

namespace kavrin {

// ---- progress -------------------------------------------------------------------

ProgressUI::ProgressUI(QProgressBar* progress, StatusLine* status) : progress_(progress), status_(status) {}

// The text is converted before the call is handed over, so the lambda owns its label and never
// refers to the caller's string. A negative percent changes the text and leaves the bar as it is.
void ProgressUI::show(const std::string& text, int percent) {
    QProgressBar* progress = progress_;
    StatusLine* status = status_;
    runOnUiThread(progress, [progress, status, label = toQ(text), percent] {
        status->setText(label);
        if (percent >= 0) progress->setValue(std::min(percent, 100));
    });
}

namespace {

// Out of the marquee. A style animates a bar while it is busy (Fusion's
// moving stripes) and, back in a range, ends the animation only once the
// bar is full: at 0 % it repainted the idle window many times a second,
// after every run, for as long as the window stayed open.
void leaveMarquee(QProgressBar* progress) {
    progress->setRange(0, 100);
    for (auto* animation : progress->findChildren<QAbstractAnimation*>(Qt::FindDirectChildrenOnly)) animation->stop();
}

}  // namespace

// Must be called before the steps of a run. A total of 0 gives an increment of 0, so later steps
// stay at 0 % and show nothing instead of dividing by zero.
void ProgressUI::init(std::uint64_t total) {
    // Done before the lock is taken, and it clears the busy flag, so that a later setMarquee(true)
    // is seen as a change again.
    setMarquee(false, {});
    {
        std::lock_guard lock(mutex_);
        total_ = total;
        current_ = 0;
        increment_ = total == 0 ? 0.0 : 100.0 / static_cast<double>(total);
        lastPercent_ = 0;
    }
    QProgressBar* progress = progress_;
    runOnUiThread(progress, [progress] {
        leaveMarquee(progress);
        progress->setValue(0);
    });
    show("0%", -1);
}

// Many steps may share one percent, and then neither bar nor text is touched, which spares the UI
// thread. With a total of 200 each step adds 0.5: the first rounds to 1 and is shown, the second
// (1.0) still rounds to 1 and returns, the third (1.5) rounds to 2.
void ProgressUI::step(const std::string& text) {
    std::lock_guard lock(mutex_);
    current_ += increment_;
    const int percent = static_cast<int>(current_ + 0.5);
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    // Queued under the lock, so the shown percent only grows.
    show(text + ": " + std::to_string(percent) + "%", percent);
}

void ProgressUI::setText(const std::string& text) { show(text, -1); }

// The exchange on the flag lets just the call that really changes the state act. Switching on
// while already busy therefore leaves the text alone too, and switching off ignores the text given
// and shows "0%".
void ProgressUI::setMarquee(bool on, const std::string& text) {
    QProgressBar* progress = progress_;
    if (on && !marquee_.exchange(true)) {
        // An empty range, 0 to 0, is how Qt is told to show a busy bar.
        runOnUiThread(progress, [progress] { progress->setRange(0, 0); });
        show(text, -1);
    } else if (!on && marquee_.exchange(false)) {
        runOnUiThread(progress, [progress] {
            leaveMarquee(progress);
            progress->setValue(0);
        });
        show("0%", -1);
    }
}

std::shared_ptr<ProgressUI> makeProgressUI(QProgressBar* progress, StatusLine* status) {
    return std::make_shared<ProgressUI>(progress, status);
}

std::shared_ptr<CancelHandlerUI> makeCancelHandlerUI() { return std::make_shared<CancelHandlerUI>(); }

// ---- log list ---------------------------------------------------------------------

CFastListCtrl::CFastListCtrl(QWidget* parent) : QTreeWidget(parent) {
    setRootIsDecorated(false);
    // Equal row heights let Qt lay out a long log without measuring each row.
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSortingEnabled(false);
    header()->setSectionsClickable(false);
    // The message takes what the window gives; a cut one shows whole as a tip.
    header()->setStretchLastSection(true);
}

bool CFastListCtrl::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip && showCutCellText(this, static_cast<QHelpEvent*>(event))) return true;
    return QTreeWidget::viewportEvent(event);
}

// The context menu shortcut is tried first; a key it does not take gets the tree's usual handling.
void CFastListCtrl::keyPressEvent(QKeyEvent* event) {
    if (!openContextMenuOnShiftF10(this, event)) QTreeWidget::keyPressEvent(event);
}

// Level colours are stored in the items and were computed for the old palette, so they have to be
// set anew when it changes.
void CFastListCtrl::changeEvent(QEvent* event) {
    QTreeWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) colourLogLevels(this);
}

bool CFastListCtrl::deleteAllItems() {
    setUpdatesEnabled(false);
    clear();
    setUpdatesEnabled(true);
    viewport()->update();
    return true;
}

// The level is kept as item data of the timestamp column, where drain() puts it, so recolouring
// need not parse the level's text.
int CFastListCtrl::rowLevel(const QTreeWidgetItem* row) { return row->data(LogTimestamp, Qt::UserRole).toInt(); }

namespace {

// Undoes the sRGB transfer curve of each channel, then weighs the channels by how bright the eye
// sees them: black gives 0, white gives 1.
double relativeLuminance(const QColor& colour) {
    auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

}  // namespace

// The order of the colours does not matter, as the lighter is divided by the darker. White and
// black give 1.05 / 0.05 = 21.
double contrastRatio(const QColor& first, const QColor& second) {
    const double a = relativeLuminance(first);
    const double b = relativeLuminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor levelColour(int level, const QPalette& palette) {
    QColor hue;
    switch (level) {
        case spdlog::level::trace:
            hue = QColor(0, 0, 170);
            break;
        case spdlog::level::info:
            hue = QColor(0, 170, 0);
            break;
        case spdlog::level::warn:
            hue = QColor(255, 170, 0);
            break;
        case spdlog::level::err:
            hue = QColor(170, 0, 0);
            break;
        // Levels without a hue, debug and critical among them, give an invalid colour, which
        // callers take as "use the list's own text colour".
        default:
            return {};
    }
    // The hues were chosen for a white list. On any other background each
    // reads at least as well as it does there (up to 4.5:1): it is moved
    // towards the palette's own text colour, which reads on it.
    const QColor base = palette.color(QPalette::Active, QPalette::Base);
    const QColor text = palette.color(QPalette::Active, QPalette::Text);
    // The target depends on the hue. The warning hue reaches about 1.9 on white and need do no
    // better elsewhere; the trace hue reaches about 13 there, so its target is capped at 4.5. On a
    // white list no hue falls short, and the loop below does not run.
    const double readable = std::min(4.5, contrastRatio(hue, QColor(Qt::white)));
    QColor colour = hue;
    // Moves in steps of 5 %, each mixed from the original hue, and stops at the first that reads
    // well enough. Step 20 is the text colour itself, so the loop ends even when the target is out
    // of reach.
    for (int step = 1; step <= 20 && contrastRatio(colour, base) < readable; ++step) {
        const double t = step / 20.0;
        colour = QColor::fromRgbF(static_cast<float>(hue.redF() + (text.redF() - hue.redF()) * t),
                                  static_cast<float>(hue.greenF() + (text.greenF() - hue.greenF()) * t),
                                  static_cast<float>(hue.blueF() + (text.blueF() - hue.blueF()) * t));
    }
    return colour;
}

void colourLogLevels(CFastListCtrl* list) {
    const QPalette palette = list->palette();
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = list->topLevelItem(row);
        const QColor colour = levelColour(CFastListCtrl::rowLevel(item), palette);
        // An empty brush removes a colour set earlier, so the row follows the palette again.
        item->setForeground(LogLevel, colour.isValid() ? QBrush(colour) : QBrush());
    }
}

// Held by shared pointer by the sink and by each posted drain, so a drain still waiting in the
// event loop finds it alive after the sink is gone. The mutex guards list, pending and
// drainPosted; autoscroll is atomic and read without it.
struct ListCtrlSink::Queue {
    struct Row {
        int level;
        QStringList columns;
    };
    std::mutex mutex;
    CFastListCtrl* list;
    std::deque<Row> pending;
    bool drainPosted = false;
    std::atomic<bool> autoscroll;

    Queue(CFastListCtrl* target, bool scroll) : list(target), autoscroll(scroll) {}

    // UI thread: adds every queued row in arrival order.
    void drain() {
        std::deque<Row> rows;
        CFastListCtrl* target;
        {
            std::lock_guard lock(mutex);
            // Taking the rows and clearing the flag under one lock means that a row queued later
            // posts a new drain. The items are then built without the lock, so workers can go on
            // logging meanwhile.
            rows.swap(pending);
            drainPosted = false;
            target = list;
        }
        // The list is null after detach(). The rows can be empty when a drain run directly on the
        // UI thread took them before a posted one arrived.
        if (!target || rows.empty()) return;
        QList<QTreeWidgetItem*> items;
        items.reserve(static_cast<qsizetype>(rows.size()));
        const QPalette palette = target->palette();
        for (auto& row : rows) {
            auto* item = new QTreeWidgetItem(row.columns);
            item->setData(LogTimestamp, Qt::UserRole, row.level);
            if (QColor colour = levelColour(row.level, palette); colour.isValid())
                item->setForeground(LogLevel, colour);
            items.push_back(item);
        }
        // One insertion for the whole batch is cheaper than one for each row.
        target->addTopLevelItems(items);
        if (autoscroll.load()) target->scrollToItem(items.back(), QAbstractItemView::EnsureVisible);
    }
};

ListCtrlSink::ListCtrlSink(CFastListCtrl* list, bool autoscroll)
    : queue_(std::make_shared<Queue>(list, autoscroll)) {}

ListCtrlSink::~ListCtrlSink() = default;

void ListCtrlSink::setAutoscroll(bool on) { queue_->autoscroll.store(on); }

bool ListCtrlSink::autoscroll() const { return queue_->autoscroll.load(); }

// Also drops the rows still waiting, so a drain already posted finds nothing to add.
void ListCtrlSink::detach() {
    std::lock_guard lock(queue_->mutex);
    queue_->list = nullptr;
    queue_->pending.clear();
}

// The base class calls this with the sink's lock held, which keeps the rows in the order they were
// formatted. With the page pattern, "T|info|a|b" becomes the columns "T", "info" and "a|b", since
// just the first two bars separate; text with fewer bars fills fewer columns.
void ListCtrlSink::sink_it_(const spdlog::details::log_msg& msg) {
    // "off" is numerically above the error levels and must not count as an error. The flag is set
    // before the list is looked at, so errors are noticed even after detach().
    if (msg.level >= spdlog::level::err && msg.level != spdlog::level::off) errorsOccurred_.store(true);

    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string text(formatted.data(), formatted.size());
    // Timestamp and level never hold "|"; the message keeps its own. A file
    // name in the message shows as the console's log shows it.
    auto shown = [](const std::string& message) { return toQ(escapeControlCharacters(message)); };
    QStringList columns;
    const auto first = text.find('|');
    if (first == std::string::npos) {
        columns << shown(trimWhiteSpace(removeLongPathPrefix(text)));
    } else {
        columns << toQ(text.substr(0, first));
        const auto second = text.find('|', first + 1);
        if (second == std::string::npos) {
            columns << shown(trimWhiteSpace(text.substr(first + 1)));
        } else {
            columns << toQ(text.substr(first + 1, second - first - 1));
            columns << shown(trimWhiteSpace(removeLongPathPrefix(text.substr(second + 1))));
        }
    }

    bool post = false;
    CFastListCtrl* list;
    {
        std::lock_guard lock(queue_->mutex);
        list = queue_->list;
        if (!list) return;
        queue_->pending.push_back({static_cast<int>(msg.level), std::move(columns)});
        // One posted drain serves all rows that arrive before it runs, so a burst of records does
        // not flood the event loop.
        post = !queue_->drainPosted;
        queue_->drainPosted = true;
    }
    // The queue's lock is released by now, as drain() takes it itself. On the list's own thread
    // the rows, including those waiting from workers, show at once.
    if (QThread::currentThread() == list->thread()) {
        queue_->drain();
    } else if (post) {
        // The list is the context object, so Qt discards the call if the list is destroyed first;
        // the captured pointer keeps the queue alive until then.
        QMetaObject::invokeMethod(list, [queue = queue_] { queue->drain(); }, Qt::QueuedConnection);
    }
}

std::shared_ptr<ListCtrlSink> makeListCtrlSink(CFastListCtrl* list, bool autoscroll) {
    return std::make_shared<ListCtrlSink>(list, autoscroll);
}

// Autoscroll starts switched on when there are no settings. At level info, trace and debug records
// do not reach the list.
Logger makePageLogger(const std::string& name, CFastListCtrl* list, const std::string& autoscrollKey) {
    const bool autoscroll = globalSettings ? globalSettings->getBool(autoscrollKey) : true;
    auto logger = makeLogger(name, {makeListCtrlSink(list, autoscroll)});
    logger->set_pattern(PageLogPattern);
    logger->set_level(spdlog::level::info);
    return logger;
}

// Null for an empty logger or one without a list sink, so callers must check.
std::shared_ptr<ListCtrlSink> listSinkOf(const Logger& logger) {
    if (!logger) return nullptr;
    for (const auto& sink : logger->sinks())
        if (auto list = std::dynamic_pointer_cast<ListCtrlSink>(sink)) return list;
    return nullptr;
}

void logStopRequested(const Logger& logger) {
    // Shown whatever the logger's level: a restore silences the page's log
    // while it loads, and a refused close must still say why.
    const spdlog::details::log_msg message(logger->name(), spdlog::level::warn, "Stop requested, please wait...");
    for (const auto& sink : logger->sinks())
        if (sink->should_log(message.level)) sink->log(message);
}

// Logged as an error, so it sets the sink's error flag as well and, unlike the stop message, is
// dropped when the logger's level silences it.
void logErrorsOccurred(const Logger& logger) { logger->error("errors occurred, please check log"); }

int defaultLogColumnWidth(int column) {
    static const int widths[3] = {108, 52, 340};
    // At least as wide as a timestamp and the longest usual level name.
    static const char* samples[3] = {"0000-00-00 00:00:00", "warning", ""};
    column = std::clamp(column, 0, 2);
    // A font with a base width of 9 gives 1.5, so the timestamp's 108 becomes 162 before the DPI
    // scaling.
    const double fontScale = DialogUnits(QApplication::font()).baseX() / 6.0;
    const int needed = QFontMetrics(QApplication::font()).horizontalAdvance(QString::fromUtf8(samples[column])) + 16;
    return std::max(scaledByDpi(widths[column] * fontScale), needed);
}

void setupLogColumns(CFastListCtrl* list, const std::string& widthsKey) {
    int widths[3] = {defaultLogColumnWidth(0), defaultLogColumnWidth(1), defaultLogColumnWidth(2)};
    if (globalSettings) {
        const auto stored = globalSettings->getList(widthsKey).first;
        if (stored.size() == 3) {
            for (std::size_t i = 0; i < 3; ++i)
                if (int width = 0; textToInt(stored[i], width)) widths[i] = scaledByDpi(width);
        }
    }
    list->setColumnCount(3);
    list->setHeaderLabels({QStringLiteral("Timestamp"), QStringLiteral("Level"), QStringLiteral("Message")});
    // The message column takes what the window leaves: a width given to the
    // stretched column would stay its least, and the widths stored by a
    // window once larger would leave a scroll bar in a smaller one.
    const int set = list->header()->stretchLastSection() ? 2 : 3;
    for (int i = 0; i < set; ++i) list->setColumnWidth(i, widths[i]);
}

// Widths are stored without the DPI factor, which setupLogColumns applies again, so they suit a
// screen of another scale. All three are written even when the last is stretched, because a list
// of any other length is ignored on reading.
void saveLogColumns(const CFastListCtrl* list, const std::string& widthsKey) {
    if (!globalSettings) return;
    std::vector<std::string> widths;
    for (int i = 0; i < 3; ++i)
        widths.push_back(std::to_string(static_cast<int>(std::lround(list->columnWidth(i) / dpiFactor))));
    globalSettings->setList(widthsKey, {widths, -1});
}

}  // namespace kavrin
