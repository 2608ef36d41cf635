#include "foundation/archives/damaged_archives.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "foundation/archives/staged_archives.h"
#include "foundation/common/path_key.h"
#include "foundation/common/source_state.h"

namespace kavrin {

namespace {

// What tells whether a file changed, also when a rewrite put its size and
// time back; none for a file that is gone.
using Stamp = std::optional<SourceState>;

// A staged archive is its stage: what a fix wrote there is what is read.
Stamp stampOf(const std::string& path) { return stateFollowingLinks(stagedArchives().readPath(path)); }

struct Damage {
    Stamp stamp;
    std::unordered_map<std::string, std::string> reasons;  // by member key; "" for the whole archive
    std::unordered_set<std::string> undecodable;            // member keys
    bool toldAsFinding = false;                              // the whole archive's line was a warning
};

std::mutex mutex;
std::unordered_map<std::string, Damage> damaged;

}  // namespace

void forgetDamagedArchives() {
    std::lock_guard lock(mutex);
    damaged.clear();
}

std::optional<std::string> knownDamage(const std::string& archive, std::string_view member) {
    {
        // Most archives are sound: they cost a look-up, not a status query.
        std::lock_guard lock(mutex);
        if (!damaged.contains(archive)) return std::nullopt;
    }
    const Stamp now = stampOf(archive);
    std::lock_guard lock(mutex);
    auto found = damaged.find(archive);
    if (found == damaged.end()) return std::nullopt;
    if (!(found->second.stamp == now)) {
        damaged.erase(found);
        return std::nullopt;
    }
    auto reason = found->second.reasons.find(pathKey(member));
    if (reason == found->second.reasons.end()) return std::nullopt;
    return reason->second;
}

bool knownDamageIn(const std::string& archive) {
    {
        std::lock_guard lock(mutex);
        if (!damaged.contains(archive)) return false;
    }
    const Stamp now = stampOf(archive);
    std::lock_guard lock(mutex);
    auto found = damaged.find(archive);
    if (found == damaged.end()) return false;
    if (!(found->second.stamp == now)) {
        damaged.erase(found);
        return false;
    }
    return !found->second.reasons.empty();
}

bool knownUndecodable(const std::string& archive, std::string_view member) {
    if (!knownDamage(archive, member)) return false;
    std::lock_guard lock(mutex);
    auto found = damaged.find(archive);
    return found != damaged.end() && found->second.undecodable.contains(pathKey(member));
}

void toldAsFinding(const std::string& archive) {
    const Stamp now = stampOf(archive);
    std::lock_guard lock(mutex);
    auto found = damaged.find(archive);
    if (found != damaged.end() && found->second.stamp == now && found->second.reasons.contains(""))
        found->second.toldAsFinding = true;
}

namespace {

// Remembers the failure; true where it is the archive's first to be told.
bool remember(const std::string& archive, std::string_view member, const std::string& reason, bool undecodable) {
    const Stamp now = stampOf(archive);
    std::lock_guard lock(mutex);
    auto [found, added] = damaged.try_emplace(archive);
    if (!added && !(found->second.stamp == now)) found->second = Damage{};
    const bool first = found->second.reasons.empty() || std::exchange(found->second.toldAsFinding, false);
    found->second.stamp = now;
    found->second.reasons.emplace(pathKey(member), reason);
    if (undecodable) found->second.undecodable.insert(pathKey(member));
    return first;
}

}  // namespace

void reportDamage(const Logger& logger, const std::string& archive, std::string_view member,
                  const std::string& reason, const std::string& line, bool undecodable) {
    const bool first = remember(archive, member, reason, undecodable);
    logger->log(first ? spdlog::level::err : spdlog::level::trace, line);
}

void toldAsChangeFailure(const std::string& archive, std::string_view member, const std::string& reason) {
    remember(archive, member, reason, false);
}

}  // namespace kavrin
