#pragma once
// The path lists of the Scanner and Rebuilder pages' boxes.
#include <string>
#include <vector>

#include "foundation/common/strings.h"

namespace kavrin {

// The paths of a ";"-separated text, empty parts dropped.
inline std::vector<std::string> splitPaths(const std::string& text) {
    std::vector<std::string> parts;
    for (auto& part : splitString(text, ";"))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

}  // namespace kavrin
