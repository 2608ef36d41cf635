#pragma once
// The engine's progress, stop and log interfaces on a page's widgets: the
// progress bar and its status text, the Start/Stop request, and the log
// list whose rows a sink adds from any thread without ever waiting for the
// UI thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QTreeWidget>
#include <spdlog/sinks/base_sink.h>

#include "foundation/common/logging.h"
#include "foundation/run/progress.h"

class QProgressBar;

namespace kavrin {

class StatusLine;

class ProgressUI final : public ProgressBar {
public:
    ProgressUI(QProgressBar* progress, StatusLine* status);
    void step(const std::string& text) override;
    void setText(const std::string& text) override;
    void init(std::uint64_t total) override;
    void setMarquee(bool on, const std::string& text) override;

private:
    void show(const std::string& text, int percent);

    QProgressBar* progress_;
    StatusLine* status_;
    double current_ = 0;
    std::uint64_t total_ = 0;
    double increment_ = 0;
    int lastPercent_ = 0;
    std::atomic<bool> marquee_{false};
    std::mutex mutex_;
};

// The stop request of a page's Start/Stop button: an atomic flag.
using CancelHandlerUI = CancelFlag;

std::shared_ptr<ProgressUI> makeProgressUI(QProgressBar* progress, StatusLine* status);
std::shared_ptr<CancelHandlerUI> makeCancelHandlerUI();

// Columns of every page's log list.
enum LogColumn : int { LogTimestamp = 0, LogLevel = 1, LogMessage = 2 };

// The report list of the pages' logs and the Profiler's profiles.
class CFastListCtrl : public QTreeWidget {
public:
    explicit CFastListCtrl(QWidget* parent = nullptr);
    // Clears with repainting suspended.
    bool deleteAllItems();
    // Level number of a row (its item data).
    static int rowLevel(const QTreeWidgetItem* row);

protected:
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
};

// Colour of the Level column of a row of the given level on a list of that
// palette: the level's hue, moved towards the palette's text colour until it
// reads on the palette's background as well as on white (up to a contrast
// of 4.5:1); invalid for none.
QColor levelColour(int level, const QPalette& palette);
// The contrast of two colours, from 1:1 to 21:1.
double contrastRatio(const QColor& first, const QColor& second);
// Colours the Level column of every row anew, after a palette change.
void colourLogLevels(CFastListCtrl* list);

// The sink of a page logger. Formats under the sink's lock and queues the
// row for the UI thread in that order; it never waits for the UI thread, so
// a record logged on the UI thread while a worker logs cannot deadlock.
class ListCtrlSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    ListCtrlSink(CFastListCtrl* list, bool autoscroll);
    ~ListCtrlSink() override;

    // The autoscroll switch, cached here so that workers never read the
    // settings document; the page's menu sets it on the UI thread.
    void setAutoscroll(bool on);
    bool autoscroll() const;
    // True once an error record arrived since the last reset.
    bool errorsOccurred() const { return errorsOccurred_.load(); }
    void resetErrors() { errorsOccurred_.store(false); }
    // Rows arriving after this are dropped (the list is going away).
    void detach();

    struct Queue;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::shared_ptr<Queue> queue_;
    std::atomic<bool> errorsOccurred_{false};
};

std::shared_ptr<ListCtrlSink> makeListCtrlSink(CFastListCtrl* list, bool autoscroll);

inline constexpr const char* PageLogPattern = "%Y-%m-%d %H:%M:%S|%l|%v";

// A page logger named name with one sink on the list, at level info; its
// autoscroll switch starts from the settings key.
Logger makePageLogger(const std::string& name, CFastListCtrl* list, const std::string& autoscrollKey);
// The page logger's sink.
std::shared_ptr<ListCtrlSink> listSinkOf(const Logger& logger);

void logStopRequested(const Logger& logger);
void logErrorsOccurred(const Logger& logger);

// Default width of a log column: 108, 52 and 340 pixels for a dialog font
// 6 pixels wide on average, scaled to the font in use and by dpiFactor.
int defaultLogColumnWidth(int column);
// The three log columns with their default widths, or the stored widths
// when the key holds exactly three; an entry that is not a number keeps its
// default. A stretched last column takes what the window leaves instead.
void setupLogColumns(CFastListCtrl* list, const std::string& widthsKey);
void saveLogColumns(const CFastListCtrl* list, const std::string& widthsKey);

}  // namespace kavrin
