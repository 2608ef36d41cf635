// The Profiler's menus and commands, the profile list's sorting and the import of an emulator.
#include "gui/profiler/profiler_page.h"

namespace kavrin {

void ProfilerUIDlg::OnCommand(int) {}
void ProfilerUIDlg::onLogContextMenu(const QPoint&) {}
void ProfilerUIDlg::onTreeContextMenu(const QPoint&) {}
void ProfilerUIDlg::onListContextMenu(const QPoint&) {}
void ProfilerUIDlg::onTreeSelChanged() {
    shownFolderKey.clear();
    const TreeItemPtr info = tree_->currentItem() ? tree_->getItemInfo(tree_->currentItem()) : nullptr;
    if (info) showFolderProfiles(info->name);
}
void ProfilerUIDlg::onListColumnClick(int) {}
int ProfilerUIDlg::compareProfiles(int, int) const { return 0; }
void ProfilerUIDlg::sortProfiles() {}

}  // namespace kavrin
