/*
 * Draws a console progress bar that advances by whole percent. init prepares the 101 possible
 * lines and the size of one step, so it comes first; step then adds that size under the mutex and
 * prints a line only when the rounded percentage changes. Quiet output still counts the steps but
 * prints nothing. Texts are held back by time instead, against the clock started in the
 * constructor.
 */
#include "cli/progress_cli.h"

#include <unistd.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "cli/console_sink.h"
#include "foundation/common/strings.h"

namespace kavrin {

namespace {
constexpr int BarWidth = 50;
constexpr double TextInterval = 2.0;  // seconds between two printed texts
}  // namespace

std::shared_ptr<ProgressBar> consoleProgressBar(const Logger& logger) {
    if (logger->level() != spdlog::level::info || logsNowhere(logger)) return nullptr;
    // Beside the log lines: off standard output where that takes a datfile.
    if (logsToStandardError(logger)) return std::make_shared<ProgressCLI>(std::cerr, isatty(STDERR_FILENO) == 0);
    return std::make_shared<ProgressCLI>();
}

ProgressCLI::ProgressCLI() : ProgressCLI(std::cout, isatty(STDOUT_FILENO) == 0) {}

ProgressCLI::ProgressCLI(std::ostream& stream, bool quietOutput)
    : quiet(quietOutput), startTime(std::chrono::steady_clock::now()), out(stream) {
    elapsed = getElapsedSeconds(startTime);
    lastTextTime = elapsed;
}

std::string ProgressCLI::barLine(int p) {
    // Adding 0.5 before the cut rounds to the nearest cell: 1% gives 0.5 + 0.5, one plus sign, and
    // 99% already fills all 50.
    const int filled = static_cast<int>(p * BarWidth / 100.0 + 0.5);
    std::ostringstream line;
    line << std::string(static_cast<std::size_t>(filled), '+')
         << std::string(static_cast<std::size_t>(BarWidth - filled), '-') << std::setw(6) << p << '%';
    return line.str();
}

void ProgressCLI::init(std::uint64_t steps) {
    setMarquee(false, {});
    total = steps;
    percent = 0;
    // Zero steps get a size of 0, which avoids the division; init then prints the full bar at once
    // and later steps change nothing.
    stepSize = total == 0 ? 0.0 : 100.0 / static_cast<double>(total);
    lastPercent = 0;
    lines.clear();
    lines.reserve(101);
    for (int p = 0; p <= 100; ++p) lines.push_back(barLine(p));
    if (quiet) return;
    if (total != 0)
        out << lines[0] << '\r' << std::flush;
    else
        out << lines[100] << '\n' << std::flush;
}

void ProgressCLI::step(const std::string&) {
    std::lock_guard lock(mutex);
    percent += stepSize;
    // Without an earlier init there are no lines to index.
    if (quiet || lines.empty()) return;
    // More steps than announced stay at the full bar.
    const int p = std::min(100, static_cast<int>(percent + 0.5));
    if (p == lastPercent) return;
    lastPercent = p;
    out << lines[static_cast<std::size_t>(p)] << '\r';
    if (p == 100) out << '\n';
    out << std::flush;
}

void ProgressCLI::setText(const std::string& text) {
    if (quiet) return;
    elapsed = getElapsedSeconds(startTime);
    if (elapsed - lastTextTime < TextInterval) return;
    lastTextTime = elapsed;
    out << text << std::flush;
}

void ProgressCLI::setMarquee(bool, const std::string&) {}

}  // namespace kavrin
