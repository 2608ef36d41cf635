#pragma once
// Runs the built console program from a benchmark and takes its wall time
// and peak memory; its own output goes away. Also the peak memory of the
// benchmark's own process, for benchmarks that run the engine in a child.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

struct RunFigures {
    double seconds = 0;
    double cpuSeconds = 0;  // user and system time
    long peakKiB = 0;
    int status = 0;
    bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Peak resident memory of this process so far.
inline long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline RunFigures runKavrin(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        if (std::FILE* sink = std::freopen("/dev/null", "w", stdout)) (void)sink;
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunFigures figures;
    struct rusage usage {};
    wait4(child, &figures.status, 0, &usage);
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.peakKiB = usage.ru_maxrss;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    figures.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return figures;
}

// The program the benchmark runs: the second argument, else the build's own.
// Empty (after a message) when there is none.
inline std::filesystem::path benchedProgram(int argc, char** argv) {
    namespace fs = std::filesystem;
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path installed = argc > 2 ? fs::path(argv[2]) : self.parent_path().parent_path() / "bin" / "kavrin";
    if (fs::exists(installed)) return installed;
    std::fprintf(stderr, "no kavrin program at %s\n", installed.c_str());
    return {};
}

// The program keeps its settings and results beside itself: a private copy
// in root/bin keeps the benchmark away from the build's own files.
inline std::filesystem::path placeBenchedProgram(const std::filesystem::path& installed,
                                                 const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "bin");
    auto kavrin = root / "bin" / "kavrin";
    std::error_code ec;
    fs::create_hard_link(installed, kavrin, ec);
    if (ec) fs::copy_file(installed, kavrin);
    return kavrin;
}
