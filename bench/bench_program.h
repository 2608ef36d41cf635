#pragma once
// Runs the built console program from a benchmark and takes its wall time
// and peak memory; its own output goes away.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

struct RunFigures {
    double seconds = 0;
    long peakKiB = 0;
    int status = 0;
    bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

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
    return figures;
}
