#pragma once
// What the tool pages share to keep their values per source or profile: an
// entry maps an option key to its items (text and flag: 1 the current entry
// of a history, 0 another entry, -1 a single value).
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/common/logging.h"
#include "foundation/settings/settings.h"

namespace kavrin {

class CComboBoxStorage;

using PageEntry = std::unordered_map<std::string, std::vector<std::pair<std::string, int>>>;

inline std::string boolText(bool value) { return value ? "true" : "false"; }
// The box's history, its current entry flagged 1 (typed text enters first).
std::vector<std::pair<std::string, int>> historyItems(CComboBoxStorage* box);
// The first item's text of a key, fallback when the key has none.
const std::string& firstItemText(const PageEntry& entry, const std::string& key, const std::string& fallback);
// Restores the box from a key's items; a missing key empties it.
void restoreBoxFrom(CComboBoxStorage* box, const PageEntry& entry, const std::string& key);
// Keeps only the entries whose names are in the box's history.
void pruneEntries(SettingsMap& entries, CComboBoxStorage* box);
// A log-level choice ("info", "warn", "err", "trace", "off") on a page logger.
void applyLogLevelText(const Logger& logger, const std::string& level);

}  // namespace kavrin
