// Stages of the scan that are filled in step by step; each announces itself
// where its description gives it a first message.
#include "scanner/scanner.h"

namespace kavrin {

void Scanner::renameWrongNamedSet(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                  const std::string& romLocation, RelocatedFiles& relocatedFiles) {}

void Scanner::renameWrongNamedSampleSet(MachineScanResult& result, const std::shared_ptr<Machine>& view,
                                        const std::string& sampleLocation, RelocatedFiles& relocatedFiles) {}

void Scanner::backupAndRemoveUsed(UsedFixSources& usedFixSources, RelocatedFiles& relocatedFiles) {}

}  // namespace kavrin
