/*
 * Loads datfile text, wires a Scanner and its ViewBuilder together by hand, and reduces XML to
 * plain text for comparison. A test constructs ScannerFixture, puts findings into the scanner
 * through record and view, runs one stage and then checks the scanner's fields, the captured log
 * or the files written. Written files and expected texts go through the same canonical functions,
 * so they differ only where the content does.
 */
#pragma once
// A Scanner over an inline datfile whose selected views are every machine of
// the datfile, for feeding the report stages hand-built records.
#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "foundation/settings/settings.h"
#include "model/datfile.h"
#include "model/datfile_open.h"
#include "model/machine.h"
#include "model/view_builder.h"
#include "scanner/scanner.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

namespace kavrin::test {

// EXPECT is used because ASSERT needs a void function; after a parse error the test goes on and
// has already been marked as failed.
inline std::shared_ptr<DatFile> loadDatText(const std::string& xml, const Logger& logger) {
    auto document = std::make_shared<pugi::xml_document>();
    EXPECT_TRUE(document->load_string(xml.c_str())) << xml;
    auto datFile = makeDatFile(document);
    datFile->load(true, logger);
    return datFile;
}

// Members are destroyed in reverse order, so log, declared first, outlives the scanner and datfile
// that log through it.
struct ScannerFixture {
    CapturedLogger log;
    std::shared_ptr<DatFile> datFile;
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    std::unique_ptr<Scanner> scanner;

    explicit ScannerFixture(const std::string& xml) {
        datFile = loadDatText(xml, log.logger);
        scanner = std::make_unique<Scanner>(datFile, settings);
        scanner->setLogger(log.logger);
        auto builder = std::make_unique<ViewBuilder>(datFile, log.logger, settings,
                                                     std::make_shared<CancelHandlerNIL>(), 0, "", "scanner");
        auto lists = datFile->getSoftwareLists();
        // Machines that name no list are filed under this one: the empty name for a collection or
        // a datfile without lists, otherwise the first list.
        std::string defaultList = datFile->getType() == DatFileType::SoftwareListCollection || lists.empty()
                                      ? std::string()
                                      : lists.begin()->first;
        for (const auto& machine : datFile->machineList()) {
            builder->views[machine->getFullName()] = machine;
            auto list = machine->getSoftwareListName();
            builder->viewsBySoftwareList[list.empty() ? defaultList : list].push_back(machine);
        }
        for (auto& [list, views] : builder->viewsBySoftwareList) {
            // Compared without regard to case; the stable sort leaves machines with equal
            // descriptions in datfile order.
            std::stable_sort(views.begin(), views.end(), [](const auto& a, const auto& b) {
                return toLower(a->getDescription()) < toLower(b->getDescription());
            });
            // The count check keeps operator[] from adding an empty entry for an unknown list,
            // whose name then serves as its description.
            auto description = lists.count(list) ? lists[list] : list;
            builder->softwareListNames.emplace_back(description, list);
        }
        // The description comes first in each pair and so decides the order of the lists: "A
        // discs" sorts before "B tapes".
        std::sort(builder->softwareListNames.begin(), builder->softwareListNames.end());
        scanner->viewBuilder = std::move(builder);
    }

    // An unknown name throws, which makes a typing error in a test show at once.
    MachinePtr view(const std::string& fullName) const { return scanner->viewBuilder->views.at(fullName); }
    // Creates an empty record on first use, so the mere call already marks a set as having a
    // result.
    MachineScanResult& record(const std::string& fullName) const { return scanner->machineResults[fullName]; }
};

// An element in a form that shows every difference that matters: name,
// attributes in order, text, children in order; layout white space ignored.
inline void canonical(const pugi::xml_node& node, std::string& out, int depth = 0) {
    // Skips anything but elements, which also leaves out the XML declaration and comments.
    if (node.type() != pugi::node_element) return;
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + "<" + node.name();
    for (auto attribute : node.attributes()) out += std::string(" ") + attribute.name() + "=\"" + attribute.value() + "\"";
    out += ">";
    std::string text = node.text().get();
    // Text is shown only when it is the sole child, so text mixed with child elements doesn't take
    // part in comparisons.
    if (!text.empty() && !node.first_child().next_sibling()) out += text;
    out += "\n";
    for (auto child : node.children()) canonical(child, out, depth + 1);
}

inline std::string canonicalDocument(const pugi::xml_document& document) {
    std::string out;
    for (auto child : document.children()) canonical(child, out);
    return out;
}

inline std::string canonicalFile(const std::filesystem::path& path) {
    pugi::xml_document document;
    auto parsed = document.load_file(path.c_str());
    EXPECT_TRUE(parsed) << path << ": " << parsed.description();
    return canonicalDocument(document);
}

inline std::string canonicalText(const std::string& xml) {
    pugi::xml_document document;
    auto parsed = document.load_string(xml.c_str());
    EXPECT_TRUE(parsed) << parsed.description() << "\n" << xml;
    return canonicalDocument(document);
}

}  // namespace kavrin::test
