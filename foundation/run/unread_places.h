#pragma once
// The places of a run's input that could not be read (an archive, a file, a
// folder that can't be listed): each said by an error line where it was met
// and counted there, so that the run's last lines say how many and its exit
// code is not that of a whole run. A place skipped in silence would pass for
// empty: its sets for missing, its files for gone. Tasks of a stage add from
// several threads.
#include <atomic>
#include <cstddef>
#include <string>

#include "foundation/common/logging.h"

namespace kavrin {

class UnreadPlaces {
public:
    // "can't read {} due to {}", and the place counted.
    void report(const Logger& logger, const std::string& place, const std::string& reason) {
        logger->error("can't read {} due to {}", place, reason);
        add();
    }
    // A place whose error line the caller logged.
    void add(std::size_t n = 1) { count_.fetch_add(n, std::memory_order_relaxed); }
    std::size_t count() const { return count_.load(std::memory_order_relaxed); }
    // Every run starts from none.
    void reset() { count_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> count_{0};
};

}  // namespace kavrin
