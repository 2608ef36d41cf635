#pragma once
// Log lines held back while it is not yet known what they tell: reading a
// fix source may meet a damaged member, and whether that cost the set
// anything is known only once the content's other places were tried. A
// damaged place passed over for a sound one is a warning, not the errors
// its reading logged. Also the lines of work done beside other work, told
// where they would have stood had it come in its turn.
#include <memory>
#include <string>
#include <vector>

#include "foundation/common/logging.h"

namespace kavrin {

struct HeldLine {
    spdlog::level::level_enum level;
    std::string text;
};

// Logs the lines to the logger as they were.
void releaseLines(const Logger& logger, const std::vector<HeldLine>& lines);

class HeldLog {
public:
    explicit HeldLog(Logger target);
    ~HeldLog();
    HeldLog(const HeldLog&) = delete;
    HeldLog& operator=(const HeldLog&) = delete;
    // What the code whose lines are held logs to.
    const Logger& logger() const { return logger_; }
    // The lines held so far; from now on lines go straight to the target.
    std::vector<HeldLine> stopHolding();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    Logger logger_;
};

}  // namespace kavrin
