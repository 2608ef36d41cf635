// Load time and peak memory of the full MAME -listxml: pugixml's bare parse
// next to the whole load (parse, repairs, links, and every split view of every
// machine with its member lists), the engine path of a console scan (parse
// in parts side by side, unread elements dropped, load, views, hash maps,
// destinations) and the
// console program's scan over an empty rom folder. Each measurement runs in a child process of its own, its figures
// taken by wait4, so that the peak memory of one does not hide the other.
//
//   bench_model_load [listxml file] [path of kavrin] [rounds=3]
//       (default: runs /usr/games/mame -listxml, and the build's own kavrin)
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

#include <pugixml.hpp>

#include "bench/listxml_source.h"
#include "bench_program.h"
#include "foundation/settings/settings.h"
#include "foundation/settings/xml_file.h"
#include "model/datfile_open.h"
#include "model/view_builder.h"
#include "model/views.h"

namespace {

namespace fs = std::filesystem;

// What a child counted, sent back through a pipe.
struct Counts {
    std::size_t machines = 0;
    std::size_t members = 0;
};

struct Figures {
    double seconds = 0;
    double cpuSeconds = 0;  // user and system time: less bent by other load on the machine
    long peakKiB = 0;
    Counts counts;
    bool ok = false;
};

double secondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

Figures figuresOf(const rusage& usage, std::chrono::steady_clock::time_point start, int status) {
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    f.peakKiB = usage.ru_maxrss;
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

// Runs work in a child; the child reports its counts through a pipe.
Figures measure(const std::function<void(Counts&)>& work) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Counts counts;
        work(counts);
        bool ok = write(fds[1], &counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
        _exit(ok ? 0 : 1);  // the child's memory is not worth freeing
    }
    close(fds[1]);
    Counts counts;
    bool ok = read(fds[0], &counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Figures f = figuresOf(usage, start, status);
    f.counts = counts;
    f.ok = f.ok && ok;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    auto file = kavrin::bench::listXmlSource(argc, argv, "model_load");
    if (file.empty()) return 1;
    const bool generated = argc < 2;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    std::printf("file: %s (%.1f MB), best of %d rounds\n", file.c_str(),
                static_cast<double>(fs::file_size(file)) / 1e6, rounds);

    auto bareParse = [&](Counts& c) {
        pugi::xml_document document;
        if (!document.load_file(file.c_str())) std::_Exit(2);
        for (auto machine : document.document_element().children()) (void)machine, ++c.machines;
    };
    auto wholeLoad = [&](Counts& c) {
        auto logger = kavrin::makeNullLogger();
        auto datFile = kavrin::openDatFile(file, {}, logger);
        if (!datFile) std::_Exit(2);
        datFile->load(true, logger);
        std::size_t total = 0, selected = 0;
        auto maps = kavrin::buildSplitViews(datFile, {}, total, selected, logger);
        for (const auto& [name, view] : maps.views)
            c.members += view->getRoms().size() + view->getDisks().size() + view->getSamples().size();
        c.machines = total;
    };
    // What a console scan prepares before it looks at the first file.
    auto enginePath = [&](Counts& c) {
        auto logger = kavrin::makeNullLogger();
        kavrin::DocumentPtr document;
        std::vector<kavrin::DocumentPtr> parts;
        std::string reason;
        if (!kavrin::loadLeanDatFile(document, parts, file, std::thread::hardware_concurrency(), reason))
            std::_Exit(2);
        auto datFile = kavrin::makeDatFile(std::move(document), {}, std::move(parts));
        datFile->load(true, logger);
        auto settings = kavrin::makeSettings();
        kavrin::ViewBuilder builder(datFile, logger, settings, std::make_shared<kavrin::CancelHandlerNIL>(), 0, "",
                                    "scanner");
        auto built = builder.buildViews({}, true);
        builder.buildHashMaps();
        builder.buildDestinationPatterns("");
        c.machines = built.totalCount;
        for (const auto& [crc, refs] : builder.romsByCrc) c.members += refs.size();
    };
    fs::path installed = benchedProgram(argc, argv);
    fs::path root = fs::temp_directory_path() / ("kavrin-bench-model-load-" + std::to_string(getpid()));
    auto consoleScan = [&] {
        Figures f;
        if (installed.empty()) return f;
        // A fresh folder each time: a result left by an earlier run would
        // make the scan a fastscan.
        fs::remove_all(root);
        fs::create_directories(root / "roms");
        fs::create_directories(root / "backup");
        auto kavrin = placeBenchedProgram(installed, root);
        auto run = runKavrin({kavrin.string(), "scan", "-x", fs::absolute(file).string(), "--rp",
                              (root / "roms").string(), "--bp", (root / "backup").string()});
        f.seconds = run.seconds;
        f.cpuSeconds = run.cpuSeconds;
        f.peakKiB = run.peakKiB;
        f.ok = run.succeeded();
        return f;
    };

    // Rounds over all four, each figure the best of its rounds: other load
    // on the machine only ever adds time.
    Figures bare, whole, engine, console;
    auto keepBest = [](Figures& best, const Figures& f, int round) {
        if (round == 0 || !best.ok) {
            best = f;
            return;
        }
        best.ok = best.ok && f.ok;
        best.seconds = std::min(best.seconds, f.seconds);
        best.cpuSeconds = std::min(best.cpuSeconds, f.cpuSeconds);
        best.peakKiB = std::min(best.peakKiB, f.peakKiB);
    };
    for (int round = 0; round < rounds; ++round) {
        keepBest(bare, measure(bareParse), round);
        keepBest(whole, measure(wholeLoad), round);
        keepBest(engine, measure(enginePath), round);
        keepBest(console, consoleScan(), round);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    if (generated) fs::remove(file, ec);
    if (!bare.ok || !whole.ok || !engine.ok) {
        std::printf("measurement failed\n");
        return 1;
    }

    auto line = [&](const char* what, const Figures& f) {
        std::printf("%-34s wall %7.3f s  cpu %7.3f s  peak %7.1f MB   ratio to the parse: wall %.2fx  cpu %.2fx  "
                    "memory %.2fx\n",
                    what, f.seconds, f.cpuSeconds, static_cast<double>(f.peakKiB) / 1024.0, f.seconds / bare.seconds,
                    f.cpuSeconds / bare.cpuSeconds,
                    static_cast<double>(f.peakKiB) / static_cast<double>(bare.peakKiB));
    };
    line("pugixml bare parse", bare);
    line("load + repairs + split views", whole);
    line("scan engine: load, views, maps", engine);
    if (console.ok)
        line("kavrin scan, empty rom path", console);
    else
        std::printf("kavrin scan, empty rom path: %s\n", installed.empty() ? "no program" : "failed");
    std::printf("%zu machine elements; %zu machines, %zu members of their split sets, %zu roms in the maps\n",
                bare.counts.machines, whole.counts.machines, whole.counts.members, engine.counts.members);
    return 0;
}
