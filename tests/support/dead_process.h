#pragma once
// The id of a process that has ended: what a run killed earlier left in the
// names of its files.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/files/run_journal.h"
#include "foundation/run/leftovers.h"
#include "support/partner_wait.h"

namespace kavrin::test {

inline pid_t deadProcessId() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    waitForChild(child, status);
    return child;
}

// A temporary name as the program makes it, of the given process.
inline std::string temporaryNameOf(pid_t process) {
    std::string name = temporaryName();
    const auto pidStart = name.find('-', name.find("tmp")) + 1;
    return name.replace(pidStart, name.find('-', pidStart) - pidStart, std::to_string(process));
}

// A run that is to have been killed: a process of its own whose temporary
// names the test writes, noted in that run's journal as a run notes the
// temporaries it makes (in the state folder the environment names when it
// is made); end() notes them and ends the process.
class KilledRun {
public:
    KilledRun() {
        if (::pipe(told_) != 0) return;
        pid_ = ::fork();
        if (pid_ != 0) {
            ::close(told_[0]);
            return;
        }
        ::close(told_[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(told_[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        beginJournalRun();
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            noteTemporary(text.substr(at, end - at));
        ::_exit(0);
    }
    ~KilledRun() { end({}); }
    KilledRun(const KilledRun&) = delete;
    KilledRun& operator=(const KilledRun&) = delete;

    // A fresh temporary name of the run.
    std::string temporaryName() const { return temporaryNameOf(pid_); }
    // Notes the run's temporaries and ends it.
    void end(const std::vector<std::filesystem::path>& temporaries) {
        if (pid_ <= 0) return;
        std::string text;
        for (const auto& temporary : temporaries) text += temporary.string() + "\n";
        if (::write(told_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) text.clear();
        ::close(told_[1]);
        int status = 0;
        if (!waitForChild(pid_, status)) ADD_FAILURE() << "the killed run's process did not end " << withinLimit(kPartnerLimit);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int told_[2] = {-1, -1};
};

}  // namespace kavrin::test
