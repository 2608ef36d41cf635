#include "foundation/common/absolute_path.h"

#include <climits>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/common/strings.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// `absolute` with its ".." parts taken as the system takes them: a ".."
// after a link leads to the parent of the link's target. The part up to the
// last ".." is resolved by the system as far as it exists; what follows it
// and what does not exist yet holds no link, and is normalised as text.
// A path without ".." keeps its links as they were typed.
fs::path resolveParentSteps(const fs::path& absolute) {
    std::vector<fs::path> parts;
    for (const auto& part : absolute.relative_path())
        if (!part.empty()) parts.push_back(part);
    std::size_t lastUp = parts.size();
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (parts[i] == "..") lastUp = i;
    if (lastUp == parts.size()) return absolute.lexically_normal();
    for (std::size_t end = lastUp + 1;; --end) {
        fs::path head = absolute.root_path();
        for (std::size_t i = 0; i < end; ++i) head /= parts[i];
        if (char* real = ::realpath(head.c_str(), nullptr)) {
            fs::path resolved(real);
            std::free(real);
            for (std::size_t i = end; i < parts.size(); ++i) resolved /= parts[i];
            return resolved.lexically_normal();
        }
        if (end == 0) return absolute.lexically_normal();
    }
}

}  // namespace

fs::path makeAbsolute(const fs::path& path, const fs::path& startFolder) {
    fs::path absolute;
    if (startFolder.empty() || path.is_absolute()) {
        absolute = fs::absolute(path);
    } else {
        // A relative path means nothing below a start folder that is gone.
        std::error_code ec;
        if (!fs::is_directory(startFolder, ec))
            throw fs::filesystem_error("can't resolve a path against", startFolder, path,
                                       ec ? ec : std::make_error_code(std::errc::not_a_directory));
        absolute = fs::absolute(startFolder) / path;
    }
    std::string text = resolveParentSteps(absolute).string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return addLongPathPrefix(text);
}

fs::path makeAbsolute(const fs::path& path, const fs::path& startFolder, std::error_code& ec) {
    ec.clear();
    try {
        return makeAbsolute(path, startFolder);
    } catch (const fs::filesystem_error& error) {
        ec = error.code();
    } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
    }
    return {};
}

bool isAbsoluteAndNormal(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    for (std::size_t at = 1; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const auto name = path.substr(at, end - at);
        if (name.empty() || name == "." || name == "..") return false;
        at = end + 1;
    }
    return true;
}

bool besideInOneFolder(const fs::path& file, const fs::path& other) {
    const std::string_view a = file.native(), b = other.native();
    if (a.empty() || a.back() == '/') return false;
    if (b.empty() || b.back() == '/' || a.find("//") != std::string_view::npos ||
        b.find("//") != std::string_view::npos)
        return file.has_filename() && file.parent_path() == other.parent_path();
    // The text before the last separator; "/" for a name at the root.
    auto folderOf = [](std::string_view text) {
        const auto slash = text.rfind('/');
        return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash == 0 ? 1 : slash);
    };
    return folderOf(a) == folderOf(b);
}

std::string pathAsGiven(const std::filesystem::path& absolute, const std::string& typed) {
    const std::string shown = pathText(absolute);
    return typed == shown ? shown : shown + " (given as '" + typed + "')";
}

std::string absolutePathError(const std::filesystem::filesystem_error& error) {
    std::string text = "can't determine absolute path of ";
    if (!error.path2().empty() && !error.path1().empty())
        text += pathText(error.path2()) + " in " + pathText(error.path1());  // a relative path and its start folder
    else if (!error.path1().empty())
        text += pathText(error.path1());
    else
        text += "input/output";
    return text + " due to " + error.code().message();
}

}  // namespace kavrin
