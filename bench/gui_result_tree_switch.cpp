// What a switch of the Scanner tree's menu (List, Sort By Name, Auto
// Expand, Show Info, Roms/Disks/Samples) costs on a full list, with the
// tree's sets collapsed and expanded: a scan of a synthetic collection of as many sets as the MAME
// list holds (a third complete, a third with a wrong-named file, a third
// missing), then each switch timed from the command to the shown tree,
// with the longest time the window did not answer meanwhile (the turn of the
// command itself included).
//
//   bench_gui_result_tree_switch [sets]   (default 45000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>
#include <string>

#include <QApplication>
#include <QEventLoop>
#include <QProgressBar>
#include <QTimer>

#include "foundation/common/hash.h"
#include "foundation/settings/settings.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/app.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/frame.h"
#include "gui/shell/tree_ctrl.h"

namespace fs = std::filesystem;
using namespace kavrin;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Names and descriptions sort apart, as in the real list.
std::string setName(int i) { return "s" + std::to_string((i * 7919) % 100000 + 100000); }

// Each set's one rom is its own: sets that share content would make the
// scan look for every missing set's rom in thousands of others.
std::string romContent(int i) { return "rom of set " + std::to_string(i); }

void writeDatfile(const fs::path& file, int sets) {
    std::ofstream out(file, std::ios::binary);
    out << "<?xml version=\"1.0\"?>\n<mame build=\"bench\">\n";
    for (int i = 0; i < sets; ++i) {
        const std::string content = romContent(i);
        out << "<machine name=\"" << setName(i) << "\"><description>Game " << i
            << "</description><manufacturer>Maker " << i % 97 << "</manufacturer><year>19" << 70 + i % 30
            << "</year><rom name=\"a.bin\" size=\"" << content.size() << "\" crc=\""
            << hashTextOfBytes<HashCRC32>(content) << "\" sha1=\"" << hashTextOfBytes<HashSHA1>(content)
            << "\"/></machine>\n";
    }
    out << "</mame>\n";
}

// A third of the sets complete, a third with their rom under a wrong name,
// a third missing.
void writeCollection(const fs::path& roms, int sets) {
    for (int i = 0; i < sets; i += 3) {
        fs::create_directories(roms / setName(i));
        std::ofstream(roms / setName(i) / "a.bin", std::ios::binary) << romContent(i);
        if (i + 1 < sets) {
            fs::create_directories(roms / setName(i + 1));
            std::ofstream(roms / setName(i + 1) / "wrong.bin", std::ios::binary) << romContent(i + 1);
        }
    }
}

// Runs the event loop until the page is idle and its tree shown whole;
// answers the longest single turn of the loop, the time the window did not
// answer.
double waitIdle(ScannerUIDlg& page) {
    double longest = 0;
    // Wakes the loop now and then; the page's end comes as an event of its own.
    QTimer tick;
    tick.start(20);
    do {
        const auto turn = Clock::now();
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        longest = std::max(longest, secondsSince(turn));
    } while (page.running.load() || page.tree_->filling());
    // What the worker left for the UI thread.
    const auto turn = Clock::now();
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    return std::max(longest, secondsSince(turn));
}

// CPU time of each thread of the process so far, in clock ticks, by thread id.
std::map<std::string, std::pair<std::string, long>> threadTimes() {
    std::map<std::string, std::pair<std::string, long>> times;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        times[task.path().filename().string()] = {line.substr(open + 1, close - open - 1), utime + stime};
    }
    return times;
}

// The share of one core the idle window takes over `seconds`, and the
// threads that took it.
// Counts the paints and timer events of each kind of object while idle.
class IdleEvents final : public QObject {
public:
    std::map<std::string, int> counts;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint || event->type() == QEvent::Timer || event->type() == QEvent::UpdateRequest)
            ++counts[std::string(watched->metaObject()->className()) + (event->type() == QEvent::Paint ? " paint"
                                                                         : event->type() == QEvent::Timer ? " timer"
                                                                                                           : " update")];
        return false;
    }
};

