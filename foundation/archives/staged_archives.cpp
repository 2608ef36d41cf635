#include "foundation/archives/staged_archives.h"

#include <algorithm>

#include "foundation/common/path_key.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

bool samePath(const fs::path& a, const fs::path& b) { return pathsEqual(a.string(), b.string()); }

}  // namespace

fs::path StagedArchives::readPath(const fs::path& archive) const {
    std::lock_guard lock(mutex_);
    for (const auto& stage : stages_)
        if (samePath(stage.target, archive)) return stage.file;
    return archive;
}

SourceState StagedArchives::presented(const SourceState& opened) const {
    std::lock_guard lock(mutex_);
    for (const auto& stage : stages_)
        if (stage.fileState == opened) return stage.original;
    return opened;
}

std::optional<ArchiveStage> StagedArchives::find(const fs::path& archive) const {
    std::lock_guard lock(mutex_);
    for (const auto& stage : stages_)
        if (samePath(stage.target, archive)) return stage;
    return std::nullopt;
}

void StagedArchives::put(ArchiveStage stage) {
    std::lock_guard lock(mutex_);
    for (auto& known : stages_)
        if (samePath(known.target, stage.target)) {
            known = std::move(stage);
            return;
        }
    stages_.push_back(std::move(stage));
}

std::vector<ArchiveStage> StagedArchives::take(const std::vector<fs::path>& only) {
    std::lock_guard lock(mutex_);
    std::vector<ArchiveStage> taken;
    std::erase_if(stages_, [&](ArchiveStage& stage) {
        const bool wanted = only.empty() || std::any_of(only.begin(), only.end(), [&](const fs::path& path) {
                                return samePath(path, stage.target);
                            });
        if (wanted) taken.push_back(std::move(stage));
        return wanted;
    });
    return taken;
}

bool StagedArchives::empty() const {
    std::lock_guard lock(mutex_);
    return stages_.empty();
}

void StagedArchives::setStager(StageArchive stager) {
    std::lock_guard lock(mutex_);
    stager_ = std::move(stager);
}

StageArchive StagedArchives::stager() const {
    std::lock_guard lock(mutex_);
    return stager_;
}

StagedArchives& stagedArchives() {
    static StagedArchives list;
    return list;
}

}  // namespace kavrin
