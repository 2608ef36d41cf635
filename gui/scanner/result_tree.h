#pragma once
// The Scanner's result as a tree model: the datfile, its software lists,
// the sets by status (complete, fully missing, partly wrong, empty) with
// their issues, and the unneeded entries of the scanned folders. Joins the
// scan result file (the sets with problems) with the scanner's views (all
// selected sets). Built off the UI thread; the page shows the model.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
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

// A set's node with what its text and tip are made of in either order.
struct ScanTreeSet {
    TreeItemPtr node;       // image, name, issues
    std::string labels[2];  // "description [name]", "name [description]"
    std::string details;    // the brackets after the label (clones, info)
    std::string clonesTip;  // the tip after the label; empty for none
};

// The sets of the datfile or of one software list, of every status.
struct ScanTreeSets {
    std::vector<ScanTreeSet> sets;       // by description
    std::vector<std::size_t> nameOrder;  // the same, by name
    std::uint64_t total = 0;
    bool anyShown = false, allEmpty = true, allMissing = true, anyEmpty = false;
};

struct ScanTreeList {
    std::string name, description;
    bool listed = false;  // the result lists it
    ScanTreeSets sets;
};

// What the tree is built of, read once from the result and the views for
// every status: the List switches and Sort By Name choose from it and order
// it without reading the result again, which takes seconds on a full list.
struct ScanTreeModel {
    std::string rootText;
    TreeItemPtr unneeded;  // null when nothing is
    bool collection = false;
    std::vector<ScanTreeList> lists;  // a collection's, by description
    std::vector<std::size_t> listNameOrder;
    ScanTreeSets sets;  // otherwise
    bool withSizes = false;  // the lists' texts carry their sizes
};

// Null when cancelled. Read by the switches of the input that are no
// arranging ones (arrangesOnly).
std::shared_ptr<ScanTreeModel> buildScanTreeModel(const ScanTreeInput& input, const CancelHandler& cancel);
// The tree the switches show of the model: the root and the lists made
// anew, the sets' nodes the model's own, their texts in the order shown.
// For a model whose tree is shown, on the UI thread, where the tree control
// reads those texts.
TreeItemPtr arrangeScanTree(ScanTreeModel& model, const std::map<int, bool>& switches);
// A model not shown yet with the tree of the switches it was built with,
// arranged on the thread that built it: on the window's thread, a full
// list's arrangement holds the window a tenth of a second.
struct ArrangedScanTree {
    std::shared_ptr<ScanTreeModel> model;  // null for none
    TreeItemPtr root;
    std::map<int, bool> switches;
};
// Whether the switch only chooses or orders what a model holds (the List
// switches by status, Sort By Name).
bool arrangesOnly(int command);

// Null when cancelled.
TreeItemPtr buildScanResultTree(const ScanTreeInput& input, const CancelHandler& cancel);

}  // namespace kavrin
