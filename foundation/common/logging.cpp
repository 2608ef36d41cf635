/*
 * Builds spdlog loggers directly, without entering them in spdlog's global registry.
 */
#include "foundation/common/logging.h"

#include <spdlog/sinks/null_sink.h>

namespace kavrin {

Logger makeLogger(const std::string& name, std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    // spdlog starts a logger at info, which would drop debug and trace lines before a sink saw
    // them.
    logger->set_level(spdlog::level::trace);
    return logger;
}

Logger makeNullLogger() {
    auto logger = std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::off);
    return logger;
}

}  // namespace kavrin
