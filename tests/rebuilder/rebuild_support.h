#pragma once
// Rebuilds over small sources made by the tests, and the destination tree
// written as one line per file or archive member ("p.zip/p1=A": member p1 of
// p.zip holds content A), with every written archive tested by unzip or 7z.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "findings/findings_support.h"
#include "foundation/archives/archive_factory.h"
#include "rebuilder/rebuilder.h"

namespace kavrin::test {

// Contents named by one letter; the tree shows the letter instead of a CRC.
inline const std::map<std::string, std::string>& contents() {
    // Long enough that every method compresses them.
    auto text = [](const std::string& line) {
        std::string out;
        for (int i = 0; i < 40; ++i) out += line + " " + std::to_string(i) + "\n";
        return out;
    };
    static const std::map<std::string, std::string> named{{"A", text("alpha rom content")},
                                                          {"B", text("bravo rom content, longer")},
                                                          {"C", text("charlie, the clone's own rom")},
                                                          {"D", text("delta: standalone set rom")},
                                                          {"E", text("echo, a rom of the bios")}};
    return named;
}
inline const std::string& content(const std::string& letter) { return contents().at(letter); }

// Parent p (p1, p2), its clone c (p1 shared, c1), a set s with a disk sd.
inline std::string familyDat(const std::string& diskSha1) {
    return "<mame>"
           "<machine name=\"p\"><description>p</description>" +
           romXml("p1", content("A")) + romXml("p2", content("B")) +
           "</machine>"
           "<machine name=\"c\" cloneof=\"p\" romof=\"p\"><description>c</description>" +
           romXml("p1", content("A"), "merge=\"p1\"") + romXml("c1", content("C")) +
           "</machine>"
           "<machine name=\"s\"><description>s</description>" +
           romXml("s1", content("D")) + diskXml("sd", diskSha1) + "</machine></mame>";
}

// What a rebuild of a test is asked to do, with the console's initial values.
struct RebuildChoices {
    std::string mode = "split";
    std::string compress = "zip";
    std::string method = "deflate";
    std::string sha1 = "input";
    std::string links = "none";
    std::string pattern;
    bool recursive = false;
    bool deleteSources = false;
};

class RebuildTest : public FindingsTest {
protected:
    using Options = RebuildChoices;

    void SetUp() override {
        FindingsTest::SetUp();
        fs::create_directories(dir / "in");
    }
    void TearDown() override {
        if (settings) settings->removeTempFolder(ModuleRebuilder, log.logger);
        FindingsTest::TearDown();
    }


    // A configured rebuilder over in/ into out/ (or the given folders).
    Rebuilder& makeRebuilder(const std::string& datXml, const Options& o, std::vector<std::string> sources = {"in"},
                             const std::string& output = "out", const std::string& backup = "backup") {
        loadDatAndSettings(datXml, tempFolder);
        rebuilder = std::make_unique<Rebuilder>(datFile, settings);
        auto& r = *rebuilder;
        r.setLogger(log.logger);
        r.setMergeMode(o.mode);
        r.deleteSources = o.deleteSources;
        r.setPattern(o.pattern);
        r.setCompression(o.compress);
        r.compressionMethod = o.method == "zstd" ? 1 : 0;
        r.setSha1Mode(o.sha1);
        r.setLinkMode(o.links);
        r.recursive = o.recursive;
        for (auto& s : sources) s = path(s);
        pathsAccepted = r.setPaths(sources, path(output), path(backup), dir.path());
        return r;
    }

    // Checks, configures and runs; false when the paths were refused.
    bool rebuild(const std::string& datXml, const Options& o = {}) {
        auto& r = makeRebuilder(datXml, o);
        if (!pathsAccepted) return false;
        // No case here is about another run: a lock refused says why.
        if (const auto outcome = r.rebuild();
            outcome == RunOutcome::FolderHeld || outcome == RunOutcome::LockFolderUnusable) {
            std::string lines;
            for (const auto& line : errorLines()) lines += "\n  " + line;
            ADD_FAILURE() << "the run's folders could not be locked:" << lines;
        }
        std::error_code ec;
        fs::current_path(previous, ec);
        return true;
    }

