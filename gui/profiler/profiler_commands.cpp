// The Profiler's menus and commands, the profile list's sorting and the import of an emulator.
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <algorithm>

#include "foundation/archives/archive_entry_file.h"
#include "foundation/common/strings.h"
#include "foundation/settings/settings.h"
#include "foundation/settings/xml_file.h"
#include "gui/profiler/add_exe_dialog.h"
#include "gui/profiler/profiler_page.h"
#include "gui/rebuilder/result_tree.h"
#include "gui/source/source_command.h"

namespace fs = std::filesystem;

namespace kavrin {

namespace {

// The folder tree's items read their text from their info, so the editor
// starts from the shown text and the model keeps nothing: the end of the
// edit decides what becomes of the folder.
class FolderLabelDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Dynamic property under which an editor carries the index of the item it edits. The
    // closeEditor signal hands over only the editor widget, so the handler in connectTreeAndList
    // finds the item through it.
    static constexpr const char* IndexProperty = "kavrinLabelIndex";

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        // Persistent, because the tree may gain or lose rows while the editor is open. The index
        // then follows its item, or turns invalid once the item is gone.
        if (editor) editor->setProperty(IndexProperty, QVariant::fromValue(QPersistentModelIndex(index)));
        return editor;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        if (auto* line = qobject_cast<QLineEdit*>(editor)) line->setText(index.data(Qt::DisplayRole).toString());
    }
    // Empty on purpose: a commit writes nothing, and the typed text travels to onEndLabelEdit
    // through the closeEditor handler instead.
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
};

