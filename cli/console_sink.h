#pragma once
// The console's log sink: strips long-path prefixes from the text, escapes
// its control characters (a file name may hold any) and hands the record to
// the coloured console sink it wraps.
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "foundation/common/logging.h"
#include "foundation/common/strings.h"

namespace kavrin {

template <typename Mutex>
class ConsoleSink : public spdlog::sinks::base_sink<Mutex> {
public:
    explicit ConsoleSink(spdlog::sink_ptr&& sink) : inner(std::move(sink)) {}
    ~ConsoleSink() override = default;

    // Before any other thread logs: the inner sink is swapped unguarded.
    // `errors`, where the lines go nowhere, still takes the error lines.
    void replaceInner(spdlog::sink_ptr&& sink, bool standardError, bool none = false,
                      spdlog::sink_ptr&& errors = nullptr) {
        inner->flush();
        if (errorsOnly) errorsOnly->flush();
        inner = std::move(sink);
        errorsOnly = std::move(errors);
        toStandardError = standardError;
        toNowhere = none;
    }
    bool toStandardError = false;
    bool toNowhere = false;
    // Where the lines go nowhere: the sink of the error lines, if any.
    spdlog::sink_ptr errorsOnly;

protected:
    // No lock of its own: the inner sink serialises the writes.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string_view text(msg.payload.data(), msg.payload.size());
        const bool prefixed = hasLongPathPrefix(text);
        if (!prefixed && !hasControlCharacters(text)) {
            deliver(msg);
            return;
        }
        const std::string stripped =
            escapeControlCharacters(prefixed ? removeLongPathPrefix(std::string(text)) : std::string(text));
        spdlog::details::log_msg copy(msg);
        copy.payload = spdlog::string_view_t(stripped.data(), stripped.size());
        deliver(copy);
    }
    void flush_() override {
        inner->flush();
        if (errorsOnly) errorsOnly->flush();
    }
    void deliver(const spdlog::details::log_msg& msg) {
        if (!toNowhere)
            inner->log(msg);
        else if (errorsOnly && msg.level >= spdlog::level::err)
            errorsOnly->log(msg);
    }

    spdlog::sink_ptr inner;
};

using ConsoleSinkST = ConsoleSink<spdlog::details::null_mutex>;

inline constexpr const char* ConsolePattern = "[%Y-%m-%d %H:%M:%S] [%^%l%$] %v";
inline constexpr const char* ConsoleLoggerName = "ConsoleLogger";

// "ConsoleLogger" over a ConsoleSink around the given sink (the coloured
// standard-output sink when none is given), made spdlog's default logger and
// silent (level off) until a log level is chosen.
Logger makeConsoleLogger(spdlog::sink_ptr inner = nullptr);

// Moves the console logger's lines (and the progress bar) to standard error,
// where standard output takes a run's datfile.
void logToStandardError(const Logger& logger);
// Moves them off a standard stream that one of the run's `outputs` (its
// datfile, its result, its fixdat) goes into under any name (see
// outputShares), or that the caller closed: to standard error where
// standard output is so, to standard output where standard error is so.
// Where both are, only the error lines are written, to standard error (to
// standard output where standard error is closed): a refusal is always told
// on a stream that is open. Where the stream they go to is neither, they
// stay where they are. With no outputs, only closed streams are left.
void logBesideOutputs(const Logger& logger, const std::vector<std::filesystem::path>& outputs);
// The standard stream a refusal is told on: standard error, or standard
// output where the caller closed standard error (and left that open), as
// logBesideOutputs tells its error lines.
std::ostream& refusalStream();

// Whether the console logger writes to standard error.
bool logsToStandardError(const Logger& logger);
// Whether the console logger's lines go nowhere (see logBesideOutputs).
bool logsNowhere(const Logger& logger);

// "err", "warn", "info" and "trace" set the level; any other text leaves it.
void setLogLevel(const Logger& logger, const std::string& level);

}  // namespace kavrin
