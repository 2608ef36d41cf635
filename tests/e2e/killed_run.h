#pragma once
// A run of the program killed (SIGKILL) at an exact call: the preloaded
// second writer (support/second_writer.c) kills it just before the first
// of `calls` on `path` (absolute, folders resolved). Optionally on a file
// system without the kernel's no-replace rename, so that the program's own
// fallback (a hard link, then the old name's removal) is what is cut.
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/second_writer_plan.h"

namespace kavrin::test {

inline ProgramResult runKilledAt(const fs::path& folder, const fs::path& program, const std::string& args,
                                 const std::string& path, const std::string& calls, bool withoutNoReplace = false) {
    const SecondWriterSetting setting(
        secondWriterPreload(), {.watched = path, .calls = calls, .action = "kill", .noNoReplace = withoutNoReplace});
    return runProgramIn(folder, program, args);
}

// The lock files a killed run left inside the folders it changed: they hold
// nothing (see folder_locks.h), and the next run removes them.
inline void removeKilledRunLockFiles(const std::vector<fs::path>& folders) {
    for (const auto& folder : folders)
        if (const auto file = folder / ".kavrin-lock"; fs::exists(file) && fs::file_size(file) == 0) fs::remove(file);
}

// The calls that rename a file onto a name.
inline const std::string RenameOnto = "rename-to,renameat-to,renameat2-to";

}  // namespace kavrin::test
