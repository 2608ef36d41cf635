/*
 * Runs a program with a probe library beside it and turns what the probe wrote into a list of
 * threads that could take a stop signal. The environment of the shell command carries the signal
 * number and the report's path to the probe. The report is read only once the child has ended, and
 * the library is then removed.
 */
#include "support/early_stop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>
#include <system_error>

#include "support/partner_wait.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace kavrin::test {

EarlyStopResult runWithEarlyStop(const fs::path& folder, const fs::path& program, const std::string& args,
                                 int signal, bool ignored) {
    const fs::path library = program.parent_path() / "7z.so";
    fs::copy_file(KAVRIN_EARLY_STOP_PROBE, library, fs::copy_options::overwrite_existing);
    const fs::path report = folder / "early_stop.txt";
    fs::remove(report);
    // Ignored signals stay ignored across exec, so the trap reaches the program; exec also makes
    // the program replace the shell, keeping its process id.
    const std::string command = "cd '" + folder.string() + "' && " + (ignored ? "trap '' INT TERM; " : "") +
                                "KAVRIN_EARLY_STOP=" + std::to_string(signal) + " KAVRIN_EARLY_STOP_REPORT='" +
                                report.string() + "' exec '" + program.string() + "' " + args + " > out.txt 2>&1";
    EarlyStopResult result;
    const pid_t pid = spawnShell(command);
    if (pid < 0) return result;
    if (!waitForChild(pid, result.status, kRunLimit))
        ADD_FAILURE() << "the run did not end " << withinLimit(kRunLimit) << ", so it was killed: " << command;
    std::istringstream lines(readFile(report));
    for (std::string line; std::getline(lines, line);) result.threads.push_back(line);
    fs::remove(library);
    return result;
}

std::vector<std::string> threadsLeavingItOpen(const EarlyStopResult& result) {
    std::vector<std::string> open;
    for (const auto& thread : result.threads)
        if (thread.ends_with(" open") && !thread.starts_with("kavrin-stops ")) open.push_back(thread);
    return open;
}

}  // namespace kavrin::test
