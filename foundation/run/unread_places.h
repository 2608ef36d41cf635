#pragma once
// The places of a run's input that could not be read (an archive, a file, a
// folder that can't be listed): each said by an error line where it was met
// and counted there, so that the run's last lines say how many and its exit
// code is not that of a whole run. A place skipped in silence would pass for
// empty: its sets for missing, its files for gone. Tasks of a stage add from
// several threads.
#include <string>

#include "foundation/common/logging.h"
#include "foundation/run/failed_changes.h"

namespace kavrin {

class UnreadPlaces : public RunCount {
public:
    // "can't read {} due to {}", and the place counted.
    void report(const Logger& logger, const std::string& place, const std::string& reason) {
        logger->error("can't read {} due to {}", place, reason);
        add();
    }
};

}  // namespace kavrin
