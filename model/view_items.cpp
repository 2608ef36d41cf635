#include "model/view_items.h"

#include <string_view>

#include "foundation/common/path_key.h"
#include "foundation/common/strings.h"

namespace kavrin {

namespace {

// Removes leading and trailing separators and every "." or ".." part with
// the separators after it, so the name stays inside the folder it is put in.
std::string confineToFolder(const std::string& name, std::string_view separators) {
    std::string out;
    std::size_t pos = 0;
    while (pos < name.size()) {
        std::size_t end = name.find_first_of(separators, pos);
        if (end == std::string::npos) end = name.size();
        std::size_t next = name.find_first_not_of(separators, end);
        if (next == std::string::npos) next = name.size();
        std::string_view part(name.data() + pos, end - pos);
        if (!part.empty() && part != "." && part != "..") out.append(name, pos, next - pos);
        pos = next;
    }
    std::size_t last = out.find_last_not_of(separators);
    out.erase(last == std::string::npos ? 0 : last + 1);
    return out;
}

}  // namespace

std::string sanitizeName(const Logger& logger, const std::string& name, const std::string& machineName,
                         const std::string& kind, bool keepSubfolders, bool quiet) {
    std::string result = trimWhiteSpace(name);

    // Only "/" separates folders, in set names and member names alike: a
    // backslash is a character like any other, which a set's file, an
    // archive member and a datfile of its folder hold as it is (on Windows,
    // where it separates folders too, it would be reserved like "/"). A set
    // name is one file or folder name; member names may hold folders.
    const std::string_view separators = "/";
    std::string_view reserved = keepSubfolders ? std::string_view(":\"*?<>|") : std::string_view("/:\"*?<>|");
    if (result.find_first_of(reserved) != std::string::npos) {
        std::string replaced;
        for (std::size_t i = 0; i < result.size(); ++i) {
            if (reserved.find(result[i]) == std::string_view::npos) {
                replaced += result[i];
            } else if (i == 0 || reserved.find(result[i - 1]) == std::string_view::npos) {
                replaced += '-';
            }
        }
        result = std::move(replaced);
    }

    if (!result.empty() && result.back() == '.') result.pop_back();

    if (result.find("./") != std::string::npos) std::erase(result, '.');

    if (result.find_first_of(separators) != std::string::npos || result == "." || result == "..")
        result = confineToFolder(result, separators);

    if (result != name && !quiet) {
        if (!machineName.empty())
            logger->warn("changed {} name '{}' in machine '{}' to '{}'", kind, name, machineName, result);
        else
            logger->warn("changed {} name '{}' to '{}'", kind, name, result);
    }
    return result;
}

std::string shownName(const Rom& rom) {
    auto name = rom.getName();
    if (!name.empty()) return name;
    const auto* view = dynamic_cast<const RomView*>(&rom);
    return view ? view->getWrapped()->getName() : name;
}

std::string findingKey(const Rom& rom) {
    auto name = rom.getName();
    if (!name.empty()) return name;
    return std::string(1, '\0') + shownName(rom);
}

std::string romNameAbove(const Machine& set, const std::string& name) {
    if (name.find('/') == std::string::npos) return {};
    const auto roms = set.getRoms();
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
        const std::string_view folder(name.data(), at);
        if (folder.empty()) continue;
        for (const auto& rom : roms)
            if (pathsEqual(rom->getName(), folder)) return rom->getName();
    }
    return {};
}

ViewNamedRom::ViewNamedRom(const Logger& logger, RomPtr rom, const std::string& name, const std::string& machineName)
    : RomView(std::move(rom)), name(sanitizeName(logger, name, machineName, "rom", true, false)) {}

ViewNamedDisk::ViewNamedDisk(const Logger& logger, DiskPtr disk, const std::string& name,
                             const std::string& machineName)
    : DiskView(std::move(disk)), name(sanitizeName(logger, name, machineName, "disk", true, false)) {}

ViewNamedSample::ViewNamedSample(const Logger& logger, SamplePtr sample, const std::string& name,
                                 const std::string& machineName, bool quiet)
    : SampleView(std::move(sample)), name(sanitizeName(logger, name, machineName, "sample", true, quiet)) {}

}  // namespace kavrin
