// Where every set belongs below a root folder, from the destination pattern.
#include <algorithm>
#include <tuple>

#include "foundation/common/strings.h"
#include "foundation/files/safe_paths.h"
#include "foundation/settings/settings.h"
#include "model/datfile_open.h"
#include "model/view_builder.h"
#include "model/views.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

enum PlaceholderId { Year = 0, Manufacturer = 1, SoftList = 2, Bios = 3, Type = 4, BiosSplit = 5, FirstChar = 6 };

// Keeps the folder level of a placeholder without a value: "#YEAR#/#TYPE#" for a set of no known
// year starts with "-/".
std::string orDash(std::string value) { return value.empty() ? "-" : value; }

// Without leading separators: a pattern that expands to a rooted path (an
// empty "#SOFTLIST#" outside software lists) still stays below the root.
std::string relativePattern(std::string pattern) {
    // A pattern of separators alone becomes empty, which means the root itself.
    auto first = pattern.find_first_not_of("/\\");
    return first == std::string::npos ? std::string() : pattern.substr(first);
}

}  // namespace

std::string normalizeDestinationPattern(const DatFile* datFile, const std::string& text) {
    // The list folder goes in front before trailing separators are cut, so an empty text for a
    // collection ends as "#SOFTLIST#". A null datFile gets no list folder.
    std::string result = (datFile && datFile->getType() == DatFileType::SoftwareListCollection) ? "#SOFTLIST#/" : "";
    std::string given = text;
    for (auto& c : given)
        if (c == '\\') c = '/';
    result += given;
    while (!result.empty() && result.back() == '/') result.pop_back();
    return replaceCharacterRuns(result, Settings::illegalPatternCharacters, "-");
}

// Puts "x" for each placeholder and tests the result twice, as typed and with one more folder
// above it. "../#YEAR#" becomes "../x": that leaves the root when taken alone, but below a list
// folder "x/../x" stays inside, so the kind of datfile decides. "../../#YEAR#" leaves in both
// cases.
std::optional<fs::path> patternLeavesRoot(const std::string& text, const fs::path& root, const fs::path& datfile) {
    // A placeholder gives a name, never "..", "." or a separator; an empty
    // one (a set of no software list) only leads further up than a name.
    const auto placeholders = createDestinationPlaceholders();
    std::string named;
    // The null datfile keeps "#SOFTLIST#/" out of the pattern; the second test below adds that
    // level itself.
    const std::string pattern = normalizeDestinationPattern(nullptr, text);
    // Each step takes a whole placeholder or copies one character, so "#YEAR#/a" becomes "x/a" and
    // an unknown "#foo#" stays as it is.
    for (std::size_t at = 0; at < pattern.size();) {
        const auto placeholder = std::find_if(placeholders.begin(), placeholders.end(), [&](const auto& p) {
            return pattern.compare(at, p.text.size(), p.text) == 0;
        });
        if (placeholder == placeholders.end()) {
            named += pattern[at++];
        } else {
            named += 'x';
            at += placeholder->text.size();
        }
    }
    const std::string alone = relativePattern(named);
    // The added "set" stands for the set's own name, so that the root itself counts as a valid
    // folder.
    if (liesBelowByText(root / alone / "set", root)) return std::nullopt;
    // The datfile is looked at last, and only if the extra level would bring the path back inside.
    if (liesBelowByText(root / "x" / alone / "set", root) && mayBeSoftwareListCollection(datfile)) return std::nullopt;
    return (root / alone).lexically_normal();
}

void warnOfUnknownPlaceholders(const std::string& pattern, const Logger& logger) {
    const auto placeholders = createDestinationPlaceholders();
    auto isNameCharacter = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    // Takes the "#" characters in pairs. A single one left over ends the search, and "##" is
    // passed over without a warning.
    for (std::size_t at = pattern.find('#'); at != std::string::npos;) {
        const auto close = pattern.find('#', at + 1);
        if (close == std::string::npos) break;
        const std::string word = pattern.substr(at + 1, close - at - 1);
        if (word.empty() || !std::all_of(word.begin(), word.end(), isNameCharacter)) {
            // Not a placeholder's shape: the closing "#" may open one.
            at = close;
            continue;
        }
        const std::string text = pattern.substr(at, close - at + 1);
        if (std::none_of(placeholders.begin(), placeholders.end(),
                         [&](const DestinationPlaceholder& p) { return p.text == text; }) && logger)
            logger->warn("the pattern {} holds {}, which is no placeholder: it is taken as a folder name (the "
                         "placeholders are #BIOS#, #YEAR#, #SOFTLIST#, #MANUFACTURER#, #TYPE#, #FIRSTCHAR#, "
                         "#BIOSSPLIT#)",
                         pattern, text);
        // Both "#" of a well-formed word are used up, so the closing one can't open the next word.
        at = pattern.find('#', close + 1);
    }
}

