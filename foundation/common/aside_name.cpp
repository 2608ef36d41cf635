/*
 * Builds a numbered private name from a file's name and recovers the original, accepting only
 * suffixes the builder itself writes.
 */
#include "foundation/common/aside_name.h"

#include <charconv>
#include <system_error>

namespace kavrin {

namespace {

constexpr std::string_view kAsideMark = ".kavrin-remove";

}  // namespace

std::string asideName(const std::string& name, int n) {
    return name + std::string(kAsideMark) + (n == 1 ? std::string() : std::to_string(n));
}

std::string nameBeforeAside(std::string_view name) {
    // The last mark counts, so one layer comes off: "a.kavrin-remove.kavrin-remove2" gives
    // "a.kavrin-remove".
    const auto at = name.rfind(kAsideMark);
    if (at == std::string_view::npos || at == 0) return {};
    const auto number = name.substr(at + kAsideMark.size());
    if (!number.empty()) {
        int value = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        // Refuses "1", "02" and "2x": asideName writes 1 as no number at all.
        if (error != std::errc() || end != number.data() + number.size() || number.front() == '0' || value < 2 ||
            value > kAsideNames)
            return {};
    }
    return std::string(name.substr(0, at));
}

}  // namespace kavrin
