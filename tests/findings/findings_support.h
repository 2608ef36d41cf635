#pragma once
// A small collection on disk (zip, 7z, stored rar, folders, CHDs), a datfile
// written from the same contents, and a scan run through its finding stages
// so that the records can be inspected before the run would clear them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "foundation/archives/archive_bit7z.h"
#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_zip.h"
#include "foundation/archives/sevenzip/library.h"
#include "foundation/archives/sevenzip/writer.h"
#include "foundation/archives/zip/zip_writer.h"
#include "foundation/common/hash.h"
#include "foundation/files/user_files.h"
#include "foundation/settings/settings.h"
#include "model/datfile_open.h"
#include "model/view_builder.h"
#include "scanner/scanner.h"
#include "support/capture_sink.h"
#include "support/chd_fixture.h"
#include "support/rar_fixtures.h"
#include "support/temp_dir.h"

namespace kavrin::test {

namespace fs = std::filesystem;

using Members = std::vector<std::pair<std::string, std::string>>;  // (member name, content)

inline std::string crcText(const std::string& content) { return hashTextOfBytes<HashCRC32>(content); }
inline std::string sha1Text(const std::string& content) { return hashTextOfBytes<HashSHA1>(content); }

// A rom element for the content, with extra attributes (merge, status).
inline std::string romXml(const std::string& name, const std::string& content, const std::string& extra = "") {
    return "<rom name=\"" + name + "\" size=\"" + std::to_string(content.size()) + "\" crc=\"" + crcText(content) +
           "\" sha1=\"" + sha1Text(content) + "\" " + extra + "/>";
}

inline std::string diskXml(const std::string& name, const std::string& sha1, const std::string& extra = "") {
    return "<disk name=\"" + name + "\" sha1=\"" + sha1 + "\" " + extra + "/>";
}

// Four bytes that, appended to prefix, give the wanted CRC32: the CRC of a
// fixed-length suffix is an affine bijection of the suffix bits, so a
// 32x32 system over GF(2) gives them.
inline std::string forgeCrc(const std::string& prefix, std::uint32_t wanted) {
    auto crcOf = [&](std::uint32_t suffix) {
        std::string data = prefix;
        for (int i = 0; i < 4; ++i) data += static_cast<char>((suffix >> (8 * i)) & 0xFF);
        return static_cast<std::uint32_t>(std::stoul(crcText(data), nullptr, 16));
    };
    std::uint32_t base = crcOf(0);
    std::uint32_t columns[32];
    for (int bit = 0; bit < 32; ++bit) columns[bit] = crcOf(1u << bit) ^ base;
    // Solve sum(x_bit * columns[bit]) = wanted ^ base.
    // Row r: which suffix bits flip bit r of the CRC; the right side in bit 32.
    std::uint64_t augmented[32];
    for (int r = 0; r < 32; ++r) {
        std::uint64_t row = 0;
        for (int bit = 0; bit < 32; ++bit)
            if ((columns[bit] >> r) & 1u) row |= std::uint64_t{1} << bit;
        if (((wanted ^ base) >> r) & 1u) row |= std::uint64_t{1} << 32;
        augmented[r] = row;
    }
    int pivotRow = 0;
    int pivotOf[32];
    for (int bit = 0; bit < 32; ++bit) {
        pivotOf[bit] = -1;
        for (int r = pivotRow; r < 32; ++r)
            if ((augmented[r] >> bit) & 1u) {
                std::swap(augmented[r], augmented[pivotRow]);
                break;
            }
        if (!((augmented[pivotRow] >> bit) & 1u)) continue;
        for (int r = 0; r < 32; ++r)
            if (r != pivotRow && ((augmented[r] >> bit) & 1u)) augmented[r] ^= augmented[pivotRow];
        pivotOf[bit] = pivotRow++;
    }
    std::uint32_t suffix = 0;
    for (int bit = 0; bit < 32; ++bit)
        if (pivotOf[bit] >= 0 && ((augmented[pivotOf[bit]] >> 32) & 1u)) suffix |= 1u << bit;
    std::string out = prefix;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((suffix >> (8 * i)) & 0xFF);
    return out;
}

// Bytes of the files below a folder.
inline std::uintmax_t bytesBelow(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) total += it->file_size();
    return total;
}

class FindingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(loadSevenZipLibrary()); }

    void SetUp() override {
        for (auto name : {"roms", "samples", "add", "backup", "tmp", "stage"}) fs::create_directories(dir / name);
    }
    void TearDown() override {
        if (settings) settings->removeTempFolder(ModuleScanner, log.logger);
        std::error_code ec;
        fs::current_path(previous, ec);
    }

    // Contents written to a staging folder and packed with the project's
    // own archive code.
    void makeArchive(Archive& archive, const Members& members) {
        std::vector<AddPair> items;
        auto stage = dir / "stage" / std::to_string(stageCount++);
        for (const auto& [name, content] : members) {
            writeFile(stage / name, content);
            items.emplace_back(stage / name, name);
        }
        // Written as the user would: an archive already there is replaced.
        handDoorTo(archive);
        ASSERT_TRUE(archive.addFiles(items));
    }
    fs::path makeZip(const fs::path& path, const Members& members) {
        fs::create_directories(path.parent_path());
        ArchiveZip zip(path, log.logger);
        makeArchive(zip, members);
        return path;
    }
    fs::path make7z(const fs::path& path, const Members& members) {
        fs::create_directories(path.parent_path());
        ArchiveBit7z archive(path, log.logger);
        makeArchive(archive, members);
        return path;
    }
    // A zip, rar (by extension) or 7z of stored members in which one byte of
    // the `damaged` content is changed: that member's data no longer matches
    // its CRC. Answers the bytes written.
    std::string makeDamaged(const fs::path& path, const Members& members, const std::string& damaged) {
        fs::create_directories(path.parent_path());
        if (path.extension() == ".rar") {
            makeRar(path, members);
        } else if (path.extension() == ".zip") {
            ArchiveZip archive(path, log.logger);
            archive.setCompressionLevel("store");
            makeArchive(archive, members);
        } else {
            ArchiveBit7z archive(path, log.logger);
            archive.setCompressionLevel("store");
            makeArchive(archive, members);
        }
        auto bytes = readFile(path);
        const auto at = bytes.find(damaged);
        EXPECT_NE(at, std::string::npos) << path;
        if (at != std::string::npos) bytes[at + damaged.size() / 2] ^= 0x20;
        writeFile(path, bytes);
        return bytes;
    }
    // Every member as given, also several of one name (which the archive
    // operations would replace): a zip by extension ".zip", else a 7z.
    fs::path makeArchiveAsGiven(const fs::path& path, const Members& members) {
        fs::create_directories(path.parent_path());
        if (path.extension() == ".zip") {
            zip::ZipWriter writer(path);
            for (const auto& [name, content] : members)
                writer.addBuffer(name, content.data(), content.size(), {}, 1700000000);
            writer.commit();
            return path;
        }
        std::vector<sevenzip::UpdateItem> items;
        auto stage = dir / "stage" / std::to_string(stageCount++);
        for (std::size_t i = 0; i < members.size(); ++i) {
            writeFile(stage / std::to_string(i), members[i].second);
            items.push_back({sevenzip::UpdateItem::Kind::Add, 0, members[i].first, stage / std::to_string(i)});
        }
        std::string error;
        EXPECT_TRUE(sevenzip::writeSevenZip(*sevenZipLibrary, path, nullptr, items, 5, error)) << error;
        return path;
    }
    fs::path makeRar(const fs::path& path, const Members& members) {
        std::vector<RarMember> rar;
        for (const auto& [name, content] : members) rar.push_back({name, content});
        writeFile(path, makeRar4(rar));
        return path;
    }
    fs::path makeFolder(const fs::path& path, const Members& members) {
        fs::create_directories(path);
        for (const auto& [name, content] : members) writeFile(path / name, content);
        return path;
    }
    // A CHD of the given bytes (a multiple of 512) made by chdman; gives its SHA-1.
    std::string makeChd(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        auto raw = dir / "stage" / ("raw" + std::to_string(stageCount++));
        writeFile(raw, bytes);
        EXPECT_TRUE(placeChd(raw, path)) << path;
        ArchiveEntryChd chd(path, log.logger);
        return chd.getSha1();
    }

    // The datfile from its text, and default settings with the temporary
    // folder below the test's folder.
    void loadDatAndSettings(const std::string& datXml, const std::string& tempFolder = "tmp") {
        auto document = std::make_shared<pugi::xml_document>();
        EXPECT_TRUE(document->load_string(datXml.c_str())) << datXml;
        datFile = makeDatFile(document);
        datFile->load(true, log.logger);
        settings = std::make_shared<Settings>();
        settings->load(dir / "no-settings.xml");
        settings->setValue("TempFolder", (dir / tempFolder).string(), false, "");
    }

    // The scanner over the datfile and the folders of the test.
    Scanner& makeScanner(const std::string& datXml, const std::string& mergeMode = "split",
                         std::vector<std::string> samplePaths = {}, std::vector<std::string> addPaths = {},
                         std::vector<std::string> romPaths = {"roms"}) {
        loadDatAndSettings(datXml);
        scanner = std::make_unique<Scanner>(datFile, settings);
        scanner->setLogger(log.logger);
        scanner->setMergeMode(mergeMode);
        for (auto& p : samplePaths) p = (dir / p).string();
        for (auto& p : addPaths) p = (dir / p).string();
        for (auto& p : romPaths) p = (dir / p).string();
        EXPECT_TRUE(scanner->setPaths(romPaths, samplePaths, (dir / "backup").string(), addPaths,
                                      dir.path()));
        return *scanner;
    }

    // The finding stages in the order of a run, without the fixes, the
    // output and the final clean-up.
    void scan() {
        auto& s = *scanner;
        s.prepare();
        s.readFastScanInformation();
        s.findIssues();
        std::error_code ec;
        fs::current_path(previous, ec);
    }

    MachineScanResult& record(const std::string& fullName) {
        auto found = scanner->machineResults.find(fullName);
        EXPECT_NE(found, scanner->machineResults.end()) << fullName;
        return found->second;
    }

    template <typename Map>
    static std::set<std::string> keys(const Map& map) {
        std::set<std::string> out;
        for (const auto& [key, value] : map) out.insert(key);
        return out;
    }
    static std::set<std::string> names(const std::vector<FileInfo>& infos) {
        std::set<std::string> out;
        for (const auto& info : infos) out.insert(info.name);
        return out;
    }
    std::string path(const std::string& relative) const { return (dir / relative).string(); }

    fs::path previous = fs::current_path();
    TempDir dir;
    CapturedLogger log;
    std::shared_ptr<DatFile> datFile;
    std::shared_ptr<Settings> settings;
    std::unique_ptr<Scanner> scanner;
    int stageCount = 0;
};

}  // namespace kavrin::test