void reportIdleCpu(double seconds) {
    IdleEvents events;
    qApp->installEventFilter(&events);
    const auto before = threadTimes();
    const auto start = Clock::now();
    QEventLoop idle;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &idle, &QEventLoop::quit);
    idle.exec();
    const auto after = threadTimes();
    qApp->removeEventFilter(&events);
    for (const auto& [what, count] : events.counts) std::printf("  idle events: %s x %d\n", what.c_str(), count);
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* bar = qobject_cast<QProgressBar*>(widget))
            std::printf("  progress bar on %s: %d in %d..%d, %s\n",
                        bar->parentWidget() ? bar->parentWidget()->metaObject()->className() : "-", bar->value(),
                        bar->minimum(), bar->maximum(), bar->isVisible() ? "visible" : "hidden");
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK)) * secondsSince(start);
    long total = 0;
    for (const auto& [id, entry] : after) {
        const auto old = before.find(id);
        const long used = entry.second - (old == before.end() ? 0 : old->second.second);
        total += used;
        if (used > 0) std::printf("  thread %s (%s): %.1f %% of a core\n", id.c_str(), entry.first.c_str(), 100.0 * used / ticks);
    }
    std::printf("idle window after the runs: %.1f %% of a core over %.0f s, %zu threads\n", 100.0 * total / ticks,
                seconds, after.size());
}

int shownSets(const CFastTreeCtrl& tree) {
    const QTreeWidgetItem* root = tree.topLevelItem(0);
    return root ? root->childCount() : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int sets = argc > 1 ? std::atoi(argv[1]) : 45000;

    char pattern[] = "/tmp/kavrin-bench-tree-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    writeDatfile(folder / "full.xml", sets);
    writeCollection(folder / "roms", sets);
    fs::create_directories(folder / "backup");

    theApp.programFolder = folder;
    theApp.settingsPath = folder / "settings.xml";
    theApp.loadLibrary = [](std::string*) { return true; };
    if (!theApp.InitInstance()) return 1;
    bool started = false;
    theApp.frame()->onStartUpFinished = [&started] { started = true; };
    while (!started) QApplication::processEvents(QEventLoop::AllEvents, 5);
    auto* page = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    if (!page) return 1;
    page->programFolder = folder;
    page->source_->addEntry((folder / "full.xml").string());
    page->onSourceChanged();
    waitIdle(*page);
    page->romPaths_->setEntries({(folder / "roms").string()}, 0);
    page->backup_->setEntries({(folder / "backup").string()}, 0);

    auto start = Clock::now();
    page->onButtonClicked(ScannerUIDlg::IdNewScan);
    double stall = waitIdle(*page);
    std::printf("sets: %d; scan and first tree: %.2f s (window stalled up to %.2f s), %d sets shown\n", sets,
                secondsSince(start), stall, shownSets(*page->tree_));

    const std::pair<int, const char*> switches[] = {
        {32797, "List > Complete on"},      {32820, "Sort By Name on"},  {32798, "List > Fully Missing off"},
        {32820, "Sort By Name off"},        {32799, "List > Partly Wrong off"}, {32797, "List > Complete off"},
        {32798, "List > Fully Missing on"}, {32799, "List > Partly Wrong on"},
        {32807, "Auto Expand on"},          {32797, "List > Complete on"}, {32820, "Sort By Name on"},
        {32784, "Show Info > Manufacturer on"}, {32827, "List > Roms off"}, {32827, "List > Roms on"},
        {32828, "List > Disks off"},        {32829, "List > Samples off"}, {32829, "List > Samples on"},
        {32828, "List > Disks on"},         {32784, "Show Info > Manufacturer off"}, {32820, "Sort By Name off"},
        {32807, "Auto Expand off"},         {32784, "Show Info > Manufacturer on"}, {32827, "List > Roms off"},
        {32827, "List > Roms on"},          {32784, "Show Info > Manufacturer off"}, {32797, "List > Complete off"},
    };
    double worst = 0;
    double worstStall = 0;
    for (const auto& [command, what] : switches) {
        start = Clock::now();
        // The command runs in one turn of the loop: what it does at once is a stall too.
        page->onCommand(command);
        const double atOnce = secondsSince(start);
        stall = std::max(atOnce, waitIdle(*page));
        const double seconds = secondsSince(start);
        worst = std::max(worst, seconds);
        worstStall = std::max(worstStall, stall);
        std::printf("%-28s %6.3f s (window stalled up to %.3f s), %d sets shown\n", what, seconds, stall,
                    shownSets(*page->tree_));
    }
    std::printf("slowest switch: %.3f s; longest stall: %.3f s\n", worst, worstStall);
    reportIdleCpu(5.0);
    std::fflush(stdout);
    page->running = false;
    theApp.frame()->close();
    theApp.closeFrame();
    fs::remove_all(folder);
    return 0;
}
