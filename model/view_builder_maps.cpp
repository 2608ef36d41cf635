// Views of the selected machines and the maps that match found files to them.
#include <algorithm>
#include <unordered_set>

#include "foundation/common/strings.h"
#include "foundation/run/side_by_side.h"
#include "model/view_builder.h"
#include "model/view_items.h"
#include "model/views.h"

namespace kavrin {

namespace {

// Calls visit(position, rom) for each rom of a set that is not named like an
// earlier one. Roms left without a file name are told apart by the names
// they had: each is found, and refused, on its own.
template <typename Visit>
void forEachNamedRom(const std::vector<RomPtr>& roms, std::unordered_set<std::string>& seenNames, Visit visit) {
    seenNames.clear();
    for (std::size_t i = 0; i < roms.size(); ++i)
        if (seenNames.insert(findingKey(*roms[i])).second) visit(i, *roms[i]);
}

template <typename Item>
std::vector<std::pair<std::string, Item>> sortedByLowerKey(std::vector<std::pair<std::string, Item>> items) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return items;
}

}  // namespace

ViewBuildResult ViewBuilder::buildViews(const std::set<std::string>& selected, bool archived) {
    ViewBuildResult result;
    ViewMap selectedViews;
    ViewMap otherViews;
    auto file = [&](const std::string& fullName, MachinePtr view) {
        bool isSelected = selected.empty() || selected.count(fullName) != 0;
        if (isSelected) ++result.selectedCount;
        (isSelected ? selectedViews : otherViews).emplace(fullName, std::move(view));
    };

    switch (mergeMode) {
        case static_cast<int>(MergeMode::Full):
            result.modeText = "fully merged";
            for (const auto& [fullName, machine] : datFile->machineMap()) {
                bool ownSamples = machine->isClone() &&
                                  (machine->hasSampleClones() ||
                                   (!machine->getSamples().empty() && !machine->isSampleClone()));
                if (machine->isClone() && !ownSamples) continue;
                ++result.totalCount;
                file(fullName,
                     std::make_shared<ViewMerged>(machine, machine->getName(), archived, ownSamples, true, logger));
            }
            break;
        case static_cast<int>(MergeMode::StandAlone):
            result.modeText = "standalone";
            for (const auto& [fullName, machine] : datFile->machineMap()) {
                ++result.totalCount;
                file(fullName, std::make_shared<ViewStandAlone>(machine, machine->getName(), archived, true, logger));
            }
            break;
        case static_cast<int>(MergeMode::NonMerged): {
            result.modeText = "nonmerged";
            auto maps = buildNonMergedViews(datFile, selected, result.totalCount, result.selectedCount, logger);
            selectedViews = std::move(maps.views);
            otherViews = std::move(maps.unselectedViews);
            break;
        }
        default: {
            result.modeText = "split merged";
            auto maps = buildSplitViews(datFile, selected, result.totalCount, result.selectedCount, logger);
            selectedViews = std::move(maps.views);
            otherViews = std::move(maps.unselectedViews);
            break;
        }
    }
    views = std::move(selectedViews);
    unselectedViews = std::move(otherViews);
    return result;
}

// A view with its member lists, while the maps are made.
struct ViewBuilder::ViewMembers {
    const std::string* fullName;
    const MachinePtr* view;
    std::vector<RomPtr> roms;
    std::vector<DiskPtr> disks;
    std::vector<SamplePtr> samples;
};

void ViewBuilder::buildHashMaps() {
    romIndexesBySet.clear();
    sampleIndexesBySet.clear();
    diskIndexesBySet.clear();
    ambiguousCrcsBySet.clear();
    romsByCrc.clear();
    samplesByName.clear();
    disksBySha1.clear();
    ambiguousCrcs.clear();
    romSizes.clear();
    softwareListNames.clear();
    viewsBySoftwareList.clear();

    // The groups need no member lists: they are made beside them.
    runSideBySide({[&] { fillItemMaps(); }, [&] { groupBySoftwareList(); }});
}

void ViewBuilder::fillItemMaps() {
    // A view makes its member lists on first use, with their messages: they
    // are made here one view after the other, in the order of the views, so
    // that the maps can then be filled side by side.
    std::vector<ViewMembers> members;
    members.reserve(views.size());
    std::size_t romCount = 0;
    for (const auto& [fullName, view] : views) {
        members.push_back({&fullName, &view, view->getRoms(), view->getDisks(), view->getSamples()});
        romCount += members.back().roms.size();
    }
    runSideBySide({[&] { fillRomMaps(members, romCount); }, [&] { fillDiskAndSampleMaps(members); }});
}

