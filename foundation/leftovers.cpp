/*
 * Recognizes temporary names by their form alone, without looking at content or age. A walk over a
 * folder tree hands each entry to the iterator overload, which leaves the name test and the
 * removal to the entry overload. On a match it then keeps the walk from descending.
 */
#include "foundation/leftovers.h"

#include <algorithm>
#include <system_error>

#include "foundation/file_transfer.h"
#include "foundation/strings.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// Lower case only; an empty text passes, so callers check the length as well.
bool isHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isDecimal(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The last part of ".<target>.<tail>", empty when the name has not that form.
std::string_view hiddenTail(std::string_view name) {
    if (name.size() < 2 || name[0] != '.') return {};
    const auto dot = name.rfind('.');
    // A target of at least one character lies between the two dots.
    if (dot < 2) return {};
    return name.substr(dot + 1);
}

}  // namespace

bool isLeftoverName(std::string_view name) {
    const std::string_view part = kTransferTempSuffix;
    if (name.size() > part.size() && name.ends_with(part)) return true;
    constexpr std::string_view tmp = ".tmp";
    if (name.ends_with(tmp)) {
        const auto tail = hiddenTail(name.substr(0, name.size() - tmp.size()));
        // ".a.zip.0123456789ab.tmp" gives the tail "0123456789ab", 12 hex digits;
        // ".a.xml.4711.tmp" gives "4711", within the 10 decimal digits allowed.
        if ((tail.size() == 12 && isHex(tail)) || (!tail.empty() && tail.size() <= 10 && isDecimal(tail))) return true;
    }
    const auto tail = hiddenTail(name);
    return tail.size() >= 17 && tail.size() <= 32 && isHex(tail);
}

bool passOverLeftover(const fs::directory_entry& entry, bool remove, const Logger& logger) {
    if (!isLeftoverName(entry.path().filename().string())) return false;
    if (!remove) return true;
    std::error_code ec;
    fs::remove_all(entry.path(), ec);
    if (ec)
        logger->error("can't remove {} due to {}", pathText(entry.path()), ec.message());
    else
        logger->info("removed {}, left by an interrupted run", pathText(entry.path()));
    // Still true when the removal failed: the caller passes over the entry either way.
    return true;
}

bool passOverLeftover(fs::recursive_directory_iterator& it, bool remove, const Logger& logger) {
    if (!passOverLeftover(*it, remove, logger)) return false;
    // A removed folder can't be entered: trying to would set the walk's error and end it early.
    it.disable_recursion_pending();
    return true;
}

void removeLeftovers(const fs::path& folder, const Logger& logger) {
    std::error_code walkError;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, walkError);
    // A missing folder sets walkError at construction, so the body never runs.
    for (; !walkError && it != fs::recursive_directory_iterator(); it.increment(walkError))
        passOverLeftover(it, true, logger);
}

}  // namespace kavrin
