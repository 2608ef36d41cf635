// Time and memory of preparing a scan of the full MAME -listxml in each merge
// mode: selecting every machine (through a filter, so that the dependency
// completion runs), building the views, the hash maps and the destinations.
// Each mode runs in a child process of its own so that its peak memory stands
// alone; the datfile is loaded once before the children are forked.
//
//   bench_viewbuilder [listxml file]     (default: runs /usr/games/mame -listxml)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/listxml_source.h"
#include "foundation/settings/settings.h"
#include "model/datfile_open.h"
#include "model/view_builder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds plain numbers only, because the child sends the struct to the parent as raw bytes through
// a pipe. A member that owns memory, such as a string, would arrive as a pointer into the child's
// address space.
struct Figures {
    double select = 0, views = 0, maps = 0, destinations = 0;
    long baseKiB = 0, peakKiB = 0;
    std::size_t selected = 0, total = 0, roms = 0;
};

// Reads the number behind the first line of the process status that begins with key. strtol skips
// the blanks and stops at the unit, so "VmRSS:   2048 kB" gives 2048. The key must carry its
// colon, or the conversion would meet it and give 0. Returns -1 when no line matches.
long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
    return -1;
}

// Moves start on to now, so calls in a row time adjoining phases: with start at 0 s, calls at 2 s
// and 5 s return 2 and 3.
double since(Clock::time_point& start) {
    auto now = Clock::now();
    double seconds = std::chrono::duration<double>(now - start).count();
    start = now;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    auto file = kavrin::bench::listXmlSource(argc, argv, "viewbuilder");
    if (file.empty()) return 1;
    auto logger = kavrin::makeNullLogger();
    auto loadStart = Clock::now();
    auto datFile = kavrin::openDatFile(file, {}, logger);
    if (!datFile) {
        std::fprintf(stderr, "can't parse %s\n", file.string().c_str());
        return 1;
    }
    datFile->load(true, logger);
    std::printf("datfile %s: %zu machines, loaded in %.2f s, resident %ld MiB\n", file.string().c_str(),
                datFile->machineMap().size(), since(loadStart), statusKiB("VmRSS:") / 1024);
    auto settings = kavrin::makeSettings();
    settings->load("/nonexistent/settings.xml");

    std::printf("%-11s %9s %9s %9s %9s %9s %9s %9s %8s %10s\n", "mode", "selected", "views", "select s", "views s",
                "maps s", "dest s", "total s", "roms", "+peak MiB");
    // The mode is both the builder's argument and the index into names below, so the two orders
    // must agree. The parent waits for each child before it forks the next, so the modes don't
    // compete.
    for (int mode = 0; mode < 4; ++mode) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            Figures f;
            // Taken before any work, so it covers the datfile inherited from the parent; the last
            // column prints only the growth above it.
            f.baseKiB = statusKiB("VmRSS:");
            kavrin::ViewBuilder builder(datFile, logger, settings, std::make_shared<kavrin::CancelHandlerNIL>(), mode,
                                        "#MANUFACTURER#/#YEAR#", "scanner");
            auto start = Clock::now();
            auto selected = builder.selectMachines(".*", {}, true);
            f.select = since(start);
            auto built = builder.buildViews(selected, true);
            f.views = since(start);
            builder.buildHashMaps();
            f.maps = since(start);
            builder.buildDestinationPatterns("");
            f.destinations = since(start);
            f.selected = built.selectedCount;
            f.total = built.totalCount;
            for (auto& [crc, refs] : builder.romsByCrc) f.roms += refs.size();
            // The high-water mark, read after the last phase, so memory that a phase has already
            // given back still counts.
            f.peakKiB = statusKiB("VmHWM:");
            bool ok = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
            // _exit leaves the stdio buffers copied by fork unflushed; a normal exit could print
            // the parent's pending lines a second time.
            _exit(ok ? 0 : 1);
        }
        // With its own write end still open, the parent would wait in read for ever if a child
        // died without writing; closed, read returns 0 and the mode is told as failed.
        close(fds[1]);
        Figures f;
        bool ok = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        static const char* names[] = {"split", "full", "standalone", "nonmerged"};
        if (!ok) {
            std::printf("%-11s failed\n", names[mode]);
            continue;
        }
        std::printf("%-11s %9zu %9zu %9.2f %9.2f %9.2f %9.2f %9.2f %8zu %10ld\n", names[mode], f.selected, f.total,
                    f.select, f.views, f.maps, f.destinations, f.select + f.views + f.maps + f.destinations, f.roms,
                    (f.peakKiB - f.baseKiB) / 1024);
    }
    return 0;
}
