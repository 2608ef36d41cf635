/*
 * Keeps a list of archive stages, each a file that stands in for a target archive until the stage
 * is taken. The stages lie in a vector, and a map leads from a target's key to its index there, so
 * both must change together under the one mutex. Sessions register stagers through open; stage
 * offers a written archive to them, and take hands finished stages out of the list.
 */
#include "foundation/archives/staged_archives.h"

#include <algorithm>

#include "foundation/common/path_key.h"

namespace kavrin {

namespace fs = std::filesystem;

fs::path StagedArchives::readPath(const fs::path& archive) const {
    std::lock_guard lock(mutex_);
    if (stages_.empty()) return archive;
    const auto found = byTarget_.find(std::string_view(archive.native()));
    return found == byTarget_.end() ? archive : stages_[found->second].file;
}

SourceState StagedArchives::presented(const SourceState& opened) const {
    std::lock_guard lock(mutex_);
    // Swaps the state of a stage's file for that of the original, so a caller who opened the stage
    // sees the archive it stands for.
    for (const auto& stage : stages_)
        if (stage.fileState == opened) return stage.original;
    return opened;
}

std::optional<ArchiveStage> StagedArchives::find(const fs::path& archive) const {
    std::lock_guard lock(mutex_);
    if (stages_.empty()) return std::nullopt;
    const auto found = byTarget_.find(std::string_view(archive.native()));
    if (found == byTarget_.end()) return std::nullopt;
    return stages_[found->second];
}

// The change runs with the lock held and works on the stored stage itself. It must leave the
// target alone, because the map's key is not renewed.
bool StagedArchives::update(const fs::path& archive, const std::function<void(ArchiveStage&)>& change) {
    std::lock_guard lock(mutex_);
    if (stages_.empty()) return false;
    const auto found = byTarget_.find(std::string_view(archive.native()));
    if (found == byTarget_.end()) return false;
    change(stages_[found->second]);
    return true;
}

void StagedArchives::put(ArchiveStage stage) {
    std::lock_guard lock(mutex_);
    // The size is the index a new stage will get. For a target already listed the insertion does
    // nothing, and found gives the old index, whose stage is replaced in place.
    const auto [found, added] = byTarget_.try_emplace(pathKey(stage.target.string()), stages_.size());
    if (added) stages_.push_back(std::move(stage));
    else stages_[found->second] = std::move(stage);
}

std::vector<ArchiveStage> StagedArchives::take(StagingSession session, const std::vector<fs::path>& only) {
    std::lock_guard lock(mutex_);
    std::vector<ArchiveStage> taken;
    if (stages_.empty()) return taken;
    std::vector<bool> wanted(stages_.size(), false);
    // Without paths the session chooses the stages; with paths, the named ones are taken whichever
    // session they belong to.
    if (only.empty())
        for (std::size_t i = 0; i < stages_.size(); ++i) wanted[i] = stages_[i].session == session;
    for (const auto& path : only)
        if (const auto found = byTarget_.find(std::string_view(path.native())); found != byTarget_.end())
            wanted[found->second] = true;
    if (std::none_of(wanted.begin(), wanted.end(), [](bool w) { return w; })) return taken;
    std::vector<ArchiveStage> kept;
    byTarget_.clear();
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        if (wanted[i]) {
            taken.push_back(std::move(stages_[i]));
            continue;
        }
        // Indices close up over the gaps: with stages 0, 1 and 2 and stage 1 taken, stage 2 is
        // entered as 1. The key is made before the move below empties the target.
        byTarget_.emplace(pathKey(stages_[i].target.string()), kept.size());
        kept.push_back(std::move(stages_[i]));
    }
    stages_ = std::move(kept);
    return taken;
}

bool StagedArchives::empty() const {
    std::lock_guard lock(mutex_);
    return stages_.empty();
}

StagingSession StagedArchives::open(const std::function<StageArchive(StagingSession)>& stagerOf) {
    std::lock_guard lock(mutex_);
    const auto session = ++lastSession_;
    stagers_.emplace_back(session, std::make_shared<const StageArchive>(stagerOf(session)));
    return session;
}

void StagedArchives::close(StagingSession session) {
    std::lock_guard lock(mutex_);
    // Only the stager goes; the session's stages stay listed until they are taken.
    std::erase_if(stagers_, [&](const auto& stager) { return stager.first == session; });
}

std::optional<bool> StagedArchives::stage(const fs::path& written, const fs::path& target, const SourceState& read,
                                          std::string& reason) const {
    decltype(stagers_) stagers;
    {
        // A stager reads and changes the list: it runs unlocked.
        std::lock_guard lock(mutex_);
        // The copy shares ownership of the stagers, so one closed meanwhile stays alive until this
        // call ends.
        stagers = stagers_;
    }
    for (const auto& [session, stager] : stagers)
        if (const auto answer = (*stager)(written, target, read, reason)) return answer;
    return std::nullopt;
}

StagedArchives& stagedArchives() {
    static StagedArchives list;
    return list;
}

}  // namespace kavrin
