#pragma once
// Dir2Dat over trees the tests build: the option flags by their console
// short names, and a one-line-per-set summary of the written datfile.
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dir2dat/dir2dat.h"
#include "findings/findings_support.h"
#include "report/report_support.h"

namespace kavrin::test {

// Every flag by its console short name.
inline const std::map<std::string, bool Dir2Dat::*>& dir2DatFlags() {
    static const std::map<std::string, bool Dir2Dat::*> flags{
        {"r", &Dir2Dat::recursive},
        {"lo", &Dir2Dat::lowercase},
        {"as", &Dir2Dat::addSha1},
        {"ad", &Dir2Dat::addMd5},
        {"ay", &Dir2Dat::addYear},
        {"am", &Dir2Dat::addManufacturer},
        {"af", &Dir2Dat::addManufacturerFromFolder},
        {"sb", &Dir2Dat::subfolderMode},
        {"rm", &Dir2Dat::removeExtension},
        {"a0", &Dir2Dat::add0ForEmpty},
        {"sf", &Dir2Dat::singleFileMode},
        {"ka", &Dir2Dat::keepArchivesAsFiles},
        {"kc", &Dir2Dat::keepCHDsAsFiles},
        {"sl", &Dir2Dat::softlistXML},
        {"ah", &Dir2Dat::addHeader},
        {"ai", &Dir2Dat::archiveById},
    };
    return flags;
}

// One line per set in document order: its name, its other children as
// tag=text, then kind:name of every rom and disk below it.
inline std::vector<std::string> setSummary(const pugi::xml_node& root) {
    std::vector<std::string> lines;
    for (auto set : root.children()) {
        if (std::string(set.name()) == "header") continue;
        std::string line = set.attribute("name").value();
        for (auto child : set.children()) {
            const std::string tag = child.name();
            if (tag != "rom" && tag != "disk" && tag != "part") line += " " + tag + "=" + child.text().get();
        }
        for (auto item : set.select_nodes(".//rom | .//disk"))
            line += std::string(" ") + item.node().name() + ":" + item.node().attribute("name").value();
        lines.push_back(line);
    }
    return lines;
}

inline std::vector<std::string> summaryOfFile(const std::filesystem::path& file) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_file(file.c_str())) << file;
    return setSummary(document.document_element());
}

class Dir2DatTest : public FindingsTest {
protected:
    // A Dir2Dat with every flag off but the listed ones ("r lo sf").
    std::unique_ptr<Dir2Dat> make(const std::string& flags) {
        auto d = std::make_unique<Dir2Dat>(std::make_shared<Settings>());
        for (const auto& [name, member] : dir2DatFlags()) (*d).*member = false;
        std::istringstream words(flags);
        for (std::string word; words >> word;) {
            auto it = dir2DatFlags().find(word);
            EXPECT_NE(it, dir2DatFlags().end()) << word;
            if (it != dir2DatFlags().end()) (*d).*(it->second) = true;
        }
        d->setLogger(log.logger);
        return d;
    }

    // Runs over the input folder into out.xml; the parsed datfile.
    pugi::xml_document runInto(Dir2Dat& d, const std::string& input = "in", const std::string& output = "out.xml") {
        EXPECT_TRUE(d.setPaths(input, output, dir.path()));
        d.run();
        std::error_code ec;
        fs::current_path(previous, ec);
        pugi::xml_document written;
        EXPECT_TRUE(written.load_file((dir / output).c_str())) << output;
        return written;
    }

    std::vector<std::string> summaryOf(const std::string& flags, const std::string& input = "in") {
        auto d = make(flags);
        auto written = runInto(*d, input);
        return setSummary(written.document_element());
    }
};

}  // namespace kavrin::test
