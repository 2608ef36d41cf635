#pragma once
// The names an archive writer gives its members.
#include <string_view>

#include "foundation/common/strings.h"

namespace kavrin {

// Why the name can't name a member below the archive's root; null when it
// can: not empty, not rooted, not ending in a separator, and no part of it
// ".", ".." or blanks only. Only "/" separates; a backslash is part of a
// name. A run of separators inside the name counts once, as names are
// compared and as the writers store them ("a//b" is the member "a/b", as
// it is the file "a/b" in a folder).
inline const char* memberNameFault(std::string_view name) {
    if (name.empty()) return "its name is empty";
    if (name.front() == '/') return "its name begins with \"/\"";
    if (name.back() == '/') return "its name ends in \"/\"";
    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t end = name.find('/', begin);
        if (end == std::string_view::npos) end = name.size();
        const auto part = name.substr(begin, end - begin);
        if (part == "." || part == "..") return "its name has a \".\" or \"..\" part, which no member name may have";
        if (!part.empty() && part.find_first_not_of(" \t") == std::string_view::npos)
            return "its name has a part of blanks only, which no member name may have";
        begin = end + 1;
    }
    return nullptr;
}

inline bool isMemberName(std::string_view name) { return memberNameFault(name) == nullptr; }

inline constexpr const char* kNotUtf16Name = "its name is not UTF-8, and a 7z archive stores names as UTF-16";

// Why a zip, or a 7z (`sevenZip`), can't hold a member of the name; null
// where it can.
inline const char* memberNameRefusal(std::string_view name, bool sevenZip) {
    if (const char* fault = memberNameFault(name)) return fault;
    if (sevenZip && !isValidUtf8(name)) return kNotUtf16Name;
    return nullptr;
}

// The longest name of one file or folder (NAME_MAX), in bytes.
inline constexpr std::size_t kFileNameBytes = 255;

inline constexpr const char* kNoFileName = "its name is no file name";

// Why a set folder can't hold a file of the name (each part a folder's or
// the file's name, "/" separating): null where it can. A name made fit for
// a file system that is left empty ("." and ".." parts and blanks go) names
// nothing in any kind of set.
inline const char* fileNameRefusal(std::string_view name) {
    if (name.empty()) return kNoFileName;
    for (std::size_t begin = 0; begin <= name.size();) {
        std::size_t end = name.find('/', begin);
        if (end == std::string_view::npos) end = name.size();
        if (end - begin > kFileNameBytes)
            return "its name has a part of more than 255 bytes, longer than a file name may be";
        begin = end + 1;
    }
    return nullptr;
}

// Why a set of the kind can't hold a rom of the name; null where it can.
enum class SetKind { Folder, Zip, SevenZip };
inline const char* setNameRefusal(std::string_view name, SetKind kind) {
    if (name.empty()) return kNoFileName;
    return kind == SetKind::Folder ? fileNameRefusal(name) : memberNameRefusal(name, kind == SetKind::SevenZip);
}

}  // namespace kavrin
