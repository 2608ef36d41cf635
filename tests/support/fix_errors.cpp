/*
 * Holds a run's log against its result: where a fix ran, a logged failure must also be counted,
 * and a counted one logged. Captured records are first turned into "level: text" lines, so that
 * runs of the engine and of the console program pass through one check, chosen by exit code. The
 * fix actions alone are checked on the records themselves, without looking for start and end
 * lines.
 */
#include "support/fix_errors.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavrin::test {

std::vector<std::string> levelLines(const std::vector<CapturedRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& r : records) {
        const auto level = spdlog::level::to_string_view(r.level);
        lines.push_back(std::string(level.data(), level.size()) + ": " + r.text);
    }
    return lines;
}

// The start line must match whole, the end line only by its beginning. Errors outside the two are
// dropped, and a second start collects again.
std::vector<std::string> fixErrorLines(const std::vector<std::string>& lines) {
    std::vector<std::string> errors;
    bool fixing = false;
    for (const auto& line : lines) {
        if (line == "info: fix process start") fixing = true;
        else if (line.starts_with("info: fix process end")) fixing = false;
        else if (fixing && line.starts_with("error: ")) errors.push_back(line);
    }
    return errors;
}

namespace {

bool fixed(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        if (line == "info: fix process start") return true;
    return false;
}

}  // namespace

void expectFixErrorsCounted(const std::vector<std::string>& lines, int code) {
    if (!fixed(lines)) return;
    const auto errors = fixErrorLines(lines);
    if (code == 0) {
        EXPECT_EQ(errors, std::vector<std::string>{}) << "a fix that ended with code 0 logged these errors";
    }
    if (code == 7) {
        // A change may fail before the fix proper: a leftover of a killed
        // run that its walk could not remove.
        const bool told = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            // The closing count, such as "error: 3 of the fix's changes failed", is left out: it
            // would meet the check with no line about the failure itself.
            return line.starts_with("error: ") && line.find(" of the fix's changes failed") == std::string::npos;
        });
        EXPECT_TRUE(told) << "a fix counted failed changes without an error line";
    }
}

void expectFixErrorsCounted(const std::vector<CapturedRecord>& records, RunOutcome outcome) {
    // -1 meets neither check, so another outcome passes whatever was logged.
    const int code = outcome == RunOutcome::Ran ? 0 : outcome == RunOutcome::ChangesFailed ? 7 : -1;
    expectFixErrorsCounted(levelLines(records), code);
}

void expectFixActionErrorsCounted(const std::vector<CapturedRecord>& records, std::size_t failedChanges) {
    std::vector<std::string> errors;
    for (const auto& r : records)
        if (r.level == spdlog::level::err) errors.push_back(r.text);
    // Only presence is compared: 3 failed changes pass with one error record.
    if (failedChanges == 0)
        EXPECT_EQ(errors, std::vector<std::string>{}) << "the fix logged these errors and counted no failed change";
    else
        EXPECT_FALSE(errors.empty()) << "the fix counted " << failedChanges << " failed changes without an error line";
}

}  // namespace kavrin::test
