// The Scanner page's context menus: the tree switches (each change rebuilds
// the tree on a thread of its own), copies, program-wide switches and the
// import of the Rebuilder page's values.
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <thread>

#include "foundation/common/strings.h"
#include "gui/rebuilder/rebuilder_page.h"
#include "gui/rebuilder/result_tree.h"
#include "gui/scanner/option_pages.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/app.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui/shell/page_entries.h"
#include "gui/shell/tree_ctrl.h"

namespace kavrin {

// The tree switches are added with filterMap, which holds their state under the command's number,
// so a new switch needs a row in FilterTable as well as an entry here.
QMenu* ScannerUIDlg::makeTreeMenu() {
    auto* menu = new QMenu(QStringLiteral("Menu"), this);
    auto add = [this](QMenu* into, int command, const char* text) {
        return addMenuCommand(into, command, text, filterMap);
    };
    // These two settings have no row in FilterTable. Their check mark is read from globalSettings
    // as the menu is built, and stays off when there are no settings.
    auto addSetting = [&](QMenu* into, int command, const char* text, const char* key) {
        QAction* action = add(into, command, text);
        action->setCheckable(true);
        action->setChecked(globalSettings && globalSettings->getBool(key));
    };
    QMenu* list = menu->addMenu(QStringLiteral("&List"));
    add(list, 32797, "&Complete");
    add(list, 32798, "&Fully Missing");
    add(list, 32799, "&Partly Wrong");
    add(list, 32800, "&Empty");
    list->addSeparator();
    QMenu* lists = list->addMenu(QStringLiteral("SoftwareList"));
    add(lists, 32811, "&Complete");
    add(lists, 32810, "&Fully Missing");
    add(lists, 32813, "&Partly Wrong");
    add(lists, 32812, "&Empty");
    list->addSeparator();
    add(list, 32827, "&Roms");
    add(list, 32828, "&Disks");
    add(list, 32829, "&Samples");
    addShowInfoMenu(menu, filterMap, true);
    addClipboardMenu(menu, tree_, filterMap);
    add(menu, 32807, "Auto E&xpand");
    add(menu, 32820, "&Sort By Name");
    addSetting(menu, 32822, "&Restore Results", "Scanner/UI/tree/restoreselection");
    menu->addSeparator();
    QMenu* settings = menu->addMenu(QStringLiteral("Settin&gs"));
    // Greyed out during a run or without a Rebuilder page. In the menu texts a single & marks the
    // shortcut key, and && shows one plain ampersand.
    add(settings, 32859, "&Import Current From Rebuilder")->setEnabled(!running.load() && theApp.rebuilderPage);
    addSetting(settings, 32862, "&Link Scanner && Rebuilder", "Kavrin/UI/linkScannerRebuilder");
    return menu;
}

// Tries the cheapest way first: rearranging the model already read, then opening or closing nodes
// in place, then the shared commands, and last the two commands handled here. With no model, an
// empty tree or a run in progress, the first two are passed over and the switch goes to
// onSharedCommand.
void ScannerUIDlg::onCommand(int command) {
    // What the shown tree holds is only chosen and ordered anew: at once,
    // without reading the result again.
    if (arrangesOnly(command) && treeModel_ && !running.load() && tree_->topLevelItemCount() > 0) {
        // The flag is flipped before rearrangeTree, so that the new state decides what is shown. A
        // command without a row falls through to the code below.
        if (auto row = filterMap.find(command); row != filterMap.end()) {
            row->second.second = !row->second.second;
            rearrangeTree();
            return;
        }
    }
    // Auto Expand opens or closes the shown sets where they are.
    if (command == 32807 && treeModel_ && !running.load() && tree_->topLevelItemCount() > 0) {
        auto& expand = filterMap[32807].second;
        expand = !expand;
        tree_->openChildren(tree_->topLevelItem(0), expand, showsLists());
        return;
    }
    if (onSharedCommand(command)) return;
    switch (command) {
        case 32822:
            if (globalSettings) {
                const char* key = "Scanner/UI/tree/restoreselection";
                globalSettings->setValue(key, boolText(!globalSettings->getBool(key)));
            }
            break;
        case 32859:
            // Asked again although the menu greys the entry out, since a run may have begun while
            // the menu was open.
            if (!running.load()) importFromRebuilder();
            break;
        default:
            break;
    }
}

// The two pages name their folders differently: the Rebuilder's output becomes the rom paths here,
// and its input becomes the add paths. The cast gives null for a missing page as well as for one
// of another type, and then nothing is changed.
void ScannerUIDlg::importFromRebuilder() {
    auto* rebuilder = dynamic_cast<RebuilderUIDlg*>(theApp.rebuilderPage);
    if (!rebuilder) return;
    source_->select(rebuilder->source_->getCurrent(), true);
    takeOverSource();
    romPaths_->select(rebuilder->output_->getCurrent(), true);
    copyMiscFrom(*rebuilder);
    modifiers_->filter->select(rebuilder->modifiers_->filter->getCurrent(), true);
    modifiers_->pattern->select(rebuilder->modifiers_->pattern->getCurrent(), true);
    options_->mode->select(rebuilder->options_->mode->getCurrent(), true);
    backup_->select(rebuilder->backup_->getCurrent(), true);
    modifiers_->addPaths->select(rebuilder->input_->getCurrent(), true);
    // An import never turns removing matches on: the Rebuilder's deleting only carries over when off.
    if (!rebuilder->options_->deleteInput->isChecked()) modifiers_->removeMatches->setChecked(false);
}

// Builds the tree on a worker thread and shows it on the UI thread. Once claimRun has succeeded,
// the way must lead to releaseRun, also after a failure or a stop, or the page would stay busy.
void ScannerUIDlg::startRefresh() {
    if (!claimRun()) return;
    restoring = true;
    // "&New Scan" stays enabled: it stops the refresh.
    newScan_->setText(QStringLiteral("S&top"));
    setControlsEnabled(false, true);
    std::thread([this] {
        // Declared outside the try, so a failed build still reaches the callback with an empty
        // model and the controls come back. An exception leaving the thread's function would end
        // the program.
        ArrangedScanTree model;
        try {
            model = buildResultTree(makeProgressUI(progress_, status_));
        } catch (const std::exception& error) {
            logger_->error("result tree failed due to {}", error.what());
        }
        // Looked up with contains first, because at throws for a missing key and this line is
        // outside the try.
        const bool autoExpand = filterMap.contains(32807) && filterMap.at(32807).second;
        runOnUiThread(this, [this, model, autoExpand] {
            showRefreshedTree(cancelHandler_->isCancelled() ? nullptr : takeModel(model), autoExpand);
            // With nothing shown, the model goes too, so onCommand doesn't rearrange or expand a
            // tree that isn't there.
            if (!tree_->topLevelItemCount()) treeModel_.reset();
            setControlsEnabled(true, true);
            newScan_->setText(QStringLiteral("&New Scan"));
            restoring = false;
            // Released last, when the button text, the controls and the restoring flag are back,
            // so the next run starts from a settled page.
            releaseRun();
        });
    }).detach();
}

}  // namespace kavrin
