// Stages of the scan that are filled in step by step; each announces itself
// where its description gives it a first message.
#include "scanner/scanner.h"

namespace kavrin {

void Scanner::backupAndRemoveUsed(UsedFixSources& usedFixSources, RelocatedFiles& relocatedFiles) {}

}  // namespace kavrin
