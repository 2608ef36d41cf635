#include "cli/console_sink.h"

#include <spdlog/sinks/ansicolor_sink.h>

namespace kavrin {

Logger makeConsoleLogger(spdlog::sink_ptr inner) {
    if (!inner) inner = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    inner->set_pattern(ConsolePattern);
    auto sink = std::make_shared<ConsoleSinkST>(std::move(inner));
    auto logger = std::make_shared<spdlog::logger>(ConsoleLoggerName, std::move(sink));
    spdlog::set_default_logger(logger);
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
