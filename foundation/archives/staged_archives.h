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
// is handed in by each fix that stages (open), for the folders of its run,
// and is there only while that fix stages. Several runs of one process
// stage side by side, each committing only its own stages.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/common/path_key.h"
#include "foundation/common/source_state.h"

namespace kavrin {

// One fix's staging, from its start to its end.
using StagingSession = std::uint64_t;

// For a `target` below its run's folders: takes `written` (a complete
// temporary beside it) as its new stage, while `target` (or its stage) is
// still the file read in `read`, and answers true; false with `reason`
// otherwise. Nothing for a target of another run's.
using StageArchive = std::function<std::optional<bool>(const std::filesystem::path& written,
                                                       const std::filesystem::path& target, const SourceState& read,
                                                       std::string& reason)>;

struct ArchiveStage {
    std::filesystem::path target;
    std::filesystem::path file;  // the stage, beside the target
    SourceState fileState;       // the stage as written
    SourceState original;        // the target as read, which the stage replaces
    StagingSession session = 0;  // the fix that staged it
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
    // Calls `change` with the stage of `archive`, under the list's lock;
    // false where it has none. A change neither reads nor changes the list.
    bool update(const std::filesystem::path& archive, const std::function<void(ArchiveStage&)>& change);
    // Takes the stages of `only` (all of `session`'s when empty) out of the
    // list.
    std::vector<ArchiveStage> take(StagingSession session, const std::vector<std::filesystem::path>& only = {});
    bool empty() const;

    // A fix begins to stage: a new session, whose stager answers for the
    // archives of its run.
    StagingSession open(const std::function<StageArchive(StagingSession)>& stagerOf);
    void close(StagingSession session);
    // The answer of the stager whose run holds `target`; nothing where no
    // fix stages it.
    std::optional<bool> stage(const std::filesystem::path& written, const std::filesystem::path& target,
                              const SourceState& read, std::string& reason) const;

private:
    mutable std::mutex mutex_;
    // By the target's path key, in the order they were staged. Every read
    // of an archive looks here: found by the path's text, with no key made.
    std::unordered_map<std::string, std::size_t, PathKeyHash, PathKeyEqual> byTarget_;
    std::vector<ArchiveStage> stages_;
    StagingSession lastSession_ = 0;
    // Shared, so that a stage taken copies no stager.
    std::vector<std::pair<StagingSession, std::shared_ptr<const StageArchive>>> stagers_;
};

// The one list of the process: the stages of the fixes under way, each
// fix's gone at its end.
StagedArchives& stagedArchives();

}  // namespace kavrin
