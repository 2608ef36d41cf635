// Adding datfiles to the Profiler's library: dropped or chosen files, folders and archives.
#include "gui/profiler/profiler_page.h"

namespace kavrin {

void ProfilerUIDlg::onDropFiles(const std::vector<std::filesystem::path>&) {}
void ProfilerUIDlg::startAddFiles(std::vector<std::filesystem::path>) {}
void ProfilerUIDlg::addFiles(const std::vector<std::filesystem::path>&) {}

}  // namespace kavrin
