/*
 * Builds the console logger and picks the standard stream its lines go to. The logger keeps one
 * ConsoleSink throughout; a redirect swaps only the sink wrapped inside it and sets the two flags,
 * which later redirects and the queries at the end read back.
 */
#include "cli/console_sink.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "foundation/run/output_file.h"

namespace kavrin {

namespace {

template <typename Sink>
spdlog::sink_ptr colouredConsole() {
    auto console = std::make_shared<Sink>();
    // The common convention: NO_COLOR set to any text turns colours off.
    if (const char* noColor = std::getenv("NO_COLOR"); noColor != nullptr && *noColor != '\0')
        console->set_color_mode(spdlog::color_mode::never);
    console->set_pattern(ConsolePattern);
    return console;
}

// Where standard error is closed, a refusal goes to standard output, if
// that is open: a refusal is always told on a stream that is open.
bool refusalsToStandardOutput() { return !descriptorGiven(STDERR_FILENO) && descriptorGiven(STDOUT_FILENO); }

ConsoleSinkST* consoleSinkOf(const Logger& logger) {
    // Only the front sink is looked at. With no sinks, or another kind in front, this gives null,
    // and callers then change nothing or answer false.
    return logger->sinks().empty() ? nullptr : dynamic_cast<ConsoleSinkST*>(logger->sinks().front().get());
}

}  // namespace

void logToStandardError(const Logger& logger) {
    // A sink already on standard error is kept, so calling this again builds nothing new.
    if (auto* sink = consoleSinkOf(logger); sink != nullptr && (!sink->toStandardError || sink->toNowhere))
        sink->replaceInner(colouredConsole<spdlog::sinks::ansicolor_stderr_sink_mt>(), true);
}

void logBesideOutputs(const Logger& logger, const std::vector<std::filesystem::path>& outputs) {
    bool sharesOutput = false;
    bool sharesError = false;
    for (const auto& output : outputs) {
        OutputPlace place;
        // An empty path, or one for which no place is found, counts as sharing neither stream.
        if (std::string reason; output.empty() || !findOutputPlace(output, place, reason)) continue;
        sharesOutput = sharesOutput || outputShares(place, STDOUT_FILENO);
        sharesError = sharesError || outputShares(place, STDERR_FILENO);
    }
    auto* sink = consoleSinkOf(logger);
    if (sink == nullptr) return;
    // A stream the caller closed takes no line: what the program opened on
    // its number since is no stream of the caller's.
    const bool outputGiven = descriptorGiven(STDOUT_FILENO);
    const bool errorGiven = descriptorGiven(STDERR_FILENO);
    const bool outputFree = outputGiven && !sharesOutput;
    const bool errorFree = errorGiven && !sharesError;
    if (!sink->toNowhere && (sink->toStandardError ? errorFree : outputFree)) return;
    // With the log on standard output and a datfile going there too, outputFree is false and
    // errorFree true, so the lines move to standard error. Lines that went nowhere return to
    // standard output first, if it is free.
    if (outputFree && (sink->toNowhere || sink->toStandardError)) {
        sink->replaceInner(colouredConsole<spdlog::sinks::ansicolor_stdout_sink_mt>(), false);
    } else if (errorFree) {
        logToStandardError(logger);
    } else {
        // Neither stream is free. An open standard error still takes error lines even when an
        // output shares it; with both streams closed, errors stays null and those lines are
        // dropped too.
        spdlog::sink_ptr errors;
        if (refusalsToStandardOutput())
            errors = colouredConsole<spdlog::sinks::ansicolor_stdout_sink_mt>();
        else if (errorGiven)
            errors = colouredConsole<spdlog::sinks::ansicolor_stderr_sink_mt>();
        sink->replaceInner(std::make_shared<spdlog::sinks::null_sink_mt>(), false, true, std::move(errors));
    }
}

std::ostream& refusalStream() { return refusalsToStandardOutput() ? std::cout : std::cerr; }

bool logsToStandardError(const Logger& logger) {
    const auto* sink = consoleSinkOf(logger);
    return sink != nullptr && sink->toStandardError;
}

bool logsNowhere(const Logger& logger) {
    const auto* sink = consoleSinkOf(logger);
    return sink != nullptr && sink->toNowhere;
}

Logger makeConsoleLogger(spdlog::sink_ptr inner) {
    if (!inner) inner = colouredConsole<spdlog::sinks::ansicolor_stdout_sink_mt>();
    inner->set_pattern(ConsolePattern);
    auto sink = std::make_shared<ConsoleSinkST>(std::move(inner));
    auto logger = std::make_shared<spdlog::logger>(ConsoleLoggerName, std::move(sink));
    spdlog::set_default_logger(logger);
    // Reaches registered loggers only, so it has to follow set_default_logger, which registers
    // this one; called earlier, it would leave the new logger at its initial info level.
    spdlog::set_level(spdlog::level::off);
    return logger;
}

void setLogLevel(const Logger& logger, const std::string& level) {
    if (level == "err")
        logger->set_level(spdlog::level::err);
    else if (level == "warn")
        logger->set_level(spdlog::level::warn);
    else if (level == "info")
        logger->set_level(spdlog::level::info);
    else if (level == "trace")
        logger->set_level(spdlog::level::trace);
}

}  // namespace kavrin
