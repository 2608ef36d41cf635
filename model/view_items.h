#pragma once
// Names from datfiles made fit for the file system, and the members of a
// view's set: datfile roms, disks and samples under the name the view gives
// them, with a working flag of their own.
#include <string>

#include "foundation/common/logging.h"
#include "model/machine.h"

namespace kavrin {

// Trims white space, turns runs of characters no file name may hold into one
// "-", drops one trailing dot, and drops every dot once "./" or ".\" occurs.
// The result is never absolute, rooted or climbing: leading and trailing
// separators and "." and ".." parts are removed. keepSubfolders keeps "/"
// and "\" as separators (member names); without it "/" counts as reserved
// and "\" as a character of the name (set names). A change is logged at
// warn level unless quiet.
std::string sanitizeName(const Logger& logger, const std::string& name, const std::string& machineName,
                         const std::string& kind, bool keepSubfolders, bool quiet);

// The rom's name for lines, results and fixdats: the set's name for it, or
// the datfile's where no file name is left of that.
std::string shownName(const Rom& rom);
// A rom's key in a set's maps of findings: its name, or where no file name is
// left of it, the datfile's name behind a NUL (which no name holds), so that
// two such roms of a set ("." and "   ") stay two.
std::string findingKey(const Rom& rom);

// The name of another rom of the set that the name lies below ("a" for
// "a/b.bin"); empty where there is none. No set holds a file and a folder
// of one name, and a zip that held both could not be unpacked.
std::string romNameAbove(const Machine& set, const std::string& name);
// Why such a rom is refused.
inline std::string belowAnotherRomsName(const std::string& above) {
    return "its name lies below " + above + ", another rom's name in the set";
}

// Wrappers over a datfile item; the item stays alive as long as the wrapper.
class RomView : public Rom {
public:
    explicit RomView(RomPtr rom) : rom(std::move(rom)) {}
    const RomPtr& getWrapped() const { return rom; }

protected:
    RomPtr rom;
};

class DiskView : public Disk {
public:
    explicit DiskView(DiskPtr disk) : disk(std::move(disk)) {}
    const DiskPtr& getWrapped() const { return disk; }

protected:
    DiskPtr disk;
};

class SampleView : public Sample {
public:
    explicit SampleView(SamplePtr sample) : sample(std::move(sample)) {}
    const SamplePtr& getWrapped() const { return sample; }

protected:
    SamplePtr sample;
};

// The view has already decided which set an item belongs to, so its merge
// name reads empty. setName renames the datfile item, not this member.
class ViewNamedRom : public RomView {
public:
    ViewNamedRom(const Logger& logger, RomPtr rom, const std::string& name, const std::string& machineName);
    std::string getName() const override { return name; }
    std::string getSizeText() const override { return rom->getSizeText(); }
    std::string getCrcText() const override { return rom->getCrcText(); }
    std::uint32_t getCrc() const override { return rom->getCrc(); }
    std::uint64_t getSize() const override { return rom->getSize(); }
    std::string getSha1() const override { return rom->getSha1(); }
    std::string getMerge() const override { return {}; }
    std::string getStatus() const override { return rom->getStatus(); }
    bool isNoDump() const override { return rom->isNoDump(); }
    bool isBadDump() const override { return rom->isBadDump(); }
    bool isGoodDump() const override { return rom->isGoodDump(); }
    void setName(const std::string& newName) override { rom->setName(newName); }
    // The set's own name for it, where the one it was given is another
    // rom's in the set.
    void setNameInSet(std::string newName) { name = std::move(newName); }
    int getFlag() const override { return flag; }
    void setFlag(int value) override { flag = value; }

private:
    std::string name;
    int flag = 0;
};

class ViewNamedDisk : public DiskView {
public:
    ViewNamedDisk(const Logger& logger, DiskPtr disk, const std::string& name, const std::string& machineName);
    std::string getName() const override { return name; }
    std::string getSha1() const override { return disk->getSha1(); }
    std::string getMerge() const override { return {}; }
    std::string getStatus() const override { return disk->getStatus(); }
    bool isNoDump() const override { return disk->isNoDump(); }
    bool isBadDump() const override { return disk->isBadDump(); }
    bool isGoodDump() const override { return disk->isGoodDump(); }
    void setName(const std::string& newName) override { disk->setName(newName); }
    // The set's own name for it, where the one it was given is another
    // disk's in the set.
    void setNameInSet(std::string newName) { name = std::move(newName); }
    int getFlag() const override { return flag; }
    void setFlag(int value) override { flag = value; }

private:
    std::string name;
    int flag = 0;
};

class ViewNamedSample : public SampleView {
public:
    ViewNamedSample(const Logger& logger, SamplePtr sample, const std::string& name, const std::string& machineName,
                    bool quiet);
    std::string getName() const override { return name; }

private:
    std::string name;
};

}  // namespace kavrin
