#pragma once
// The other program of the door's tests (support/second_writer.c, preloaded
// into a run of the console program): what it waits for and what it does
// then, as one plan, set in the run's environment for as long as a
// SecondWriterSetting lives. See second_writer.c for what each field means;
// a field left empty is not set.
#include <memory>
#include <string>
#include <vector>

#include "support/scoped_environment.h"

namespace kavrin::test {

struct SecondWriterPlan {
    std::string watched;  // KAVRIN_SECOND_WRITER_PATH; empty: it never acts
    std::string calls;    // the calls on it waited for
    std::string action;
    std::string target = "";
    std::string from = "";
    std::string keep = "";
    std::string done = "";  // written once it acted
    std::string armedBy = "";
    std::string armedCalls = "";
    std::string held = "";  // the FIFOs of "hold"
    std::string release = "";
    int skip = 0;                // calls let pass first
    bool noNoReplace = false;  // renames with the kernel's no-replace flag fail
};

class SecondWriterSetting {
public:
    // `preload`: the LD_PRELOAD value that holds the library.
    SecondWriterSetting(const std::string& preload, const SecondWriterPlan& plan) {
        set("LD_PRELOAD", preload);
        set("KAVRIN_SECOND_WRITER_PATH", plan.watched);
        set("KAVRIN_SECOND_WRITER_CALLS", plan.calls);
        set("KAVRIN_SECOND_WRITER_ACTION", plan.action);
        set("KAVRIN_SECOND_WRITER_TARGET", plan.target);
        set("KAVRIN_SECOND_WRITER_FROM", plan.from);
        set("KAVRIN_SECOND_WRITER_KEEP", plan.keep);
        set("KAVRIN_SECOND_WRITER_DONE", plan.done);
        set("KAVRIN_SECOND_WRITER_ARMED_BY", plan.armedBy);
        set("KAVRIN_SECOND_WRITER_ARMED_CALLS", plan.armedCalls);
        set("KAVRIN_SECOND_WRITER_HELD", plan.held);
        set("KAVRIN_SECOND_WRITER_RELEASE", plan.release);
        if (plan.skip > 0) set("KAVRIN_SECOND_WRITER_SKIP", std::to_string(plan.skip));
        if (plan.noNoReplace) set("KAVRIN_SECOND_WRITER_NO_NOREPLACE", "1");
    }

private:
    void set(const char* name, const std::string& value) {
        if (!value.empty()) set_.push_back(std::make_unique<ScopedEnvironment>(name, value));
    }
    std::vector<std::unique_ptr<ScopedEnvironment>> set_;
};

}  // namespace kavrin::test
