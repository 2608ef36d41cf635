#pragma once
// The folders the running runs of this process change, each opened once as
// the user gave it (a link the user gave is the user's own folder), while
// the run holds its locks. The door (foundation/files/user_files.h) opens
// every folder below one of them from that descriptor down, one name at a
// time, never through a link that leads out of them: a folder another
// program moved away, with a link left at its name, is never acted in.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/common/folder_identity.h"

namespace kavrin {

struct HeldFolder;

// One folder a run changes, held open while the run holds it.
class ChangedFolder {
public:
    // Opens `given` as written (a link at its end followed); a folder that
    // can't be opened is held by nothing.
    explicit ChangedFolder(const std::filesystem::path& given);
    ~ChangedFolder();
    ChangedFolder(const ChangedFolder&) = delete;
    ChangedFolder& operator=(const ChangedFolder&) = delete;

private:
    std::shared_ptr<HeldFolder> held_;
};

// A folder below the changed folders, opened from the one that holds it
// down, or nothing when no changed folder holds its path as written.
class FolderBeneath {
public:
    enum class Found {
        NotBelow,  // no changed folder holds the path: it is opened by its path
        Opened,
        Outside,  // a link on the way leads out of every changed folder
        Failed    // a name on the way can't be opened (error())
    };
    // `folder` is the path as the run writes it, relative to the working
    // folder or absolute.
    explicit FolderBeneath(const std::filesystem::path& folder);
    ~FolderBeneath();
    FolderBeneath(const FolderBeneath&) = delete;
    FolderBeneath& operator=(const FolderBeneath&) = delete;

    Found found() const { return found_; }
    int error() const { return error_; }
    // The folder's descriptor (O_PATH), owned by this object.
    int fd() const { return levels_.empty() ? -1 : levels_.back().fd; }
    // The folder's identity as opened.
    FileIdentity identity() const { return levels_.empty() ? FileIdentity{} : levels_.back().identity; }
    // Whether the given folder still stands at its name as the user wrote
    // it, and each folder on the way at its name in the one that holds it,
    // as they were opened; why not, otherwise. Asked right before a step
    // that can't be undone: a folder moved away since it was opened (a link
    // left at its name or not), the given one included, is no longer where
    // the run was told to act.
    std::string moved() const;

private:
    struct Level {
        int fd = -1;
        bool owned = false;
        bool throughLink = false;
        std::string name;  // in the level above
        FileIdentity identity;
        std::string shown;  // the path as written, for the reason
    };
    // The given folder's descriptor stays open while this object uses it.
    std::shared_ptr<const HeldFolder> root_;
    Found found_ = Found::NotBelow;
    int error_ = 0;
    std::vector<Level> levels_;
};

}  // namespace kavrin