// Gives exactly -1, 0 or 1, so that compareProfiles can reverse an order by multiplying it with
// sortDirection.
int textOrder(const std::string& a, const std::string& b) {
    // UTF-16 code units, case-sensitive: "b" sorts after "C".
    const int order = toQ(a).compare(toQ(b), Qt::CaseSensitive);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

void ProfilerUIDlg::connectTreeAndList() {
    auto* delegate = new FolderLabelDelegate(tree_);
    tree_->setItemDelegate(delegate);
    // No click or key opens an editor by itself; an edit begins only through startLabelEdit.
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(delegate, &QAbstractItemDelegate::closeEditor, this,
            [this](QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
                auto* line = qobject_cast<QLineEdit*>(editor);
                // Index, text and outcome are all read now, since the editor may be deleted before
                // the queued call below runs.
                const auto index = editor->property(FolderLabelDelegate::IndexProperty).value<QPersistentModelIndex>();
                if (!line || !index.isValid()) return;
                const std::string text = fromQ(line->text());
                // Escape closes the editor with this hint. Any other way of closing it, loss of
                // focus included, counts as a finished edit and passes its text on.
                const bool cancelled = hint == QAbstractItemDelegate::RevertModelCache;
                // After the view has closed its editor: the end may remove or rebuild items.
                QMetaObject::invokeMethod(
                    this,
                    [this, index, text, cancelled] {
                        // Checked a second time because the item can be removed between the signal
                        // and this queued call.
                        if (!index.isValid()) return;
                        QTreeWidgetItem* item = tree_->itemFromIndex(index);
                        if (!item) return;
                        // Takes back the flag startLabelEdit set, so that an item is editable only
                        // during its own edit.
                        item->setFlags(item->flags() & ~Qt::ItemIsEditable);
                        onEndLabelEdit(item, text, cancelled);
                    },
                    Qt::QueuedConnection);
            });
    QHeaderView* header = profiles_->header();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    connect(header, &QHeaderView::sectionClicked, this, [this](int column) { onListColumnClick(column); });
}

// Starts an edit that ends in onEndLabelEdit by way of the closeEditor handler. The flag has to
// come before editItem, which opens no editor on an item that is not editable.
void ProfilerUIDlg::startLabelEdit(QTreeWidgetItem* item) {
    if (!item) return;
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    tree_->scrollToItem(item);
    tree_->editItem(item, 0);
}

void ProfilerUIDlg::OnCommand(int command) {
    // Changes of the library wait for the one running: the controls are
    // disabled then, so only a stray command gets here.
    auto refusedWhileBusy = [this] {
        // This only looks at the flag and does not claim the library. Rename and add-folder use it
        // since they merely open an editor here; deleting and importing claim the library with
        // beginLibraryChange.
        if (!running.load()) return false;
        logger_->warn(LibraryBusyMessage);
        return true;
    };
    switch (command) {
        case CmdCopyLog:
            runCopyCommand(command, log_, tree_);
            break;
        case CmdAutoScroll:
            if (globalSettings) {
                // The setting is flipped first and then passed to the log's sink, if it has one.
                // makeLogMenu reads the same key, so the next menu shows the new state.
                const bool on = !globalSettings->getBool("Profiler/UI/log/autoscroll");
                globalSettings->setValue("Profiler/UI/log/autoscroll", on ? "true" : "false");
                if (auto sink = listSinkOf(logger_)) sink->setAutoscroll(on);
            }
            break;
        case CmdRenameFolder: {
            // The root stands for the library itself and has no folder to rename.
            QTreeWidgetItem* caret = tree_->currentItem();
            // The busy test stands last, so the warning is logged only when a rename would
            // otherwise have started.
            if (caret && caret->parent() && !refusedWhileBusy()) startLabelEdit(caret);
            break;
        }
        case CmdDeleteFolder:
        case CmdDelete: {
            const DirFilePtr folder = getCaretFolderEntry();
            const auto profiles = command == CmdDelete ? getSelectedProfiles() : std::vector<DirFilePtr>{};
            // Deleting a folder needs a caret folder, deleting profiles needs at least one
            // selected row. For CmdDelete the folder may therefore be null here.
            if (command == CmdDeleteFolder ? !folder : profiles.empty()) break;
            if (!beginLibraryChange()) {
                logger_->warn(LibraryBusyMessage);
                break;
            }
            deleteEntries(folder, profiles, command == CmdDeleteFolder);
            endLibraryChange();
            break;
        }
        case CmdAdd: {
            const auto chosen = uiServices().filePickers->openFiles(
                {}, "XML/DAT Files (*.xml;*.dat)|*.xml;*.dat|Archives (*.zip;*.7z;*.rar)|*.zip;*.7z;*.rar|", ".xml");
            std::vector<fs::path> paths;
            for (const auto& file : chosen) paths.push_back(addLongPathPrefix(file));
            // Empty after a cancelled picker: nothing is started, whereas a drop starts its run
            // even with no usable file. There is no busy test here because startAddFiles claims
            // the library itself.
            if (!paths.empty()) startAddFiles(std::move(paths));
            break;
        }
        case CmdAddFolder: {
            QTreeWidgetItem* caret = tree_->currentItem();
            const TreeItemPtr parent = tree_->getItemInfo(caret);
            if (!parent || refusedWhileBusy()) break;
            // A placeholder with neither text nor entry id. No directory is created at this point;
            // the name typed into the label goes to onEndLabelEdit.
            auto item = makeFolderItemInfo({}, {});
            parent->children.push_back(item);
            // Inserts the caret's children not yet in the tree, the new one last.
            QTreeWidgetItem* node = tree_->expandItem(caret);
            caret->setExpanded(true);
            // Only the placeholder may go into editing. If the expansion returned some other node,
            // the user would be renaming an existing folder.
            if (node && tree_->getItemInfo(node) == item) startLabelEdit(node);
            break;
        }
        case CmdImport:
            importExecutable();
            break;
        default:
            break;
    }
}

QMenu* ProfilerUIDlg::makeLogMenu() {
    return makeLogListMenu(this, globalSettings && globalSettings->getBool("Profiler/UI/log/autoscroll"));
}

QMenu* ProfilerUIDlg::makeTreeMenu() {
    auto* menu = new QMenu(QStringLiteral("Menu"), this);
    const FilterMap none;
    addMenuCommand(menu, CmdAddFolder, "&Add Folder...", none);
    const QTreeWidgetItem* caret = tree_->currentItem();
    // Same condition as in CmdRenameFolder: an item without a parent is the root, which is offered
    // only "Add Folder".
    if (caret && caret->parent()) {
        addMenuCommand(menu, CmdDeleteFolder, "&Delete Folder...", none);
        addMenuCommand(menu, CmdRenameFolder, "&Rename Folder...", none);
    }
    return menu;
}

QMenu* ProfilerUIDlg::makeListMenu() {
    auto* menu = new QMenu(QStringLiteral("Menu"), this);
    const FilterMap none;
    addMenuCommand(menu, CmdAdd, "&Add...", none);
    addMenuCommand(menu, CmdImport, "&Import...", none);
    if (!profiles_->selectedItems().isEmpty()) addMenuCommand(menu, CmdDelete, "&Delete...", none);
    return menu;
}

namespace {

// Takes over the menu and deletes it on return; otherwise each right click would leave one more
// child on the page. The command number travels in the action's data, so a dismissed menu or an
// action without data runs nothing.
void runMenu(ProfilerUIDlg* page, QMenu* menu, const QPoint& globalAt) {
    std::unique_ptr<QMenu> owned(menu);
    if (QAction* chosen = owned->exec(globalAt); chosen && chosen->data().isValid())
        page->OnCommand(chosen->data().toInt());
}

}  // namespace

void ProfilerUIDlg::onLogContextMenu(const QPoint& at) { runMenu(this, makeLogMenu(), log_->viewport()->mapToGlobal(at)); }

void ProfilerUIDlg::onTreeContextMenu(const QPoint& at) {
    // The item under the cursor becomes the caret; empty space keeps the caret.
    if (QTreeWidgetItem* hit = tree_->itemAt(at)) tree_->setCurrentItem(hit);
    runMenu(this, makeTreeMenu(), tree_->viewport()->mapToGlobal(at));
}

void ProfilerUIDlg::onListContextMenu(const QPoint& at) {
    runMenu(this, makeListMenu(), profiles_->viewport()->mapToGlobal(at));
}

void ProfilerUIDlg::onTreeSelChanged() {
    // Cleared first, so that with no current item the key no longer names the folder shown before.
    shownFolderKey.clear();
    const TreeItemPtr info = tree_->currentItem() ? tree_->getItemInfo(tree_->currentItem()) : nullptr;
    if (info) showFolderProfiles(info->name);
}

// A click on the current sort column reverses the direction, while a new column keeps the
// direction in force. Sorted descending by column 0, a click on 2 sorts descending by date and a
// second click on 2 ascending.
void ProfilerUIDlg::onListColumnClick(int column) {
    if (column < 0 || column > 2) return;
    if (column == sortColumn) sortDirection = -sortDirection;
    sortColumn = column;
    profiles_->header()->setSortIndicator(sortColumn, sortDirection > 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    sortProfiles();
}

// a and b are positions in the shown folder's id list, not the rows' current places in the widget.
// Versions and dates are compared as text, so version "10" comes before "9" when ascending. An
// unknown folder, position or id yields 0.
int ProfilerUIDlg::compareProfiles(int a, int b) const {
    const auto list = folderContents.find(shownFolderKey);
    if (list == folderContents.end()) return 0;
    const auto& ids = list->second;
    if (a < 0 || b < 0 || static_cast<std::size_t>(a) >= ids.size() || static_cast<std::size_t>(b) >= ids.size())
        return 0;
    const auto first = entryById.find(ids[static_cast<std::size_t>(a)]);
    const auto second = entryById.find(ids[static_cast<std::size_t>(b)]);
    if (first == entryById.end() || second == entryById.end()) return 0;
    const DirFile& x = *first->second;
    const DirFile& y = *second->second;
    const int order = sortColumn == 1   ? textOrder(x.datVersion, y.datVersion)
                      : sortColumn == 2 ? textOrder(x.date, y.date)
                                        : textOrder(x.datDescription, y.datDescription);
    // With sortDirection at -1, an order of -1 becomes 1 and the first profile moves behind the
    // second.
    return order * sortDirection;
}

// Reorders the existing row items instead of rebuilding them. Taking an item out of the widget
// loses its selection and the current row, so both are noted before and restored after.
void ProfilerUIDlg::sortProfiles() {
    std::vector<QTreeWidgetItem*> rows;
    std::vector<QTreeWidgetItem*> selected;
    for (QTreeWidgetItem* row : profiles_->selectedItems()) selected.push_back(row);
    QTreeWidgetItem* current = profiles_->currentItem();
    while (profiles_->topLevelItemCount() > 0) rows.push_back(profiles_->takeTopLevelItem(0));
    // Stable, so rows that compare equal keep their previous order: sorting by version after
    // sorting by date leaves profiles of one version in their date order.
    std::stable_sort(rows.begin(), rows.end(), [this](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
        return compareProfiles(profileRowIndex(a), profileRowIndex(b)) < 0;
    });
    for (QTreeWidgetItem* row : rows) profiles_->addTopLevelItem(row);
    // NoUpdate moves the current row without selecting it, leaving the selection to the next loop.
    if (current) profiles_->setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
    for (QTreeWidgetItem* row : selected) row->setSelected(true);
}

// Writes a small "Import"/"File" document that records the export command, description, date,
// size, hash and path of the executable. It is saved as an .xml file in the caret folder.
void ProfilerUIDlg::importExecutable() {
    const auto chosen = uiServices().filePickers->openFile({}, "Executables (*)|*|", {});
    if (!chosen) return;
    const fs::path executable = addLongPathPrefix(*chosen);
    AddExeDlg dialog(this);
    // The suggested description is the file name without its extension: "emu64.exe" gives "emu64".
    dialog.description = executable.stem().string();
    if (!(runAddExeDialog ? runAddExeDialog(dialog) : dialog.DoModal())) return;
    // The description also becomes the file name, so illegal characters are replaced first.
    // Emptiness is tested below on the cleaned text.
    const std::string description =
        trimWhiteSpace(replaceCharacterRuns(dialog.description, Settings::illegalNameCharacters, "-"));
    const std::string parameter = trimWhiteSpace(dialog.exportCommand);
    std::error_code ec;
    if (description.empty() || parameter.empty() || !fs::is_regular_file(executable, ec)) return;
    if (!isExportParameter(parameter)) {
        logger_->error("can't import {}: only -listxml and -listsoftware are run", pathText(executable));
        return;
    }
    // From here on the library is claimed, so an early return has to call endLibraryChange first.
    // The checks above come earlier and have nothing to release.
    if (!beginLibraryChange()) {
        logger_->warn(LibraryBusyMessage);
        return;
    }
    const DirFilePtr folder = getCaretFolderEntry();
    // "Emu 1" with the caret on folder "Arcade" becomes "Arcade/Emu 1.xml"; without a caret folder
    // it lands at the library's top.
    const fs::path target = (folder ? folder->path : datfilesRoot) / (description + ".xml");
    // Anything there, a broken link included, or a name that can't be looked at.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        // Another datfile of that name stays as it is.
        logger_->error("can't import {}: {} exists already", pathText(executable), pathText(target));
        endLibraryChange();
        return;
    }
    try {
        ArchiveEntryFile file(executable, logger_);
        const std::string sha1 = file.getSha1();
        pugi::xml_document document;
        pugi::xml_node stub = document.append_child("Import").append_child("File");
        stub.append_attribute("command") = parameter.c_str();
        stub.append_attribute("description") = description.c_str();
        stub.append_attribute("date") = formatFileDate(executable).c_str();
        stub.append_attribute("size") = std::to_string(file.getSize()).c_str();
        // An empty hash means the executable could not be read; the attribute is then left out
        // rather than written empty.
        if (!sha1.empty()) stub.append_attribute("sha1") = sha1.c_str();
        stub.append_attribute("path") = removeLongPathPrefix(executable.string()).c_str();
        std::string reason;
        if (writeXmlFile(document, target, reason))
            logger_->info("imported {} as {}", pathText(executable), pathText(target));
        else
            logger_->error("can't write {} due to {}", pathText(target), reason);
    } catch (const std::exception& error) {
        logger_->error("can't import {} due to {}", pathText(executable), error.what());
    }
    // Also reached after a failed write or a caught exception, so neither leaves the library
    // claimed.
    endLibraryChange();
}

}  // namespace kavrin
