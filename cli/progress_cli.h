#pragma once
// The console's progress bar: one 50-character bar with the whole percentage,
// redrawn in place; silent when standard output is not a terminal.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/common/logging.h"
#include "foundation/run/progress.h"

namespace kavrin {

class ProgressCLI final : public ProgressBar {
public:
    // Draws on standard output, quiet when that is redirected.
    ProgressCLI();
    // Draws on the given stream (kept by reference).
    ProgressCLI(std::ostream& out, bool quiet);
    ~ProgressCLI() override = default;

    void step(const std::string& text) override;
    void setText(const std::string& text) override;
    void init(std::uint64_t total) override;
    void setMarquee(bool on, const std::string& text) override;

    // The bar line for a whole percentage from 0 to 100: 57 characters.
    static std::string barLine(int percent);

    bool isQuiet() const { return quiet; }

private:
    double percent = 0;
    std::uint64_t total = 0;
    double stepSize = 0;
    std::vector<std::string> lines;
    int lastPercent = 0;
    bool quiet;
    std::chrono::steady_clock::time_point startTime;
    double elapsed;
    double lastTextTime;
    std::mutex mutex;
    std::ostream& out;
};

// The bar of a console operation: one at level info; null at any other
// level, where the operation keeps its do-nothing bar.
std::shared_ptr<ProgressBar> consoleProgressBar(const Logger& logger);

}  // namespace kavrin
