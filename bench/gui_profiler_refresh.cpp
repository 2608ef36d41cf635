// Cost of a Profiler refresh over a library of many small datfiles: the first
// refresh reads every header, the next ones take unchanged files from the
// cache "profiles.xml" and read only what changed.
//
//   bench_gui_profiler_refresh [folders [datfiles per folder]]   (default 50 x 100)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QApplication>
#include <QElapsedTimer>

#include "foundation/settings/settings.h"
#include "gui/profiler/profiler_page.h"
#include "gui/shell/app.h"

namespace fs = std::filesystem;
using namespace kavrin;

namespace {

using Clock = std::chrono::steady_clock;

// A datfile of a few kilobytes: a header and some machines.
std::string datfileText(int folder, int file) {
    std::string text = "<?xml version=\"1.0\"?>\n<datafile>\n<header><name>set " + std::to_string(folder) + "-" +
                       std::to_string(file) + "</name><description>Set " + std::to_string(file) +
                       "</description><version>1." + std::to_string(file) + "</version></header>\n";
    // The 40 machines are the same in every file and take about 160 bytes each, so some 6 KB
    // follow a header of a few lines.
    for (int machine = 0; machine < 40; ++machine)
        text += "<machine name=\"m" + std::to_string(machine) + "\"><description>Machine</description><rom name=\"a.bin\" "
                "size=\"1024\" crc=\"01234567\" sha1=\"0123456789abcdef0123456789abcdef01234567\"/></machine>\n";
    return text + "</datafile>\n";
}

// The sign of the end is a log row whose third column ends in "folders", and it counts only once
// `running` is false. A matching row seen too early just gives false, and the caller asks again
// after its next turn of the event loop.
bool refreshEnded(const ProfilerUIDlg& page) {
    for (int i = 0; i < page.log_->topLevelItemCount(); ++i)
        if (page.log_->topLevelItem(i)->text(2).endsWith(QStringLiteral("folders")) && !page.running.load()) return true;
    return false;
}

// One page on its own with its first refresh; answers the refresh's seconds.
double timedRefresh(const fs::path& programFolder, int& headersRead) {
    // Started before the page exists, so building the page and its window is part of the figure.
    auto start = Clock::now();
    ProfilerUIDlg page(programFolder);
    page.createWindow();
    while (!refreshEnded(page)) QApplication::processEvents(QEventLoop::AllEvents, 5);
    // Taken before `saveState`, which therefore stays out of the measured time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    headersRead = page.headersRead.load();
    page.saveState();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, whose constructor picks the platform plugin. A value already
    // set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    globalSettings = std::make_shared<Settings>();
    const int folders = argc > 1 ? std::atoi(argv[1]) : 50;
    const int perFolder = argc > 2 ? std::atoi(argv[2]) : 100;

    // A writable array, because mkdtemp replaces the six X's in place; the path is taken from it
    // afterwards.
    char pattern[] = "/tmp/kavrin-bench-profiler-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path programFolder = pattern;
    std::uintmax_t bytes = 0;
    for (int folder = 0; folder < folders; ++folder) {
        const fs::path dir = programFolder / "datfiles" / ("folder " + std::to_string(folder));
        fs::create_directories(dir);
        for (int file = 0; file < perFolder; ++file) {
            const std::string text = datfileText(folder, file);
            // The temporary stream closes at the end of the statement, so each file is complete
            // before a page looks at it. Folder 3, file 7 becomes "datfiles/folder 3/set 7.dat"
            // with the header name "set 3-7".
            std::ofstream(dir / ("set " + std::to_string(file) + ".dat"), std::ios::binary) << text;
            bytes += text.size();
        }
    }
    std::printf("library: %d folders, %d datfiles, %.1f MiB\n", folders, folders * perFolder,
                static_cast<double>(bytes) / (1024.0 * 1024.0));

    int headers = 0;
    double seconds = timedRefresh(programFolder, headers);
    std::printf("first refresh (no cache):  %7.3f s, %d headers read\n", seconds, headers);
    // A new page on the same folder, with no datfile touched since the last run.
    seconds = timedRefresh(programFolder, headers);
    std::printf("unchanged library (cache): %7.3f s, %d headers read\n", seconds, headers);
    // A tenth of the datfiles written anew (a new size).
    for (int folder = 0; folder < folders; folder += 10)
        for (int file = 0; file < perFolder; ++file)
            std::ofstream(programFolder / "datfiles" / ("folder " + std::to_string(folder)) /
                              ("set " + std::to_string(file) + ".dat"),
                          std::ios::app)
                << "<!-- changed -->\n";
    // The loop above took folders 0, 10, 20 and so on: 5 of the default 50, hence 500 of 5000
    // datfiles, each 17 bytes longer. With fewer than ten folders, folder 0 alone changes, which
    // is more than a tenth.
    seconds = timedRefresh(programFolder, headers);
    std::printf("a tenth changed:           %7.3f s, %d headers read\n", seconds, headers);

    // With an error code, a failed removal doesn't throw and the run still ends with 0.
    std::error_code ec;
    fs::remove_all(programFolder, ec);
    return 0;
}