void ViewBuilder::fillRomMaps(const std::vector<ViewMembers>& members, std::size_t romCount) {
    // The maps are only looked up: room for all of them at once spares the
    // rehashes. Three pieces side by side, each skipping the roms named like
    // an earlier one of their set.
    auto perSet = [&] {
        romIndexesBySet.reserve(members.size());
        ambiguousCrcsBySet.reserve(members.size());
        std::unordered_set<std::string> seenNames;
        for (const auto& set : members) {
            auto& romIndex = romIndexesBySet[*set.fullName];
            romIndex.reserve(set.roms.size());
            bool sharedCrc = false;
            forEachNamedRom(set.roms, seenNames, [&](std::size_t i, const Rom& rom) {
                auto& positions = romIndex[rom.getCrc()];
                positions.push_back(i);
                sharedCrc = sharedCrc || positions.size() > 1;
            });
            // Two SHA-1 texts behind one CRC of the set (an empty one counts).
            auto& ambiguous = ambiguousCrcsBySet[*set.fullName];
            if (!sharedCrc) continue;
            for (const auto& [crc, positions] : romIndex) {
                const auto first = set.roms[positions.front()]->getSha1();
                for (std::size_t p = 1; p < positions.size(); ++p)
                    if (set.roms[positions[p]]->getSha1() != first) {
                        ambiguous.insert(crc);
                        break;
                    }
            }
        }
    };
    auto byCrc = [&] {
        romsByCrc.reserve(romCount);
        std::unordered_set<std::string> seenNames;
        for (const auto& set : members)
            forEachNamedRom(set.roms, seenNames, [&](std::size_t i, const Rom& rom) {
                romSizes.insert(rom.getSize());
                romsByCrc[rom.getCrc()].push_back({*set.view, i});
            });
    };
    auto ambiguousAnywhere = [&] {
        // Per CRC the first SHA-1 text met, and whether another one was met too.
        struct Sha1Texts {
            std::string first;
            bool several = false;
        };
        std::unordered_map<std::uint32_t, Sha1Texts> sha1sByCrc;
        sha1sByCrc.reserve(romCount);
        std::unordered_set<std::string> seenNames;
        for (const auto& set : members)
            forEachNamedRom(set.roms, seenNames, [&](std::size_t, const Rom& rom) {
                auto [texts, fresh] = sha1sByCrc.try_emplace(rom.getCrc());
                if (fresh)
                    texts->second.first = rom.getSha1();
                else if (!texts->second.several && texts->second.first != rom.getSha1())
                    texts->second.several = true;
            });
        for (const auto& [crc, texts] : sha1sByCrc)
            if (texts.several) ambiguousCrcs.insert(crc);
    };
    runSideBySide({perSet, byCrc, ambiguousAnywhere});
}

void ViewBuilder::fillDiskAndSampleMaps(const std::vector<ViewMembers>& members) {
    diskIndexesBySet.reserve(members.size());
    sampleIndexesBySet.reserve(members.size());
    std::unordered_set<std::string> seenNames;
    for (const auto& set : members) {
        seenNames.clear();
        auto& diskIndex = diskIndexesBySet[*set.fullName];
        for (std::size_t i = 0; i < set.disks.size(); ++i) {
            if (!seenNames.insert(set.disks[i]->getName()).second) continue;
            auto sha1 = set.disks[i]->getSha1();
            disksBySha1[sha1].push_back({*set.view, i});
            diskIndex[sha1].push_back(i);
        }
        auto& sampleIndex = sampleIndexesBySet[*set.fullName];
        for (std::size_t i = 0; i < set.samples.size(); ++i) {
            auto key = toLower(set.samples[i]->getName());
            samplesByName[key].push_back({*set.view, i});
            sampleIndex[key].push_back(i);
        }
    }
}

void ViewBuilder::groupBySoftwareList() {
    auto softwareLists = datFile->getSoftwareLists();
    std::string defaultListName;
    if (datFile->getType() != DatFileType::SoftwareListCollection && !softwareLists.empty())
        defaultListName = softwareLists.begin()->first;

    std::unordered_map<std::string, std::vector<std::pair<std::string, MachinePtr>>> groups;
    std::vector<std::pair<std::string, std::string>> listNames;
    for (const auto& [fullName, view] : views) {
        auto group = view->getSoftwareListName();
        if (group.empty()) group = defaultListName;
        auto [slot, fresh] = groups.try_emplace(group);
        if (fresh) {
            auto known = softwareLists.find(group);
            if (known != softwareLists.end()) listNames.emplace_back(known->second, group);
        }
        slot->second.emplace_back(toLower(view->getDescription()), view);
    }

    for (auto& [group, members] : groups) {
        auto& list = viewsBySoftwareList[group];
        list.reserve(members.size());
        for (auto& member : sortedByLowerKey(std::move(members))) list.push_back(std::move(member.second));
    }
    std::stable_sort(listNames.begin(), listNames.end(),
                     [](const auto& a, const auto& b) { return toLower(a.first) < toLower(b.first); });
    softwareListNames = std::move(listNames);
}

void ViewBuilder::buildHashMapsAndDestinations(const std::filesystem::path& root) {
    // The destinations read the machines' own attributes, never the member
    // lists that the maps make.
    runSideBySide({[&] { buildHashMaps(); }, [&] { buildDestinationPatterns(root); }});
}

}  // namespace kavrin
