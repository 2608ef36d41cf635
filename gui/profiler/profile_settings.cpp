// A profile's own Scanner and Rebuilder settings: its settings file, opening it, writing it back.
#include "gui/profiler/profiler_page.h"

namespace kavrin {

std::filesystem::path ProfilerUIDlg::settingsFilePath(const std::string&) const { return {}; }
void ProfilerUIDlg::saveProfileSettings() { saveOpenProfileSettings(); }
bool ProfilerUIDlg::saveOpenProfileSettings() { return true; }
void ProfilerUIDlg::onProfileDoubleClick() {}
void ProfilerUIDlg::openProfile(const std::string&) {}

}  // namespace kavrin
