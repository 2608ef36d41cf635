/*
 * Converts between a combo box's history and the entries the tool pages store per source or
 * profile, and sets a page logger's level from its text.
 */
#include "gui/shell/page_entries.h"

#include <set>

#include "gui/shell/combo_storage.h"

namespace kavrin {

std::vector<std::pair<std::string, int>> historyItems(CComboBoxStorage* box) {
    std::vector<std::pair<std::string, int>> items;
    for (const auto& [text, current] : box->getHistory()) items.emplace_back(text, current ? 1 : 0);
    return items;
}

// The answer refers into entry or to fallback itself, so both must outlive its use.
const std::string& firstItemText(const PageEntry& entry, const std::string& key, const std::string& fallback) {
    auto found = entry.find(key);
    if (found == entry.end() || found->second.empty()) return fallback;
    return found->second.front().first;
}

void restoreBoxFrom(CComboBoxStorage* box, const PageEntry& entry, const std::string& key) {
    auto found = entry.find(key);
    box->restoreHistory(found == entry.end() ? std::vector<std::pair<std::string, int>>{} : found->second);
}

// Names are compared by their exact text, and an empty history removes all entries.
void pruneEntries(SettingsMap& entries, CComboBoxStorage* box) {
    std::set<std::string> known;
    for (const auto& [text, current] : box->getHistory()) known.insert(text);
    std::erase_if(entries, [&](const auto& entry) { return !known.contains(entry.first); });
}

void applyLogLevelText(const Logger& logger, const std::string& level) {
    // A text that matches none of the four below, the empty one included, leaves the level at
    // info.
    spdlog::level::level_enum value = spdlog::level::info;
    if (level == "off") value = spdlog::level::off;
    if (level == "err") value = spdlog::level::err;
    if (level == "warn") value = spdlog::level::warn;
    if (level == "trace") value = spdlog::level::trace;
    logger->set_level(value);
}

}  // namespace kavrin
