// Stages of the scan that are filled in step by step; each announces itself
// where its description gives it a first message.
#include "scanner/scanner.h"

namespace kavrin {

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
