#pragma once
// While a fix runs, a zip archive of a user's that it rewrites again and
// again (members renamed, added, members of no use removed) is written each
// time to a temporary beside it, its stage, and takes its place once, when
// the fix has made every change it needs (commitStagedArchives of
// foundation/files/user_files.h). Every read of the archive meanwhile reads
// the stage; the archive itself stays as it was read until then, so a kill
// leaves it in its old place (and the stage a temporary that the next run
// removes).
//
// The archives can't reach the door: the step that stages a written archive
// is handed in (setArchiveStager), and is there only while a fix stages.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/common/source_state.h"

namespace kavrin {

// Takes `written` (a complete temporary beside `target`) as `target`'s new
// stage, while `target` (or its stage) is still the file read in `read`;
// false with `reason` otherwise.
using StageArchive = std::function<bool(const std::filesystem::path& written, const std::filesystem::path& target,
                                        const SourceState& read, std::string& reason)>;

struct ArchiveStage {
    std::filesystem::path target;
    std::filesystem::path file;  // the stage, beside the target
    SourceState fileState;       // the stage as written
    SourceState original;        // the target as read, which the stage replaces
};

class StagedArchives {
public:
    // The file an archive's content is read from: its stage where it has one.
    std::filesystem::path readPath(const std::filesystem::path& archive) const;
    // The state a reader of the stage reports for the archive: the target's
    // as read, so that checks against what the scan read hold.
    SourceState presented(const SourceState& opened) const;
    std::optional<ArchiveStage> find(const std::filesystem::path& archive) const;
    void put(ArchiveStage stage);
    // Takes the stages of `only` (all of them when empty) out of the list.
    std::vector<ArchiveStage> take(const std::vector<std::filesystem::path>& only = {});
    bool empty() const;

    void setStager(StageArchive stager);
    // The stager while a fix stages, else empty.
    StageArchive stager() const;

private:
    mutable std::mutex mutex_;
    // By the target's path key, in the order they were staged.
    std::map<std::string, std::size_t> byTarget_;
    std::vector<ArchiveStage> stages_;
    StageArchive stager_;
};

// The one list of the process: a fix's stages, empty between runs.
StagedArchives& stagedArchives();

}  // namespace kavrin
