#pragma once
// Runs of the engine with one file-system call failing. The tests run with a
// library preloaded (see tests/support/fault_shim.c) that counts the calls
// made below the test's folder and makes the chosen one fail; without it
// they fail (ctest preloads it).
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_sink.h"
#include "support/content_inventory.h"

namespace kavrin::test {

class FaultLibrary {
public:
    bool loaded() const { return arm_ && disarm_ && call_; }
    // Counts the calls below folder from now on; the call numbered `at`
    // (from 1; 0 for none) fails with `error`.
    void arm(const std::filesystem::path& folder, long at, int error) const { arm_(folder.c_str(), at, error); }
    // Stops counting; the number of calls counted.
    long disarm() const { return disarm_(); }
    // "call path" of a counted call of the last armed run.
    std::string call(long number) const { return call_(number); }

private:
    using Arm = void (*)(const char*, long, int);
    using Disarm = long (*)();
    using Call = const char* (*)(long);
    Arm arm_ = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "kavrinFaultArm"));
    Disarm disarm_ = reinterpret_cast<Disarm>(dlsym(RTLD_DEFAULT, "kavrinFaultDisarm"));
    Call call_ = reinterpret_cast<Call>(dlsym(RTLD_DEFAULT, "kavrinFaultCall"));
};

// What one operation over fresh folders does with each of its file-system
// calls failing in turn.
struct FaultTrial {
    std::filesystem::path folder;                 // calls below it are counted
    std::vector<std::filesystem::path> roots;     // no content of them may be lost
    std::function<void()> make;                   // fresh folders and a fresh operation
    std::function<void()> run;                    // the operation itself
    std::function<std::string()> outcome;         // what the run left, to compare with the run without a failure
    std::function<void()> check;                  // what every run must leave (a result, a last line)
    // Calls the run without a failure must make, so that their failures are
    // tried: a call name ("write") and a part of its path ("scans/").
    std::vector<std::pair<std::string, std::string>> expectedCalls;
    // Only the failures of calls n with n % shares == share are tried (the
    // run without a failure always is): the trials of a long run spread over
    // several tests, which ctest runs side by side.
    long share = 0;
    long shares = 1;
};

// The run without a failure counts the calls; then call n fails (EIO, ENOSPC
// or EACCES in turn) for every n. Each run must end normally, lose no
// content and pass `check`; a run whose outcome differs from the run
// without a failure must have logged an error. KAVRIN_FAULT_ONLY=n tries
// call n alone and prints the calls, the outcomes and that run's log.
// True when the run ended at its folder locks ("can't lock …"), before it
// changed or wrote anything.
inline bool refusedAtItsLocks(const std::vector<std::string>& errors) {
    return std::any_of(errors.begin(), errors.end(), [](const std::string& line) { return line.starts_with("can't lock "); });
}

inline void failEachCall(const FaultTrial& trial, CaptureSink& sink) {
    const FaultLibrary faults;
    if (!faults.loaded()) FAIL() << "the fault library is not preloaded (ctest preloads it)";
    const int errors[] = {EIO, ENOSPC, EACCES};
    long count = 0;
    std::string expected;
    std::vector<std::string> calls;
    const char* only = std::getenv("KAVRIN_FAULT_ONLY");
    for (long n = 0; n == 0 || n <= count; ++n) {
        if (only && n > 0 && n != std::atol(only)) continue;
        if (!only && n > 0 && n % trial.shares != trial.share) continue;
        // A folder below the given ones that may not be entered is passed
        // over by design; there another error stands in for EACCES.
        const bool folderOpen = n > 0 && calls[n - 1].starts_with("openat ");
        const int error = folderOpen && errors[n % 3] == EACCES ? EIO : errors[n % 3];
        SCOPED_TRACE(n == 0 ? std::string("no failure")
                            : "call " + std::to_string(n) + " (" + calls[n - 1] + ") fails with " +
                                  std::strerror(error));
        trial.make();
        const ContentInventory before(trial.roots);
        sink.clear();
        faults.arm(trial.folder, n, error);
        EXPECT_NO_THROW(trial.run());
        const long counted = faults.disarm();
        if (n == 0) {
            count = counted;
            for (long i = 1; i <= count; ++i) calls.push_back(faults.call(i));
            expected = trial.outcome();
            ASSERT_GT(count, 0);
            for (const auto& [name, part] : trial.expectedCalls)
                EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&name = name, &part = part](const std::string& call) {
                    return call.starts_with(name + " ") && call.find(part) != std::string::npos;
                })) << "no " << name << " call on " << part << " reaches the fault library";
        }
        EXPECT_EQ(before.missingFrom(ContentInventory(trial.roots)), std::vector<std::string>{});
        trial.check();
        if (only && n > 0) for (const auto& r : sink.records()) std::cerr << r.level << " " << r.text << "\n";
        if (only) std::cerr << "OUTCOME " << n << "\n" << trial.outcome() << "\n";
        if (only && n == 0) for (long i = 1; i <= count; ++i) std::cerr << i << " " << calls[i - 1] << "\n";
        if (n > 0 && trial.outcome() != expected) {
            EXPECT_FALSE(sink.texts(spdlog::level::err).empty()) << "a failure that changed the outcome was not said";
        }
        // A few failing calls tell enough; the rest would repeat them.
        if (testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() >= 12) return;
    }
}

}  // namespace kavrin::test
