#pragma once
// How a fix puts the items of a set in place; every fix follows it:
//  1. The set's container, its kind and its place, is chosen once per set
//     and run for each kind of item (roms, disks, samples, each below its
//     own path), when the first fix action needs it: `Scanner::setContainer`
//     (scanner_run.cpp makes one per kind and set, every action of the set
//     uses it), which asks `Scanner::determineDestinationPath`.
//  2. The places each wanted item can come from are gathered, best first:
//     the scan's choice, then every other place registered for the item,
//     none whose content failed its check in this run (`gatherPlaces`).
//  3. The items are put in place, those read from one container in one
//     batch (`Scanner::copyEntries`), and each is verified where it now is
//     (`verifyPlaced`).
//  4. An item whose place failed its check takes its next place in the same
//     run, and the damage passed over is a warning. One whose every place
//     failed its check has no source: it is missing, and the damaged places
//     are of no use. One that failed otherwise stays listed, and its
//     sources stay.
// `placeFromPlaces` runs steps 2 to 4 for the missing roms and disks. A
// wrong-named file is its item's first place: it is moved to the right name
// in one batch per container (fix_items.cpp), and one that fails its check
// hands its item over to them. A set found whole under a wrong name is first
// put whole at its container from its first place (fix_sets.cpp:
// `wholeSetPlaces`); what that leaves undone goes by its items' fixes. What
// the fixes note for the clean-up after them is `Scanner::fixRun`, started
// clean by every fix stage.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "scanner/scan_helpers.h"
#include "scanner/scanner.h"

namespace kavrin::fix {

// A place whose content failed its check in this run: no source.
bool damagedPlace(const FileInfo& place);

// The name an item bears in the set's container: a member name in an
// archive, the path of a file in a folder.
inline std::string destinationName(const FixDestination& destination, const std::string& itemName) {
    // In a folder set "\" separates like "/", as inside the archives.
    return destination.archive.empty() ? (std::filesystem::path(destination.folder) / pathKey(itemName)).string()
                                       : itemName;
}

// Step 2: the places an item can come from, best first; each where it is
// now, each once.
std::vector<FileInfo> gatherPlaces(Scanner& scanner, const std::string& fullName, const std::string& itemName,
                                   const FileInfo& first, const RelocatedFiles& relocatedFiles);

// The damaged places an item met on its way: each is a warning when another
// place served the item, or when no sound place was left (`lacking`: the
// item is missing now); otherwise the lines their reading logged are told
// (one line when they were told already), and, with `failed`, the item's
// fix counts as a failed change.
void tellDamagedPlaces(Scanner& scanner, const std::vector<FileInfo>& damaged, const std::string& itemName,
                       const std::string& setName, const FileInfo* servedFrom, bool failed, bool lacking = false);

// Step 3's check: what now bears the item's name at `target` (a member of
// the set's archive `archive` at `archivePath`, or a file) is the item. A
// verified place is one the clean-up after the fixes leaves alone; what
// bears the name otherwise is logged, listed of no use, counted as a failed
// change, and false answered.
template <typename Item>
bool verifyPlaced(Scanner& scanner, MachineScanResult& result, const std::string& setName, const Item& item,
                  const ArchivePtr& archive, const std::string& archivePath, const std::string& target);

// An item of a set with the places it can come from and the one being tried.
template <typename Item>
struct WantedItem {
    std::string name;
    ItemSource<Item> found;  // the scan's word
    std::vector<FileInfo> places;
    std::size_t next = 0;
    const FileInfo& place() const { return places[next]; }
    // The archive, or the folder of a loose file: one batch each.
    std::string container() const {
        const auto& p = place();
        return p.archivePath.empty() ? std::filesystem::path(p.name).parent_path().string() : p.archivePath;
    }
};

// Steps 2 to 4 for the wanted items of one set. `tryGroup` puts items whose
// current places lie in one container in place and answers, per item,
// whether it is there now; `keep` protects the sources of an item that
// stays listed. Answers the items left, as the scan listed them; those
// whose every place failed its check go to `lacking` instead.
template <typename Item, typename TryGroup, typename Keep>
ItemNameMap<ItemSource<Item>> placeFromPlaces(Scanner& scanner, const std::string& fullName,
                                              const RelocatedFiles& relocatedFiles,
                                              const ItemNameMap<ItemSource<Item>>& wanted, TryGroup tryGroup,
                                              Keep keep, ItemNameMap<std::shared_ptr<Item>>& lacking) {
    std::vector<WantedItem<Item>> work;
    for (const auto& [name, found] : wanted)
        work.push_back(
            {name, found, gatherPlaces(scanner, fullName, found.item->getName(), found.source, relocatedFiles)});
    // The damaged places an item met: the scan's choice, when its check
    // failed, and the places tried before `end`.
    auto damagedMet = [&](const WantedItem<Item>& w, std::size_t end) {
        std::vector<FileInfo> met;
        if (auto first = scan::currentPlace(w.found.source, relocatedFiles); damagedPlace(first))
            met.push_back(std::move(first));
        for (std::size_t i = 0; i < end && i < w.places.size(); ++i)
            if (damagedPlace(w.places[i])) met.push_back(w.places[i]);
        return met;
    };
    ItemNameMap<ItemSource<Item>> left;
    auto stays = [&](const WantedItem<Item>& w) {
        // Every place it had failed its check: no source is left, the item
        // is missing, and the damaged places are of no use. Another failure
        // was counted where it happened, and the item stays listed.
        const auto met = damagedMet(w, w.next + 1);
        const bool damageOnly =
            !met.empty() && (w.places.empty() || damagedPlace(w.places[std::min(w.next, w.places.size() - 1)]));
        if (damageOnly) {
            tellDamagedPlaces(scanner, met, w.found.item->getName(), fullName, nullptr, false, true);
            lacking.emplace(w.name, w.found.item);
            return;
        }
        tellDamagedPlaces(scanner, met, w.found.item->getName(), fullName, nullptr, false);
        keep(w);
        left.emplace(w.name, w.found);
    };
    std::erase_if(work, [&](const WantedItem<Item>& w) {
        if (!w.places.empty()) return false;
        stays(w);
        return true;
    });
    while (!work.empty()) {
        std::stable_sort(work.begin(), work.end(), [](const WantedItem<Item>& a, const WantedItem<Item>& b) {
            return a.container() < b.container();
        });
        std::vector<WantedItem<Item>> retry;
        for (std::size_t begin = 0; begin < work.size();) {
            std::size_t end = begin;
            while (end < work.size() && work[end].container() == work[begin].container()) ++end;
            std::vector<WantedItem<Item>*> group;
            for (std::size_t i = begin; i < end; ++i) group.push_back(&work[i]);
            const std::vector<bool> placed = tryGroup(group);
            for (std::size_t i = 0; i < group.size(); ++i) {
                auto& w = *group[i];
                if (placed[i]) {
                    tellDamagedPlaces(scanner, damagedMet(w, w.next), w.found.item->getName(), fullName, &w.place(),
                                      false);
                    continue;
                }
                // The next place only when this one failed its check.
                bool again = false;
                while (!again && damagedPlace(w.place()) && w.next + 1 < w.places.size()) {
                    ++w.next;
                    again = !damagedPlace(w.place());
                }
                if (again) retry.push_back(std::move(w));
                else stays(w);
            }
            begin = end;
        }
        work = std::move(retry);
    }
    return left;
}

}  // namespace kavrin::fix
