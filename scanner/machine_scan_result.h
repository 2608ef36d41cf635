#pragma once
// What a scan found wrong with one selected set. An empty record is a
// complete set; the items are shared with the set's view.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/common/path_key.h"
#include "foundation/files/file_info.h"

namespace kavrin {

class Rom;
class Disk;
class Sample;

// An item with the file that holds it (under a wrong name, or the source
// chosen to supply it).
template <typename Item>
struct ItemSource {
    std::shared_ptr<Item> item;
    FileInfo source;
};

struct DiskVersion {
    std::shared_ptr<Disk> disk;
    int version = 0;
};

// Item names are compared as paths: "sub/a.bin" and "sub\a.bin" are one key.
template <typename Value>
using ItemNameMap = std::unordered_map<std::string, Value, PathKeyHash, PathKeyEqual>;

// A missing rom that a source could supply but the set's container can't
// hold under its name: the source, the container and why.
struct RefusedRom {
    FileInfo source;
    std::string container;
    std::string reason;
};

class MachineScanResult {
public:
    ItemNameMap<std::shared_ptr<Rom>> missingRoms;
    ItemNameMap<std::shared_ptr<Disk>> missingDisks;
    ItemNameMap<std::shared_ptr<Sample>> missingSamples;
    ItemNameMap<DiskVersion> wrongVersionDisks;
    ItemNameMap<ItemSource<Rom>> wrongNamedRoms;
    ItemNameMap<ItemSource<Disk>> wrongNamedDisks;
    ItemNameMap<ItemSource<Sample>> wrongNamedSamples;
    ItemNameMap<ItemSource<Rom>> fixableMissingRoms;
    ItemNameMap<ItemSource<Rom>> fixAttemptedRoms;
    ItemNameMap<ItemSource<Disk>> fixableMissingDisks;
    ItemNameMap<ItemSource<Disk>> fixAttemptedDisks;
    // Missing roms (they are in `missingRoms` too, not fixable) that a fix
    // refuses for the set's container, each with one line.
    ItemNameMap<RefusedRom> refusedRoms;
    std::vector<FileInfo> unneeded;
    // Cleared by the missing-item lookup of one set while others read it.
    std::atomic<bool> wholeSetMissing{false};
    // Guards the maps while tasks of other sets read them during the
    // missing-item lookup; the record's own task takes it when it changes them.
    mutable std::mutex mutex;

    MachineScanResult() = default;
    MachineScanResult(const MachineScanResult& other) { *this = other; }
    MachineScanResult& operator=(const MachineScanResult& other) {
        if (this == &other) return *this;
        missingRoms = other.missingRoms;
        missingDisks = other.missingDisks;
        missingSamples = other.missingSamples;
        wrongVersionDisks = other.wrongVersionDisks;
        wrongNamedRoms = other.wrongNamedRoms;
        wrongNamedDisks = other.wrongNamedDisks;
        wrongNamedSamples = other.wrongNamedSamples;
        fixableMissingRoms = other.fixableMissingRoms;
        fixAttemptedRoms = other.fixAttemptedRoms;
        fixableMissingDisks = other.fixableMissingDisks;
        fixAttemptedDisks = other.fixAttemptedDisks;
        refusedRoms = other.refusedRoms;
        unneeded = other.unneeded;
        wholeSetMissing.store(other.wholeSetMissing.load());
        return *this;
    }

    // The attempted copies do not count: they only remember what a fix tried.
    bool hasIssues() const {
        return !missingRoms.empty() || !missingDisks.empty() || !missingSamples.empty() ||
               !wrongNamedRoms.empty() || !wrongNamedDisks.empty() || !wrongNamedSamples.empty() ||
               !fixableMissingRoms.empty() || !fixableMissingDisks.empty() || !unneeded.empty() ||
               wholeSetMissing.load() || !wrongVersionDisks.empty();
    }
};

}  // namespace kavrin
