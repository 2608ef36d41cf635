// Selection of the machines an operation works on, and the machine filter.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "foundation/common/strings.h"
#include "foundation/common/user_regex.h"
#include "model/view_builder.h"
#include "model/views.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// The prefix of a filter decides how filterMachines reads it: as an XPath query, as a file of
// names, or as the sets found in the given folders. Text with none of these prefixes is taken as a
// regular expression. The prefixes are case sensitive, so "XP:" ends up as an expression.
constexpr std::string_view xpathPrefix = "xp:";
constexpr std::string_view filePrefix = "file:";
constexpr std::string_view availablePrefix = "available:";

// Skips comments, declarations and other nodes that are not elements before the root. Without an
// element the result is a null node, on which child lookups give null nodes again, so callers need
// no check.
pugi::xml_node firstElement(const pugi::xml_node& parent) {
    for (auto child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element) return child;
    return {};
}

}  // namespace

bool isXPathFilter(const std::string& filter) { return filter.starts_with(xpathPrefix); }

// Takes one name per line with the white space around it trimmed; repeated names collapse in the
// set, and a blank line goes in as an empty name. A read that breaks off midway is logged but
// keeps the names read so far.
std::set<std::string> loadNameList(const fs::path& path, const Logger& logger) {
    std::set<std::string> names;
    std::ifstream in(path);
    if (!in) {
        logger->error("can't load {} due to {}", path.string(), std::generic_category().message(errno));
        return names;
    }
    std::string line;
    while (std::getline(in, line)) names.insert(trimWhiteSpace(line));
    // The normal end of the file sets eof and fail but not bad, so only a real read error is
    // logged here.
    if (in.bad()) logger->error("can't load {} due to {}", path.string(), std::generic_category().message(errno));
    return names;
}

// An archive counts under its own stem, any other file under the folder it lies in: "roms/pac.zip"
// and "roms/pac/a.bin" both give "pac". In software list mode the folder above goes in front, so
// "roms/nes/smb.zip" and "roms/nes/smb/a.bin" both give "nes#smb".
std::set<std::string> collectAvailableSets(const Logger& logger, const std::vector<fs::path>& folders,
                                           bool softwareListMode) {
    std::set<std::string> names;
    for (auto& folder : folders) {
        try {
            // Opening or advancing the iterator throws for a missing or unreadable folder. The
            // outer catch then ends the walk of this folder alone: names already found stay, and
            // the next folders are still read.
            fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied), end;
            for (; it != end; ++it) {
                const auto& entry = *it;
                // A failure on a single entry is caught inside the loop, so the walk goes on with
                // the next one.
                try {
                    // A folder gives no name by itself, so an empty set folder does not count as
                    // available.
                    if (entry.is_directory()) continue;
                    auto ext = toLower(entry.path().extension().string());
                    const auto& p = entry.path();
                    if (ext == ".zip" || ext == ".7z" || ext == ".rar") {
                        names.insert(softwareListMode ? p.parent_path().stem().string() + "#" + p.stem().string()
                                                      : p.stem().string());
                    } else {
                        auto parent = p.parent_path();
                        names.insert(softwareListMode
                                         ? parent.parent_path().stem().string() + "#" + parent.stem().string()
                                         : parent.stem().string());
                    }
                } catch (const fs::filesystem_error& e) {
                    reportAnalysisFailure(logger, entry, e);
                }
            }
        } catch (const fs::filesystem_error& e) {
            logger->error("analyzing path {} failed due to {}", folder.string(), e.what());
        }
    }
    return names;
}

std::set<std::string> ViewBuilder::selectMachines(const std::string& filter, const std::vector<fs::path>& folders,
                                                  bool includeSampleParents) {
    // An empty set stands for every machine: buildViews treats it as no restriction.
    if (filter.empty()) return {};
    auto filtered = filterMachines(filter, logger, folders);
    // A filter that was given but matched nothing (or could not be read)
    // must not widen the run to every machine of the datfile.
    if (filtered.empty()) return {selectsNothing};
    // These names go back without dependencies or a lookup in the machine map. One that the map
    // lacks does no harm, since buildViews walks the map and only asks whether each name is
    // selected.
    if (mergeMode == static_cast<int>(MergeMode::StandAlone)) return filtered;

    const auto& machines = datFile->machineMap();
    std::set<std::string> selected;
    for (auto& name : filtered) {
        auto found = machines.find(name);
        if (found == machines.end()) continue;
        const auto& machine = found->second;
        selected.insert(name);
        for (auto& dependency : machine->getDependencies()) {
            // Non-merged mode adds only BIOS and device dependencies; the merged and split modes
            // add every dependency.
            if (mergeMode == static_cast<int>(MergeMode::NonMerged) && !dependency->isBios() && !dependency->isDevice())
                continue;
            selected.insert(dependency->getFullName());
        }
        if (includeSampleParents && machine->isSampleClone()) {
            if (auto parent = machine->getSampleParent()) selected.insert(parent->getFullName());
        }
    }
    return selected;
}

