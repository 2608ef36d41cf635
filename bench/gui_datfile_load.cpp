// The datfile load of the GUI's Scanner and Rebuilder pages next to the
// console program's, on the same file (by default the full MAME -listxml):
// each in a child process of its own, first one after the other, then both
// at once, as when a user runs both programs side by side. Wall and CPU
// seconds and peak memory of each, and the GUI's time over the console's.
//
//   bench_gui_datfile_load [listxml file] [rounds=3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/listxml_source.h"
#include "foundation/run/progress.h"
#include "gui/source/datfile_load.h"
#include "model/datfile.h"
#include "model/datfile_open.h"

namespace {

namespace fs = std::filesystem;

struct Figures {
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0;
    bool ok = true;
};

double secondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Starts every work in a child at once and waits for all of them.
std::vector<Figures> measureTogether(const std::vector<std::function<bool()>>& works) {
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (const auto& work : works) {
        const pid_t child = fork();
        if (child == 0) _exit(work() ? 0 : 1);  // the child's memory is not worth freeing
        children.push_back(child);
    }
    std::vector<Figures> figures(works.size());
    for (std::size_t done = 0; done < children.size(); ++done) {
        int status = 0;
        rusage usage{};
        const pid_t child = wait4(-1, &status, 0, &usage);
        const auto at = std::find(children.begin(), children.end(), child) - children.begin();
        if (at >= static_cast<long>(children.size())) continue;
        Figures& f = figures[static_cast<std::size_t>(at)];
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        f.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
        f.peakKiB = usage.ru_maxrss;
        f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return figures;
}

void keepBest(Figures& best, const Figures& f, int round) {
    if (round == 0) {
        best = f;
        return;
    }
    best.ok = best.ok && f.ok;
    best.seconds = std::min(best.seconds, f.seconds);
    best.cpuSeconds = std::min(best.cpuSeconds, f.cpuSeconds);
    best.peakKiB = std::min(best.peakKiB, f.peakKiB);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path file = kavrin::bench::listXmlSource(argc, argv, "gui_datfile_load");
    if (file.empty()) return 1;
    const bool generated = argc < 2;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::printf("file: %s (%.1f MB), best of %d rounds\n", file.c_str(),
                static_cast<double>(fs::file_size(file)) / 1e6, rounds);

    // A Scanner page's load of its source, as its worker does it.
    auto gui = [&] {
        auto logger = kavrin::makeNullLogger();
        const kavrin::DatfileLoadContext context{fs::current_path(), std::make_shared<kavrin::CancelFlag>(),
                                                 std::chrono::minutes(15), logger, nullptr};
        kavrin::DatfileCache cache;
        std::string source = fs::absolute(file).string();
        bool changed = false;
        return kavrin::loadDatfileSource(cache, context, source, changed, 1, std::make_shared<kavrin::ProgressNIL>()) &&
               cache.datFile && !cache.datFile->machineMap().empty();
    };
    // The console program's load with its default threads ("auto").
    auto console = [&] {
        auto logger = kavrin::makeNullLogger();
        kavrin::DocumentPtr document;
        std::vector<kavrin::DocumentPtr> parts;
        std::string reason;
        if (!kavrin::loadLeanDatFile(document, parts, file, std::max(1u, std::thread::hardware_concurrency()),
                                     reason))
            return false;
        auto datFile = kavrin::makeDatFile(std::move(document), {}, std::move(parts));
        datFile->load(true, logger);
        return !datFile->machineMap().empty();
    };

    Figures guiAlone, consoleAlone, guiTogether, consoleTogether;
    for (int round = 0; round < rounds; ++round) {
        keepBest(guiAlone, measureTogether({gui})[0], round);
        keepBest(consoleAlone, measureTogether({console})[0], round);
        // Either started first.
        auto both = round % 2 ? measureTogether({gui, console}) : measureTogether({console, gui});
        if (round % 2 == 0) std::swap(both[0], both[1]);
        keepBest(guiTogether, both[0], round);
        keepBest(consoleTogether, both[1], round);
    }
    std::error_code ec;
    if (generated) fs::remove(file, ec);
    if (!guiAlone.ok || !consoleAlone.ok || !guiTogether.ok || !consoleTogether.ok) {
        std::printf("measurement failed\n");
        return 1;
    }
    auto line = [](const char* what, const Figures& f) {
        std::printf("%-30s wall %7.3f s  cpu %7.3f s  peak %7.1f MB\n", what, f.seconds, f.cpuSeconds,
                    static_cast<double>(f.peakKiB) / 1024.0);
    };
    line("GUI page load, alone", guiAlone);
    line("console load, alone", consoleAlone);
    line("GUI page load, both at once", guiTogether);
    line("console load, both at once", consoleTogether);
    std::printf("GUI over console: alone wall %.2fx cpu %.2fx; at once wall %.2fx cpu %.2fx\n",
                guiAlone.seconds / consoleAlone.seconds, guiAlone.cpuSeconds / consoleAlone.cpuSeconds,
                guiTogether.seconds / consoleTogether.seconds, guiTogether.cpuSeconds / consoleTogether.cpuSeconds);
    return 0;
}
