// Stages of the scan that are filled in step by step; each announces itself
// where its description gives it a first message.
#include "scanner/scanner.h"

namespace kavrin {

void Scanner::analyzePaths() {}

void Scanner::analyzePath(const std::string& basePath, const std::filesystem::path& relativeFolder,
                          std::vector<std::string>& foundEntries, SetOccurrenceMap& setOccurrences,
                          SetLocationMap& setLocations, PreferredPathMap& preferredPaths, bool isSamplePath) {}

void Scanner::testFoundUnneeded() { getLogger()->info("test found unneeded"); }

void Scanner::determineUnneededWrongName(const std::filesystem::path& entry) {}

void Scanner::determineUnneededWrongNameSample(const std::filesystem::path& entry) {}

void Scanner::scanMachines() { getLogger()->info("scan machines"); }

void Scanner::scanSet(const std::shared_ptr<Machine>& view, MachineScanResult& result) {}

void Scanner::scanBackupAndAddPaths() { getLogger()->info("analyzing backup and addpaths"); }

void Scanner::analyzeAddFile(const std::filesystem::directory_entry& file) {}

void Scanner::updateMissingInformation() { getLogger()->info("update missing information"); }

void Scanner::findRomInValidSets(const std::string& setName, const std::shared_ptr<Rom>& rom) {}

void Scanner::findDiskInValidSets(const std::string& setName, const std::shared_ptr<Disk>& disk) {}

std::shared_ptr<FileInfo> Scanner::chooseFixSource(const std::string& itemKey, const std::string& setName) {
    std::lock_guard lock(fixSourcesMutex);
    auto found = fixSourcesByItem.find(itemKey);
    if (found == fixSourcesByItem.end() || found->second.empty()) return nullptr;
    return found->second.front();
}

void Scanner::renameWrongNamedSet(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                  const std::string& romLocation, RelocatedFiles& relocatedFiles) {}

void Scanner::renameWrongNamedSampleSet(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                        const std::string& sampleLocation, RelocatedFiles& relocatedFiles) {}

void Scanner::addFixableMissingRoms(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                    const std::string& romLocation, UsedFixSources& usedFixSources,
                                    RelocatedFiles& relocatedFiles) {}

void Scanner::addFixableMissingDisks(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                     const std::string& diskLocation, UsedFixSources& usedFixSources,
                                     RelocatedFiles& relocatedFiles) {}

void Scanner::fixWrongNamedRoms(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                const std::string& romLocation, RelocatedFiles& relocatedFiles,
                                ItemNameMap<ItemSource<Rom>>& wrongNamedRoms) {}

void Scanner::fixWrongNamedDisks(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                 const std::string& diskLocation, RelocatedFiles& relocatedFiles,
                                 ItemNameMap<ItemSource<Disk>>& wrongNamedDisks) {}

void Scanner::fixWrongNamedSamples(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                   const std::string& sampleLocation, RelocatedFiles& relocatedFiles,
                                   ItemNameMap<ItemSource<Sample>>& wrongNamedSamples) {}

void Scanner::backupAndRemoveUsed(UsedFixSources& usedFixSources, RelocatedFiles& relocatedFiles) {}

}  // namespace kavrin