    // Every file below root as "path=letter" (or "=?" for unknown content),
    // archive members as "archive/member=letter", symbolic links with "@".
    std::set<std::string> tree(const std::string& root = "out") {
        std::map<std::string, std::string> letters;
        for (const auto& [letter, text] : contents()) letters[crcText(text)] = letter;
        for (const auto& [letter, text] : extraContents) letters[crcText(text)] = letter;
        auto letterOf = [&](const std::string& crc) {
            auto found = letters.find(crc);
            return found == letters.end() ? std::string("?") : found->second;
        };
        std::set<std::string> out;
        const auto base = dir / root;
        if (!fs::exists(base)) return out;
        for (const auto& entry : fs::recursive_directory_iterator(base)) {
            const auto relative = entry.path().lexically_relative(base).string();
            if (entry.is_symlink()) {
                out.insert(relative + "@=" + letterOf(crcText(readFile(entry.path()))));
                continue;
            }
            if (entry.is_directory()) continue;
            const int kind = getArchiveTypeByExtension(entry.path());
            if (kind == ArchiveType::Zip || kind == ArchiveType::SevenZip) {
                auto archive = createArchive(entry.path(), log.logger);
                EXPECT_TRUE(archive->load()) << entry.path();
                bool zstd = false;
                for (const auto& member : archive->getEntries()) {
                    out.insert(relative + "/" + member->getName() + "=" + letterOf(member->getCrcText()));
                    zstd = zstd || (kind == ArchiveType::Zip && member->getCompressionMethod() == CompressionMethod::Zstd);
                }
                if (zstd) {
                    // Neither unzip nor 7z reads Zstandard members: unpack them here.
                    for (const auto& member : archive->getEntries()) {
                        const auto unpacked = dir / "stage" / ("check" + std::to_string(stageCount++));
                        EXPECT_TRUE(archive->decompressFile({member->getName(), unpacked}));
                        EXPECT_EQ(crcText(readFile(unpacked)), member->getCrcText()) << entry.path();
                    }
                } else {
                    const auto tester = kind == ArchiveType::Zip ? "unzip -tqq " : "7z t -bso0 -bsp0 ";
                    EXPECT_EQ(run(tester + entry.path().string() + " >/dev/null 2>&1"), 0) << entry.path();
                }
            } else if (kind == ArchiveType::Chd) {
                out.insert(relative + "=chd");
            } else {
                out.insert(relative + "=" + letterOf(crcText(readFile(entry.path()))));
            }
        }
        return out;
    }

    // Loose copies of the named contents in folder, as "<letter>.bin".
    void looseFiles(const std::string& folder, const std::string& letters) {
        for (char c : letters) writeFile(dir / folder / (std::string(1, c) + ".bin"), content(std::string(1, c)));
    }
    // Members "<letter>.bin" for the named contents.
    static Members members(const std::string& letters) {
        Members out;
        for (char c : letters) out.emplace_back(std::string(1, c) + ".bin", content(std::string(1, c)));
        return out;
    }

    // Empty source, destination and backup folders and a clean log.
    void reset() {
        for (auto name : {"in", "out", "backup"}) {
            fs::remove_all(dir / name);
            fs::create_directories(dir / name);
        }
        log.sink->clear();
    }

    std::vector<std::string> infoLines() { return log.sink->texts(spdlog::level::info); }
    std::vector<std::string> errorLines() { return log.sink->texts(spdlog::level::err); }

    std::unique_ptr<Rebuilder> rebuilder;
    std::string tempFolder = "tmp";
    bool pathsAccepted = false;
    std::map<std::string, std::string> extraContents;
};

}  // namespace kavrin::test
