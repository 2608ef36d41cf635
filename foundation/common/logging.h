#pragma once
// Loggers of the engine: every operation and archive holds a shared spdlog
// logger; messages use "{}" placeholders.
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace kavrin {

using Logger = std::shared_ptr<spdlog::logger>;

// A logger with the given sinks, level trace by default so that the sinks
// (or the caller) decide what is shown. Not registered globally: operations
// may run side by side with loggers of the same name.
Logger makeLogger(const std::string& name, std::vector<spdlog::sink_ptr> sinks = {});

// A logger that drops everything (the default of objects made without one).
Logger makeNullLogger();

}  // namespace kavrin
