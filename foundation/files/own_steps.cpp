#include "foundation/files/own_steps.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/run/folder_locks.h"

namespace kavrin {

namespace {

struct Step {
    SourceState before;
    SourceState after;
};

struct Record {
    std::mutex mutex;
    int runs = 0;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<Step>> steps;
};

Record& record() {
    static Record own;
    return own;
}

}  // namespace

void noteOwnStep(const SourceState& before, const SourceState& after) {
    if (before.device != after.device || before.inode != after.inode || before == after) return;
    auto& own = record();
    std::lock_guard lock(own.mutex);
    // Outside a run nothing is kept: it would outlive the run.
    if (own.runs == 0) return;
    own.steps[{after.device, after.inode}].push_back({before, after});
}

bool ownStepsLead(const SourceState& read, const SourceState& now) {
    if (read.device != now.device || read.inode != now.inode) return false;
    auto& own = record();
    std::lock_guard lock(own.mutex);
    const auto found = own.steps.find({now.device, now.inode});
    if (found == own.steps.end()) return false;
    const auto& steps = found->second;
    SourceState at = read;
    // Each step at most once: the times only move on, so no path loops.
    for (std::size_t taken = 0; taken <= steps.size(); ++taken) {
        if (at == now) return true;
        const Step* next = nullptr;
        for (const auto& step : steps)
            if (step.before == at) next = &step;
        if (!next) return false;
        at = next->after;
    }
    return at == now;
}

// Every run that holds folders keeps its steps: watched from the start, as
// this file is linked wherever the door is.
[[maybe_unused]] const bool watchingHeldRuns =
    (watchHeldRuns([](const std::vector<std::filesystem::path>&) { beginOwnStepsRun(); }, endOwnStepsRun), true);

void beginOwnStepsRun() {
    auto& own = record();
    std::lock_guard lock(own.mutex);
    if (own.runs++ == 0) own.steps.clear();
}

void endOwnStepsRun() {
    auto& own = record();
    std::lock_guard lock(own.mutex);
    if (own.runs > 0 && --own.runs == 0) own.steps.clear();
}

}  // namespace kavrin
