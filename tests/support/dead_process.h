#pragma once
// The id of a process that has ended: what a run killed earlier left in the
// names of its files.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/files/aside_journal.h"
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

// What a run killed earlier left under temporary names: in each of
// `folders`, a file ("half written") and a folder holding "a.bin" ("half
// copied"), made as a run makes them by a process that has ended, and so
// noted in its journal. Their paths, a folder's file before its folder.
inline std::vector<std::filesystem::path> killedRunTemporaries(const std::vector<std::filesystem::path>& folders) {
    int answer[2];
    if (::pipe(answer) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        beginSetAsideRun();
        std::string made;
        for (const auto& folder : folders) {
            std::filesystem::path file, inner;
            const int fd = createTemporaryBeside(folder / "x", file);
            std::error_code ec;
            if (fd < 0 || ::write(fd, "half written", 12) != 12 || !createTemporaryFolderBeside(folder / "x", inner, ec))
                ::_exit(1);
            ::close(fd);
            std::ofstream(inner / "a.bin") << "half copied";
            made += file.string() + "\n" + inner.string() + "\n";
        }
        if (::write(answer[1], made.data(), made.size()) != static_cast<ssize_t>(made.size())) ::_exit(1);
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::filesystem::path> paths;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        paths.emplace_back(text.substr(at, end - at));
    return paths;
}

}  // namespace kavrin::test
