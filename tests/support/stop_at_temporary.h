#pragma once
// Stops a run, by a signal or its cancel handler, at the moment it has made
// a temporary below a folder, and finds what a run left under temporary names.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/run/folder_locks.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/progress.h"
#include "support/content_inventory.h"

namespace kavrin::test {

// The watch of temporaries made below `folder`: `action` runs on the thread
// that made one.
inline std::function<void(const std::filesystem::path&)> onTemporaryBelow(const std::filesystem::path& folder,
                                                                          std::function<void()> action) {
    return [base = std::filesystem::absolute(folder), action](const std::filesystem::path& temp) {
        const auto relative = std::filesystem::absolute(temp).lexically_relative(base);
        if (!relative.empty() && *relative.begin() != "..") action();
    };
}

// From now on, a temporary made below `folder` sends `signal` to the process
// (its stop handler takes it); the thread that made the temporary waits there
// for the end. For a child process that the signal ends.
inline void stopAtTemporaryBelow(const std::filesystem::path& folder, int signal) {
    watchTemporaries(onTemporaryBelow(folder, [signal] {
        ::kill(::getpid(), signal);
        for (;;) ::pause();
    }));
}

// While it lives, a temporary made below `folder` asks `cancel` to stop the
// run, as the GUI's stop button does.
class CancelAtTemporaryBelow {
public:
    CancelAtTemporaryBelow(const std::filesystem::path& folder, CancelHandler& cancel) {
        watchTemporaries(onTemporaryBelow(folder, [&cancel] { cancel.cancel(); }));
    }
    ~CancelAtTemporaryBelow() { watchTemporaries({}); }
    CancelAtTemporaryBelow(const CancelAtTemporaryBelow&) = delete;
    CancelAtTemporaryBelow& operator=(const CancelAtTemporaryBelow&) = delete;
};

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

// In a death-test child, `start` makes a run (an empty answer: it could not
// be made) that `signal` then stops at its first temporary below `watched`.
// The child dies of the signal, saying `said`; below `root` no temporary
// name is left, and below `folders` no content is lost and, stopped before
// its first rename, every file is as it was.
inline void expectStopAtFirstTemporaryChangesNothing(const std::filesystem::path& root,
                                                    const std::vector<std::filesystem::path>& folders,
                                                    const std::filesystem::path& watched, int signal,
                                                    const std::string& said,
                                                    const std::function<std::function<void()>()>& start) {
    const auto before = contentsBelow(folders);
    const ContentInventory inventory(folders);
    EXPECT_EXIT(
        {
            const auto run = start();
            if (!run) std::_Exit(3);
            stopAtTemporaryBelow(watched, signal);
            run();
            std::_Exit(4);
        },
        ::testing::KilledBySignal(signal), said);
    EXPECT_EQ(temporaryNamesBelow(root), std::vector<std::string>{});
    EXPECT_EQ(inventory.missingFrom(ContentInventory(folders)), std::vector<std::string>{});
    EXPECT_EQ(contentsBelow(folders), before);
}

}  // namespace kavrin::test