// The path check, the warning and the expansion share this list. A new entry also needs a case in
// expandDestinationPattern, or it expands to nothing, and a place in the text of the warning,
// which spells the names out.
std::vector<DestinationPlaceholder> createDestinationPlaceholders() {
    std::vector<DestinationPlaceholder> list;
    for (auto [text, id] : {std::pair{"#YEAR#", Year}, {"#MANUFACTURER#", Manufacturer}, {"#TYPE#", Type},
                            {"#BIOSSPLIT#", BiosSplit}, {"#SOFTLIST#", SoftList}, {"#BIOS#", Bios},
                            {"#FIRSTCHAR#", FirstChar}})
        list.push_back({text, id});
    return list;
}

std::pair<std::string, std::string> ViewBuilder::expandDestinationPattern(
    const MachinePtr& view, const std::string& pattern, const std::vector<DestinationPlaceholder>& placeholders) {
    auto fullName = view->getFullName();
    if (pattern.empty() || pattern.find('#') == std::string::npos) return {fullName, pattern};

    // The first match wins: a BIOS that is also a device gets the BIOS name.
    auto typeName = [&] {
        if (view->isBios()) return biosTypeName;
        if (view->isDevice()) return deviceTypeName;
        if (view->isMechanical()) return mechanicalTypeName;
        return defaultTypeName;
    };
    std::string expanded = pattern;
    for (const auto& placeholder : placeholders) {
        // The getters of the view are called only for placeholders the pattern holds.
        if (expanded.find(placeholder.text) == std::string::npos) continue;
        std::string value;
        switch (placeholder.id) {
            case Year: value = orDash(view->getYear()); break;
            case Manufacturer: value = orDash(view->getManufacturer()); break;
            case Type: value = typeName(); break;
            // A BIOS set and the sets that use it get the same value: with a biosSplitTypeName of
            // "B-", both the BIOS "neogeo" and a game on it go to "B-neogeo". A set without a BIOS
            // falls back to its type name.
            case BiosSplit:
                if (view->isBios())
                    value = biosSplitTypeName + view->getName();
                else if (view->hasBios() && view->getBios())
                    value = biosSplitTypeName + view->getBios()->getName();
                else
                    value = typeName();
                break;
            // May be empty, unlike the year or the manufacturer; relativePattern later drops a
            // separator this leaves in front.
            case SoftList: value = view->getSoftwareListName(); break;
            case Bios:
                if (view->isBios())
                    value = view->getName();
                else if (view->hasBios() && view->getBios())
                    value = view->getBios()->getName();
                else
                    value = "-";
                break;
            case FirstChar: {
                // A whole character: "éclair" goes to "é", not to its first byte.
                auto name = view->getName();
                std::uint32_t codePoint = 0;
                const std::size_t length = name.empty() ? 0 : utf8SequenceAt(name, 0, codePoint);
                // Where no sequence length is found, a single byte is taken, so a name that isn't
                // empty gives at least one.
                value = name.empty() ? "-" : name.substr(0, length == 0 ? 1 : length);
                break;
            }
        }
        // "Atari Inc." becomes "Atari Inc-". This also turns ".." into ".-", so a value can't act
        // as a step up in the path.
        if (!value.empty() && value.back() == '.') value.back() = '-';
        value = replaceCharacterRuns(value, Settings::illegalNameCharacters, "-");
        // The search goes on behind the inserted value; starting over would never end if a value
        // held the placeholder's own text.
        for (auto at = expanded.find(placeholder.text); at != std::string::npos;
             at = expanded.find(placeholder.text, at + value.size()))
            expanded.replace(at, placeholder.text.size(), value);
    }
    return {fullName, expanded};
}

