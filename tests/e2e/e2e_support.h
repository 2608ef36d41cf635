#pragma once
// What the tests of the console program share: the program placed in the
// test's folder, a run of it that must succeed, a run stopped by a signal,
// and datfile machines.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "findings/findings_support.h"
#include "support/partner_wait.h"
#include "support/program_run.h"
#include "support/second_writer_plan.h"
#include "support/scoped_environment.h"

extern char** environ;

namespace kavrin::test {

std::string secondWriterPreload();

class ProgramTest : public FindingsTest {
protected:
    void SetUp() override {
        FindingsTest::SetUp();
        program = placeProgram(KAVRIN_PROGRAM, dir.path());
        base = fs::canonical(dir.path()).string();
    }
    // A run in the test's folder with the other program of the door's tests
    // preloaded, acting as `plan` says.
    ProgramResult runWithSecondWriter(const std::string& args, const SecondWriterPlan& plan) {
        const SecondWriterSetting setting(secondWriterPreload(), plan);
        return runProgramIn(dir.path(), program, args);
    }
    // A run in the test's folder that must end with code 0.
    ProgramResult kavrin(const std::string& args) {
        auto r = runProgramIn(dir.path(), program, args);
        EXPECT_EQ(r.code, 0) << args << "\n" << r.out << r.err;
        return r;
    }

    // Starts the program in the background, its output going to `logFile`
    // in the test's folder; once that holds `marker`, sends SIGINT and puts
    // the program's wait status in `status`.
    void stopWhenLogged(const std::string& args, const std::string& logFile, const std::string& marker,
                        int& status) {
        const pid_t pid = spawnShell("cd '" + dir.path().string() + "' && exec '" + program.string() + "' " + args +
                                     " > " + logFile + " 2>&1");
        ASSERT_GT(pid, 0);
        if (!waitUntil([&] { return readFile(dir / logFile).find(marker) != std::string::npos; })) {
            waitForChild(pid, status, std::chrono::seconds(0));
            FAIL() << "the run did not log \"" << marker << "\" " << withinLimit(kPartnerLimit) << "\n"
                   << readFile(dir / logFile);
        }
        kill(pid, SIGINT);
        ASSERT_TRUE(waitForChild(pid, status, kRunLimit))
            << "the run did not end " << withinLimit(kRunLimit) << " of its stop\n" << readFile(dir / logFile);
    }

    fs::path program;
    // The test's folder as the program writes it (links resolved).
    std::string base;
};

// Every file below the folders a run may change ("roms", "add", "backup",
// "in", "out" of the test's folder), with its size.
inline std::set<std::string> runFolderTree(const fs::path& folder) {
    std::set<std::string> out;
    for (auto name : {"roms", "add", "backup", "in", "out"})
        for (const auto& entry : fs::recursive_directory_iterator(folder / name))
            out.insert(fs::relative(entry.path(), folder).string() +
                       (entry.is_regular_file() ? " " + std::to_string(entry.file_size()) : "/"));
    return out;
}

// The LD_PRELOAD value that puts support/second_writer.c into a run of the
// program: after the sanitizer's runtime, which must come first in a preload
// list, where this test program has it loaded.
inline std::string secondWriterPreload() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find('/');
        if (at != std::string::npos && line.find("libasan.so", at) != std::string::npos)
            return line.substr(at) + ":" + KAVRIN_SECOND_WRITER;
    }
    return KAVRIN_SECOND_WRITER;
}

