// The work plan between the destination check and the first write: which
// source archives go to the destination whole, which targets need no work,
// which matched sources end up needed by nothing, and the order of it all.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "foundation/archives/archive_factory.h"
#include "foundation/common/strings.h"
#include "foundation/run/thread_pool.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "rebuilder/rebuilder.h"

namespace kavrin {

void flagTarget(const DestinationFile& target, const ViewBuilder& builder, int flag) {
    const MachinePtr* view = nullptr;
    if (target.duplicate) {
        auto found = builder.views.find(target.setKey);
        if (found != builder.views.end()) view = &found->second;
    }
    if (target.disk) {
        target.disk->setFlag(flag);
        if (view)
            for (const auto& disk : (*view)->getDisks())
                if (disk->getName() == target.disk->getName()) disk->setFlag(flag);
    }
    if (target.rom) {
        target.rom->setFlag(flag);
        if (view)
            for (const auto& rom : (*view)->getRoms())
                if (rom->getName() == target.rom->getName()) rom->setFlag(flag);
    }
}

PathSet Rebuilder::damagedWholeCopySources(const std::function<bool(const std::string&)>& candidate) {
    std::vector<std::string> sources;
    for (const auto& [source, pairs] : wholeCopies)
        if (candidate(source)) sources.push_back(source);
    PathSet damaged;
    std::mutex damagedMutex;
    // A copy of the whole file carries what the file holds when it is
    // copied: it must be the file that was matched, and hold then what it
    // holds now.
    wholeCopyCheck = std::make_shared<ContentCheck>(getLogger(), &failedChanges);
    wholeCopyRefusals.clear();
    {
        ThreadPool pool(std::max(threadCount, 1));
        for (const auto& source : sources)
            // Counted as damaged until it is found sound, also when its task fails.
            pool.submit(getLogger(), [source] { return "checking " + source; }, [&, source] {
                {
                    std::lock_guard lock(damagedMutex);
                    damaged.insert(source);
                }
                if (cancelHandler->isCancelled()) return;
                auto refuse = [&](const std::string& reason) {
                    std::lock_guard lock(damagedMutex);
                    damaged.erase(source);
                    wholeCopyRefusals.emplace(source, reason);
                };
                // Matched as listed; without a record, as it is now. Another
                // file than the one matched is refused whatever it holds.
                const auto matched = wholeCopyStates.find(source);
                const auto then = matched != wholeCopyStates.end() && matched->second
                                      ? matched->second
                                      : stateFollowingLinks(std::filesystem::path(source));
                if (!then) return refuse("it is no longer there");
                const auto now = stateFollowingLinks(std::filesystem::path(source));
                if (auto differs = stateDifference(ExpectedContent{0, 0, then}, now); !differs.empty())
                    return refuse(differs);
                auto known = sourceArchives.find(source);
                auto archive = known != sourceArchives.end() ? known->second : createArchive(source, getLogger());
                if (!archive || !archive->checkRecords() || !archive->checkMembers()) return;
                std::string differs;
                const auto content = wholeFileContent(source, *then, differs);
                if (!content) return refuse(differs);
                std::lock_guard lock(damagedMutex);
                damaged.erase(source);
                wholeCopyCheck->expect(source, *content);
            });
    }
    return damaged;
}

bool Rebuilder::planWork(WorkPlan& plan) {
    // 1. Sets that a source archive feeds without being their whole copy;
    //    a set that a whole copy produces anyway needs nothing more.
    for (auto& [source, sets] : partialSources) {
        if (cancelHandler->isCancelled()) return false;
        std::vector<std::string> kept;
        for (const auto& set : sets)
            if (!copySourceBySet.count(set)) kept.push_back(set);
        if (kept.empty()) {
            for (const auto& set : sets) {
                const auto& whole = copySourceBySet.at(set);
                auto wholePartial = partialSources.find(whole);
                bool wholeFeedsOthers = false;
                if (wholePartial != partialSources.end())
                    for (const auto& other : wholePartial->second)
                        if (!copySourceBySet.count(other)) wholeFeedsOthers = true;
                auto crcs = duplicateCrcs.find(set);
                auto copiedSet = copySetBySource.find(source);
                if (!wholeFeedsOthers || crcs == duplicateCrcs.end() || copiedSet == copySetBySource.end())
                    continue;
                auto view = viewBuilder->views.find(copiedSet->second);
                if (view == viewBuilder->views.end()) continue;
                bool shared = false;
                for (const auto& rom : view->second->getRoms())
                    if (std::find(crcs->second.begin(), crcs->second.end(), rom->getCrc()) != crcs->second.end())
                        shared = true;
                if (shared) kept.push_back(set);
            }
        }
        sets = std::move(kept);
    }
    if (cancelHandler->isCancelled()) return false;

    // 2. Whole copies: the first candidate to claim a destination archive
    //    wins. An archive that is there already is never overwritten whole.
    //    A copied file carries its data and records unread: a source with a
    //    damaged member, or whose records disagree, is no candidate; its
    //    sound members are copied one by one.
    auto candidate = [&](const std::string& source) {
        auto partial = partialSources.find(source);
        return partial == partialSources.end() || partial->second.empty();
    };
    const auto damaged = damagedWholeCopySources(candidate);
    for (const auto& [source, pairs] : wholeCopies) {
        if (cancelHandler->isCancelled()) return false;
        if (!candidate(source) || damaged.count(source)) continue;
        for (const auto& pair : pairs) {
            const auto& target = pair.second;
            if (plan.chosenDestinations.count(target)) {
                plan.duplicateSources.insert(source);
                plan.wholeCopySources.insert(source);
            } else if (!existingDestinationArchives.count(target) && !destinationEntries.count(target)) {
                plan.chosenDestinations.insert(target);
                plan.wholeCopies.push_back(pair);
                plan.wholeCopySources.insert(source);
            }
        }
    }
    if (cancelHandler->isCancelled()) return false;

    // 3. Targets that need no work: present already, or inside an archive a
    //    whole copy produces. Other targets of a whole-copy source stay.
    for (const auto& matched : matchedFiles) {
        if (cancelHandler->isCancelled()) return false;
        auto& targets = matched->destinations;
        targets.erase(std::remove_if(targets.begin(), targets.end(),
                                     [&](const DestinationFilePtr& target) {
                                         if (target->state == DestinationState::Exists) {
                                             flagTarget(*target, *viewBuilder, 2);
                                             matched->heldElsewhere.push_back(target);
                                             return true;
                                         }
                                         if (!plan.chosenDestinations.count(destinationArchivePath(*target).string()))
                                             return false;
                                         matched->heldElsewhere.push_back(target);
                                         return true;
                                     }),
                      targets.end());
    }

    // 4. Sources left without targets; those of whole copies go with them.
    std::vector<MatchedFilePtr> kept;
    for (auto& matched : matchedFiles) {
        if (!matched->destinations.empty()) {
            kept.push_back(std::move(matched));
            continue;
        }
        if (!plan.wholeCopySources.count(matched->archivePath)) plan.redundantSources.push_back(matched);
    }
    matchedFiles = std::move(kept);
    for (const auto& matched : matchedFiles)
        if (plan.wholeCopySources.count(matched->archivePath)) plan.stillUsedWholeSources.insert(matched->archivePath);

    // 5. Copies of one source lie together: the last of them may move it.
    //    Redundant sources are ordered with the rest when they are removed.
    std::sort(plan.wholeCopies.begin(), plan.wholeCopies.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return !cancelHandler->isCancelled();
}

}  // namespace kavrin
