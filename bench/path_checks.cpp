// Times the checks a run makes of its folders before it starts: a scan given
// many rom paths (and an add path and a sample path), and a recursive rebuild
// given many inputs, on a machine with many mounts, as a container host has.
//
//   bench_path_checks [paths=128] [mounts=1000] [rounds=3]
//
// The mounts are made in a mount namespace of the benchmark's own (as root,
// where one can be made): half of them file systems of their own, half bind
// mounts of a folder beside the rom paths, so that both kinds of line are in
// the table that the checks read. Without one the machine's own mounts are
// there, and their number is printed.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/common/logging.h"
#include "foundation/settings/settings.h"
#include "rebuilder/rebuilder.h"
#include "scanner/scanner.h"

namespace fs = std::filesystem;
using namespace kavrin;

namespace {

int mountCount() {
    std::ifstream in("/proc/self/mountinfo");
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// Made in a namespace of the process's own, which ends with it.
bool makeMounts(const fs::path& root, int count) {
    if (count <= 0) return true;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    fs::create_directories(root / "shared");
    for (int i = 0; i < count; ++i) {
        const fs::path point = root / "mounts" / fmt::format("m{:05d}", i);
        fs::create_directories(point);
        const int made = i % 2 == 0 ? ::mount("bench", point.c_str(), "tmpfs", 0, "size=64k")
                                    : ::mount((root / "shared").c_str(), point.c_str(), nullptr, MS_BIND, nullptr);
        if (made != 0) return false;
    }
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int paths = argc > 1 ? std::atoi(argv[1]) : 128;
    const int mounts = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    const fs::path root = fs::temp_directory_path() / fmt::format("kavrin-bench-paths-{}", ::getpid());
    fs::create_directories(root / "backup");
    fs::create_directories(root / "add");
    fs::create_directories(root / "samples");
    fs::create_directories(root / "out");
    fs::create_directories(root / "tmp");
    std::vector<std::string> romPaths;
    for (int i = 0; i < paths; ++i) {
        const fs::path folder = root / "collection" / fmt::format("shelf{:02d}", i % 16) / fmt::format("roms{:04d}", i);
        fs::create_directories(folder);
        romPaths.push_back(folder.string());
    }
    const bool mounted = makeMounts(root, mounts);
    const char* where = mounts <= 0 ? "the machine's"
                        : mounted   ? "in a namespace of its own"
                                    : "the machine's: no mount namespace could be made";
    std::printf("%d rom paths, %d mounts in the table (%s)\n", paths, mountCount(), where);

    auto settings = std::make_shared<Settings>();
    settings->load(root / "no-settings.xml");
    settings->setValue("TempFolder", (root / "tmp").string(), false, "");
    const auto logger = makeNullLogger();

    double scanBest = 1e9;
    double rebuildBest = 1e9;
    bool accepted = true;
    for (int round = 0; round < rounds; ++round) {
        Scanner scanner(nullptr, settings);
        scanner.setLogger(logger);
        auto start = std::chrono::steady_clock::now();
        accepted &= scanner.setPaths(romPaths, {(root / "samples").string()}, (root / "backup").string(),
                                     {(root / "add").string()}, root);
        scanBest = std::min(scanBest, secondsSince(start));

        Rebuilder rebuilder(nullptr, settings);
        rebuilder.setLogger(logger);
        rebuilder.recursive = true;
        start = std::chrono::steady_clock::now();
        accepted &= rebuilder.setPaths(romPaths, (root / "out").string(), (root / "backup").string(), root);
        rebuildBest = std::min(rebuildBest, secondsSince(start));
    }
    std::printf("scan's path checks:              %10.4f s (best of %d)\n", scanBest, rounds);
    std::printf("recursive rebuild's path checks: %10.4f s (best of %d)\n", rebuildBest, rounds);
    if (!accepted) std::printf("warning: a check refused the paths\n");

    if (mounted && mounts > 0) {
        for (int i = 0; i < mounts; ++i)
            ::umount2((root / "mounts" / fmt::format("m{:05d}", i)).c_str(), MNT_DETACH);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return accepted ? 0 : 1;
}
