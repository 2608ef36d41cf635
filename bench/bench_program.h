#pragma once
// Runs the built console program from a benchmark and takes its wall time
// and peak memory; its own output goes away. Also the peak memory of the
// benchmark's own process, for benchmarks that run the engine in a child.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

struct RunFigures {
    double seconds = 0;
    double cpuSeconds = 0;  // user and system time
    long peakKiB = 0;
    // What it read from storage (not from the page cache), in MiB.
    double storageReadMiB = 0;
    int status = 0;
    bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Peak resident memory of this process so far.
inline long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs `work` in a child process of its own (exit code 0 when it answers
// true) and takes the child's wall time, cpu time and peak memory.
inline RunFigures runInChild(const std::function<bool()>& work) {
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) _exit(work() ? 0 : 1);
    RunFigures figures;
    struct rusage usage {};
    wait4(child, &figures.status, 0, &usage);
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.peakKiB = usage.ru_maxrss;
    figures.storageReadMiB = static_cast<double>(usage.ru_inblock) * 512 / (1 << 20);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    figures.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return figures;
}

// Runs a program (the first argument, a path) with its output sent away.
inline RunFigures runKavrin(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return runInChild([&] {
        if (std::FILE* sink = std::freopen("/dev/null", "w", stdout)) (void)sink;
        execv(argv[0], argv.data());
        _exit(127);
        return false;
    });
}

// Whether two files hold the same bytes (false when either cannot be read).
inline bool sameFileContents(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

// The files of `folder` against those of the same names in `reference`:
// how many there are, and how many of them differ.
struct ComparedFiles {
    std::size_t files = 0;
    std::size_t differing = 0;
};
inline ComparedFiles compareFiles(const std::filesystem::path& folder, const std::filesystem::path& reference) {
    ComparedFiles compared;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        ++compared.files;
        if (!sameFileContents(entry.path(), reference / entry.path().filename())) ++compared.differing;
    }
    return compared;
}

// The plain files below `folder`, counted: what a run left or placed there.
inline std::size_t filesBelow(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) ++count;
    return count;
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

// The programs a side-by-side benchmark runs: the arguments from `first`
// on, else the build's own. Empty (after a message) where one is missing.
inline std::vector<std::filesystem::path> benchedPrograms(int argc, char** argv, int first) {
    std::vector<std::filesystem::path> programs;
    for (int i = first; i < argc; ++i) programs.emplace_back(argv[i]);
    if (programs.empty()) {
        char* own[] = {argv[0], argv[0], nullptr};
        programs.push_back(benchedProgram(1, own));
    }
    for (const auto& program : programs)
        if (program.empty() || !std::filesystem::exists(program)) {
            std::fprintf(stderr, "no kavrin program at %s\n", program.c_str());
            return {};
        }
    return programs;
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