// Works in two steps: the filter is turned once into a name list, a query or an expression, then
// applied to each document. Results are plain names, or "list#name" for software. An illegal
// filter is logged and leaves its pointer null, so the loop takes nothing from any document.
std::set<std::string> ViewBuilder::filterMachines(const std::string& filter, const Logger& filterLogger,
                                                  const std::vector<fs::path>& folders) {
    std::set<std::string> result;
    auto documents = datFile->getDocuments();

    bool listForm = false;
    std::set<std::string> names;
    bool xpathForm = isXPathFilter(filter);
    std::unique_ptr<pugi::xpath_query> query;
    std::unique_ptr<UserRegex> expression;
    if (filter.starts_with(availablePrefix)) {
        listForm = true;
        if (!folders.empty() && !documents.empty()) {
            // The first document decides for all. A datfile that is a single software list has its
            // software directly under the root, so this is false and the folders give plain names.
            bool softwareListMode = firstElement(*documents.front()).child("softwarelist");
            names = collectAvailableSets(filterLogger, folders, softwareListMode);
        }
    } else if (filter.starts_with(filePrefix)) {
        listForm = true;
        auto path = filter.substr(filePrefix.size());
        if (!path.empty()) names = loadNameList(path, filterLogger);
    } else if (xpathForm) {
        try {
            query = std::make_unique<pugi::xpath_query>(filter.c_str() + xpathPrefix.size());
        } catch (const pugi::xpath_exception&) {
            filterLogger->error("illegal xpath {}", filter.substr(xpathPrefix.size()));
        }
    } else {
        expression = std::make_unique<UserRegex>(filter);
        if (!expression->valid()) {
            filterLogger->error("illegal regex {}", filter);
            expression.reset();
        }
    }

    // A machine list read in parts goes on in the part documents.
    const auto parts = datFile->getMachineParts();
    for (auto& document : documents) {
        auto root = firstElement(*document);
        std::vector<pugi::xml_node> parents{root};
        // The parts continue the first document only. Their machines are looked for directly under
        // each part, just as under the root.
        if (&document == &documents.front())
            for (const auto& part : parts) parents.push_back(*part);
        bool collection = root.child("softwarelist");
        auto holdsGames = [&] {
            return std::any_of(parents.begin(), parents.end(), [](const auto& parent) { return parent.child("game"); });
        };
        // The parts are asked for "game" as well, because the root itself may hold no machine.
        // "machine" is the fallback when neither software nor games are found.
        std::string elementName = (collection || root.child("software")) ? "software"
                                  : holdsGames()                          ? "game"
                                                                          : "machine";
        bool software = elementName == "software";

        if (xpathForm) {
            if (!query) continue;
            try {
                auto nodes = query->evaluate_node_set(*document);
                nodes.sort();
                if (nodes.empty()) continue;
                auto first = nodes.first().node();
                if (nodes.first().attribute() || first.type() != pugi::node_element || elementName != first.name())
                    continue;
                for (auto& n : nodes) {
                    auto node = n.node();
                    if (software)
                        result.insert(std::string(node.parent().attribute("name").as_string()) + "#" +
                                      node.attribute("name").as_string());
                    else
                        result.insert(node.attribute("name").as_string());
                }
            } catch (const pugi::xpath_exception&) {
                // A query can compile and still fail here, because its result is not a node set,
                // as with "xp:count(//machine)".
                filterLogger->error("illegal xpath {}", filter.substr(xpathPrefix.size()));
            }
            continue;
        }
        if (listForm ? names.empty() : !expression) continue;

        // A name the expression engine gives up on is logged and not taken.
        auto filterMatches = [&](const std::string& name) {
            std::string failure;
            if (expression->fullMatch(name, &failure)) return true;
            if (!failure.empty()) filterLogger->error("can't match {} with filter {}: {}", name, filter, failure);
            return false;
        };
        auto consider = [&](const pugi::xml_node& element) {
            std::string n = element.attribute("name").as_string();
            std::string key = std::string(element.parent().attribute("name").as_string()) + "#" + n;
            if (listForm) {
                // In a collection a listed name must carry its list, since two lists may hold
                // software of the same name: "nes#smb" matches, "smb" does not. A single list
                // accepts both forms, and an expression may match either form in both cases.
                // Software is stored under the full key whichever form matched.
                if (collection) {
                    if (names.count(key)) result.insert(key);
                } else if (names.count(n) || (software && names.count(key))) {
                    result.insert(software ? key : n);
                }
            } else if (filterMatches(n) || (software && filterMatches(key))) {
                result.insert(software ? key : n);
            }
        };
        // In a collection the software lies one level deeper, below each list.
        if (collection) {
            for (auto list : root.children("softwarelist"))
                for (auto element : list.children(elementName.c_str())) consider(element);
        } else {
            for (const auto& parent : parents)
                for (auto element : parent.children(elementName.c_str())) consider(element);
        }
    }
    if (result.empty()) filterLogger->warn("no matches for filter {}", filter);
    return result;
}

}  // namespace kavrin
