#pragma once
// A stop signal sent to a program while it starts, at the moment it loads
// its 7-Zip library (support/early_stop_probe.c stands in for that library).
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kavrin::test {

// Each stop signal, as the program inherited it and inherited ignored.
struct EarlyStopCase {
    const char* name;
    int signal;
    bool ignored;
};
inline constexpr EarlyStopCase EarlyStopCases[] = {
    {"SIGINT", SIGINT, false},
    {"SIGINT, started with it ignored", SIGINT, true},
    {"SIGTERM", SIGTERM, false},
    {"SIGTERM, started with it ignored", SIGTERM, true},
};

struct EarlyStopResult {
    int status = -1;  // as waitpid gives it
    // "name blocked" or "name open" for each thread of the program at that moment.
    std::vector<std::string> threads;
};

// Runs `program` with `args` (shell words) in `folder`, with the probe placed
// beside the program as its "7z.so" and `signal` sent while the program loads
// it; where `ignored`, the program is started with SIGINT and SIGTERM
// ignored, as a script's background job is. Output goes to out.txt there.
EarlyStopResult runWithEarlyStop(const std::filesystem::path& folder, const std::filesystem::path& program,
                                 const std::string& args, int signal, bool ignored);

// The threads of the result that leave the signal open, the watcher that
// takes the stop signals ("kavrin-stops") excepted.
std::vector<std::string> threadsLeavingItOpen(const EarlyStopResult& result);

}  // namespace kavrin::test
