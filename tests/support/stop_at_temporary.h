#pragma once
// Stops a run as a signal does at the moment it has made a temporary below a
// folder, and finds what a run left under temporary names.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/run/folder_locks.h"
#include "foundation/run/leftovers.h"
#include "support/content_inventory.h"

namespace kavrin::test {

// From now on, a temporary made below `folder` sends `signal` to the process
// (its stop handler takes it); the thread that made the temporary waits there
// for the end.
inline void stopAtTemporaryBelow(const std::filesystem::path& folder, int signal) {
    const auto base = std::filesystem::absolute(folder);
    watchTemporaries([base, signal](const std::filesystem::path& temp) {
        const auto relative = std::filesystem::absolute(temp).lexically_relative(base);
        if (relative.empty() || *relative.begin() == "..") return;
        ::kill(::getpid(), signal);
        for (;;) ::pause();
    });
}

// The places below `folder` whose names have the temporary form.
inline std::vector<std::string> temporaryNamesBelow(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (isLeftoverName(it->path().filename().string()))
            out.push_back(it->path().lexically_relative(folder).string());
    return out;
}

// Every content below the folders, by "folder/place"; the lock file a
// stopped run leaves (it holds nothing) is not counted.
inline std::map<std::string, std::string> contentsBelow(const std::vector<std::filesystem::path>& folders) {
    std::map<std::string, std::string> out;
    for (const auto& folder : folders)
        for (const auto& [place, sha1] : contentTree(folder))
            if (std::filesystem::path(place).filename() != FolderLockFileName)
                out[folder.filename().string() + "/" + place] = sha1;
    return out;
}

}  // namespace kavrin::test
