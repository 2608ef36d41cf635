#pragma once
// The Scanner's result as a tree model: the datfile, its software lists,
// the sets by status (complete, fully missing, partly wrong, empty) with
// their issues, and the unneeded entries of the scanned folders. Joins the
// scan result file (the sets with problems) with the scanner's views (all
// selected sets). Built off the UI thread; the page shows the model.
#include <map>
#include <memory>
#include <vector>

#include <pugixml.hpp>

#include "gui/shell/tree_ctrl.h"

namespace kavrin {

class CancelHandler;
class ViewBuilder;

enum ScanIcon : int {
    ScanIconRom = 0,
    ScanIconSample,
    ScanIconDisk,
    ScanIconBad,
    ScanIconGood,
    ScanIconFile,
    ScanIconFolder,
    ScanIconError,
    ScanIconWarning,
    ScanIconMachine,
    ScanIconEmpty,
    ScanIconDatabase,
};

struct ScanTreeInput {
    const ViewBuilder* views = nullptr;
    const pugi::xml_document* result = nullptr;
    std::vector<std::shared_ptr<pugi::xml_document>> datfileDocuments;
    std::map<int, bool> switches;  // command -> flag
    bool fullMergeMode = false;
    bool hasSamplePaths = false;
    int requiredChdVersion = 5;
};

// Null when cancelled.
TreeItemPtr buildScanResultTree(const ScanTreeInput& input, const CancelHandler& cancel);

}  // namespace kavrin