// Reads what buildDestinationPatterns recorded, so that has to run first. The map has no order, so
// with several such sets any of them may be the one returned.
std::optional<std::pair<std::string, fs::path>> ViewBuilder::destinationOutside(const fs::path& root) const {
    for (const auto& [fullName, folder] : destinations) {
        // Below the pattern's folder comes the set's own name, which never
        // leads outside.
        const fs::path place = root / folder;
        if (!liesBelowByText(place / "set", root)) return std::pair{fullName, place.lexically_normal()};
    }
    return std::nullopt;
}

void ViewBuilder::buildDestinationPatterns(const fs::path& root) {
    auto placeholders = createDestinationPlaceholders();
    // Fills the folder and set maps for one group of views. Only selected views also get an entry
    // in destinations and are noted when they share a path.
    auto record = [&](const ViewMap& source, DestinationFolderMap& folders, ViewMap& sets, bool selected) {
        folders.clear();
        sets.clear();
        for (const auto& [fullName, view] : source) {
            auto pattern = relativePattern(expandDestinationPattern(view, destinationPattern, placeholders).second);
            // An empty pattern gives the root as it is, since joining an empty path would add a
            // trailing separator.
            if (selected) destinations.emplace(fullName, (pattern.empty() ? root : root / pattern).string());
            // With "/" as separator, the pattern "1985/Atari" and the set "pong" record the
            // folders "./1985/Atari/" and "./1985/" and the set "./1985/Atari/pong/". Lookups must
            // use the same leading "." and closing "/".
            auto setPath = fs::path(".") / pattern / view->getName();
            // Every folder between "." and the set; the walk also ends at a
            // root, which a pattern with ".." parts could still reach.
            for (auto current = setPath.parent_path(); !current.empty() && current != "." && current.has_relative_path();
                 current = current.parent_path())
                folders.try_emplace(current.string() + "/");
            const auto key = setPath.string() + "/";
            // The first view to reach a path keeps the key. Which one that is follows the order of
            // the source map, so setsLosingTheirName ranks the whole group anew instead of
            // favouring it.
            if (!sets.emplace(key, view).second && selected) setsSharingAName[key].push_back(view);
        }
    };
    // record only adds to these two, so they are emptied here; otherwise sets of an earlier call
    // would remain.
    destinations.clear();
    setsSharingAName.clear();
    record(views, destinationFolders, destinationSets, true);
    record(unselectedViews, unselectedDestinationFolders, unselectedDestinationSets, false);
}

std::vector<std::pair<MachinePtr, MachinePtr>> ViewBuilder::setsLosingTheirName(
    const std::function<bool(const Machine&)>& holdsIt) const {
    std::vector<std::pair<MachinePtr, MachinePtr>> losing;
    auto standsAsGiven = [](const Machine& view) {
        // A view whose name differs from that of the machine it wraps was renamed; a machine that
        // is no MachineView counts as unchanged.
        const auto* setView = dynamic_cast<const MachineView*>(&view);
        return !setView || setView->getWrapped()->getName() == view.getName();
    };
    for (const auto& [key, sharing] : setsSharingAName) {
        const auto first = destinationSets.find(key);
        if (first == destinationSets.end()) continue;
        std::vector<MachinePtr> group{first->second};
        group.insert(group.end(), sharing.begin(), sharing.end());
        auto rank = [&](const MachinePtr& view) {
            // false sorts before true, hence the negations. The full name settles ties, so the
            // winner doesn't depend on map order. holdsIt runs on every comparison and has to give
            // the same answer for a set throughout the sort.
            return std::tuple(!holdsIt(*view), !standsAsGiven(*view), view->getFullName());
        };
        std::sort(group.begin(), group.end(), [&](const MachinePtr& a, const MachinePtr& b) { return rank(a) < rank(b); });
        // The front keeps the name and the rest are paired with it: if only b of a, b and c is
        // held, the pairs are (a, b) and (c, b).
        for (auto it = std::next(group.begin()); it != group.end(); ++it) losing.emplace_back(*it, group.front());
    }
    return losing;
}

}  // namespace kavrin