// A fix of the rom path of the test's `folder` while a real second process
// runs `act` (a shell command in that folder) at an exact call: the run is
// held at the first of `calls` on `watched` (the preloaded library waits on
// a FIFO in writer/) until the other process has acted and closed the FIFO
// it waits on. None, with a failure, when the run was never held there or
// the other process failed.
inline std::optional<ProgramResult> fixWhileHeld(const fs::path& folder, const fs::path& program,
                                                 const std::string& act, const std::string& watched,
                                                 const std::string& calls) {
    const std::string base = fs::canonical(folder).string();
    if (::mkfifo((folder / "writer/held").c_str(), 0600) != 0 ||
        ::mkfifo((folder / "writer/release").c_str(), 0600) != 0) {
        ADD_FAILURE() << "no FIFO";
        return std::nullopt;
    }
    // Waits until the run is held, acts, and lets the run go on. The run
    // waits for each end of the FIFOs only so long (support/second_writer.c).
    const pid_t other =
        spawnShell("cd '" + base + "' && cat writer/held > /dev/null && " + act + " && : > writer/release");
    if (other < 0) {
        ADD_FAILURE() << "no second process";
        return std::nullopt;
    }
    ProgramResult result;
    {
        const SecondWriterSetting setting(secondWriterPreload(), {.watched = base + "/" + watched,
                                                                  .calls = calls,
                                                                  .action = "hold",
                                                                  .done = base + "/writer/done",
                                                                  .held = base + "/writer/held",
                                                                  .release = base + "/writer/release"});
        result = runProgramIn(folder, program, "scan -x dat.xml --rp roms --bp backup -n --fix");
    }
    // A run that never reached the moment leaves the other process waiting.
    int status = 0;
    const bool held = fs::exists(folder / "writer/done");
    if (!waitForChild(other, status, held ? kPartnerLimit : std::chrono::seconds(0)) && held) {
        ADD_FAILURE() << "the other process did not end " << withinLimit(kPartnerLimit) << " of the run's\n"
                      << result.out;
        return std::nullopt;
    }
    if (!held) {
        ADD_FAILURE() << "the run was never held\n" << result.out;
        return std::nullopt;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return result;
}

// A folder on another file system than `here` (named by `tag` and this
// process), for the test to make and remove; empty where there is none to
// write to (/dev/shm on the same file system, or read-only).
inline fs::path otherFileSystemThan(const fs::path& here, const std::string& tag) {
    const fs::path shm = "/dev/shm";
    struct stat own {}, there {};
    if (::stat(here.c_str(), &own) != 0 || ::stat(shm.c_str(), &there) != 0 || own.st_dev == there.st_dev ||
        ::access(shm.c_str(), W_OK) != 0)
        return {};
    return shm / (tag + "-" + std::to_string(::getpid()));
}

// Every name below the roots, relative to `base`: a file by its content, a
// link by its text (not followed), a folder by its name.
inline std::set<std::string> namesBelow(const std::vector<fs::path>& roots, const fs::path& base) {
    std::set<std::string> out;
    for (const auto& root : roots) {
        if (!fs::exists(root)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            std::error_code ec;
            auto name = fs::relative(entry.path(), base, ec).string();
            // A link round a loop can't be resolved: it is named as it stands.
            if (ec) name = entry.path().lexically_relative(base).string();
            if (entry.is_symlink())
                out.insert(name + " -> " + fs::read_symlink(entry.path()).string());
            else if (entry.is_regular_file())
                out.insert(name + " " + readFile(entry.path()));
            else
                out.insert(name + "/");
        }
    }
    return out;
}

// The symbolic links below the roots that lead nowhere.
inline std::set<std::string> linksLeadingNowhere(const std::vector<fs::path>& roots) {
    std::set<std::string> out;
    for (const auto& root : roots) {
        if (!fs::exists(root)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_symlink() && !fs::exists(entry.path())) out.insert(entry.path().string());
    }
    return out;
}

// A datfile machine whose description is its name, so that results list
// machines in name order.
inline std::string machineXml(const std::string& name, const std::string& body, const std::string& attributes = "") {
    return "<machine name=\"" + name + "\" " + attributes + "><description>" + name +
           "</description><year>1990</year><manufacturer>Acme</manufacturer>" + body + "</machine>";
}

}  // namespace kavrin::test
