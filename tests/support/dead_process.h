#pragma once
// The id of a process that has ended: what a run killed earlier left in the
// names of its files.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/run/leftovers.h"

namespace kavrin::test {

inline pid_t deadProcessId() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A temporary name as the program makes it, of the given process.
inline std::string temporaryNameOf(pid_t process) {
    std::string name = temporaryName();
    const auto pidStart = name.find('-', name.find("tmp")) + 1;
    return name.replace(pidStart, name.find('-', pidStart) - pidStart, std::to_string(process));
}

}  // namespace kavrin::test
