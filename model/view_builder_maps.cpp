// Views of the selected machines and the maps that match found files to them.
#include <algorithm>
#include <unordered_set>

#include "foundation/strings.h"
#include "model/view_builder.h"
#include "model/views.h"

namespace kavrin {

namespace {

// Adds sha1 to the texts recorded for a CRC; an empty SHA-1 counts as a text.
void addSha1(std::vector<std::string>& texts, const std::string& sha1) {
    if (std::find(texts.begin(), texts.end(), sha1) == texts.end()) texts.push_back(sha1);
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

    std::unordered_map<std::uint32_t, std::vector<std::string>> sha1sByCrc;
    auto softwareLists = datFile->getSoftwareLists();
    std::string defaultListName;
    if (datFile->getType() != DatFileType::SoftwareListCollection && !softwareLists.empty())
        defaultListName = softwareLists.begin()->first;

    std::unordered_map<std::string, std::vector<std::pair<std::string, MachinePtr>>> groups;
    std::vector<std::pair<std::string, std::string>> listNames;
    std::unordered_set<std::string> seenNames;
    for (const auto& [fullName, view] : views) {
        auto& romIndex = romIndexesBySet[fullName];
        seenNames.clear();
        std::unordered_map<std::uint32_t, std::vector<std::string>> setSha1s;
        auto roms = view->getRoms();
        for (std::size_t i = 0; i < roms.size(); ++i) {
            const auto& rom = roms[i];
            if (!seenNames.insert(rom->getName()).second) continue;
            auto crc = rom->getCrc();
            auto sha1 = rom->getSha1();
            romSizes.insert(rom->getSize());
            romsByCrc[crc].push_back({view, i});
            addSha1(sha1sByCrc[crc], sha1);
            romIndex[crc].push_back(i);
            addSha1(setSha1s[crc], sha1);
        }
        seenNames.clear();
        auto& diskIndex = diskIndexesBySet[fullName];
        auto disks = view->getDisks();
        for (std::size_t i = 0; i < disks.size(); ++i) {
            if (!seenNames.insert(disks[i]->getName()).second) continue;
            auto sha1 = disks[i]->getSha1();
            disksBySha1[sha1].push_back({view, i});
            diskIndex[sha1].push_back(i);
        }
        auto& ambiguous = ambiguousCrcsBySet[fullName];
        for (const auto& [crc, texts] : setSha1s)
            if (texts.size() >= 2) ambiguous.insert(crc);
        auto& sampleIndex = sampleIndexesBySet[fullName];
        auto samples = view->getSamples();
        for (std::size_t i = 0; i < samples.size(); ++i) {
            auto key = toLower(samples[i]->getName());
            samplesByName[key].push_back({view, i});
            sampleIndex[key].push_back(i);
        }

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
    for (const auto& [crc, texts] : sha1sByCrc)
        if (texts.size() >= 2) ambiguousCrcs.insert(crc);
}

}  // namespace kavrin
