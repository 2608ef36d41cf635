// The Profiler's changes of the library's folders and profiles: delete, move by dragging, rename and create.
#include "gui/profiler/profiler_page.h"

namespace kavrin {

bool ProfilerUIDlg::profileNameClash(const QTreeWidgetItem*) const { return false; }
bool ProfilerUIDlg::folderNameClash(const QTreeWidgetItem*, const QTreeWidgetItem*) const { return false; }
void ProfilerUIDlg::deleteEntries(const DirFilePtr&, const std::vector<DirFilePtr>&, bool) {}
void ProfilerUIDlg::onListBeginDrag() {}
void ProfilerUIDlg::onTreeBeginDrag(QTreeWidgetItem*) {}
bool ProfilerUIDlg::onDragMove(const QPoint&) { return false; }
void ProfilerUIDlg::onDrop(const QPoint&) { dragMode = -1; }
void ProfilerUIDlg::dropOnFolder(QTreeWidgetItem*, QTreeWidgetItem*, const std::vector<DirFilePtr>&) {}
void ProfilerUIDlg::onEndLabelEdit(QTreeWidgetItem*, const std::string&, bool) {}
void ProfilerUIDlg::renameOrCreateFolder(QTreeWidgetItem*, const std::string&, bool) {}

}  // namespace kavrin
