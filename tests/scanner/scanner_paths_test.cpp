#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "foundation/settings/settings.h"
#include "scanner/scanner.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

struct PathCase {
    const char* title;
    Texts roms;
    Texts samples;
    std::string backup;
    Texts adds;
    std::string tempSetting;  // "TempFolder", relative to the test folder
    std::string expected;     // "" = the check passes; "@" stands for the test folder
};

class ScannerPaths : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto name : {"roms", "roms2", "Roms", "roms/sub", "samples", "samples/sub", "backup", "add", "add/sub",
                          "roms/backup", "tmp", "add/backup", "add2", "backup/sub"})
            fs::create_directories(dir / name);
        test::writeFile(dir / "file.txt", "x");
    }
    void TearDown() override {
        if (settings) settings->removeTempFolder(ModuleScanner, captured.logger);
        std::error_code ec;
        fs::current_path(previous, ec);
    }

    // Runs the check from the test folder; gives the one error line (or "").
    std::string check(const PathCase& c) {
        settings = std::make_shared<Settings>();
        settings->load("/nonexistent/settings.xml");
        if (!c.tempSetting.empty()) settings->setValue("TempFolder", (dir / c.tempSetting).string(), false, "");
        scanner = std::make_unique<Scanner>(nullptr, settings);
        scanner->setLogger(captured.logger);
        captured.sink->clear();
        bool ok = scanner->setPaths(c.roms, c.samples, c.backup, c.adds, dir.path());
        auto errors = captured.sink->texts(spdlog::level::err);
        EXPECT_EQ(ok, errors.empty()) << c.title;
        EXPECT_LE(errors.size(), 1u) << c.title;
        if (errors.empty()) return "";
        // The run's own temporary folder has a name of its own: "<temp>".
        std::string error = errors.front();
        const std::string temp = settings->getTempFolder(ModuleScanner, captured.logger).string();
        if (const auto at = error.find(temp); at != std::string::npos) error.replace(at, temp.size(), "<temp>");
        return error;
    }

    std::string expand(std::string text) {
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
            text.replace(at, 1, dir.path().string());
        }
        return text;
    }

    fs::path previous = fs::current_path();
    test::TempDir dir;
    test::CapturedLogger captured;
    std::shared_ptr<Settings> settings;
    std::unique_ptr<Scanner> scanner;
};

TEST_F(ScannerPaths, EveryCheckReportsItsOwnMessage) {
    const PathCase cases[] = {
        {"all fine", {"roms", "roms2"}, {"samples"}, "backup", {"add"}, "", ""},
        {"no backup", {"roms"}, {}, "nobackup", {}, "", "scanner backup path @/nobackup does not exist"},
        {"backup is a file", {"roms"}, {}, "file.txt", {}, "", "scanner backup path @/file.txt is not a folder"},
        {"rom is backup", {"backup"}, {}, "backup", {}, "", "scanner rom path @/backup matches backup path"},
        {"rom missing", {"nothing"}, {}, "backup", {}, "", "scanner rom path @/nothing does not exist"},
        {"rom is a file", {"file.txt"}, {}, "backup", {}, "", "scanner rom path @/file.txt is not a folder"},
        {"sample is backup", {}, {"backup/"}, "backup", {}, "", "scanner sample path @/backup matches backup path"},
        {"sample missing", {}, {"nothing"}, "backup", {}, "", "scanner sample path @/nothing does not exist"},
        {"sample is a file", {}, {"file.txt"}, "backup", {}, "", "scanner sample path @/file.txt is not a folder"},
        {"add is backup", {}, {}, "backup", {"./backup"}, "", "scanner add path @/backup matches backup path"},
        {"add missing", {}, {}, "backup", {"nothing"}, "", "scanner add path @/nothing does not exist"},
        {"add is a file", {}, {}, "backup", {"file.txt"}, "", "scanner add path @/file.txt is not a folder"},
        {"rom in rom", {"roms/sub", "roms"}, {}, "backup", {}, "",
         "scanner rom path @/roms/sub can't be a subfolder of scanner rom path @/roms"},
        // Letter case makes two folders.
        {"rom paths differing in case", {"roms", "Roms"}, {}, "backup", {}, "", ""},
        {"backup below a rom path's namesake", {"Roms"}, {}, "roms/backup", {}, "", ""},
        {"sample in sample", {}, {"samples", "samples/sub"}, "backup", {}, "",
         "scanner sample path @/samples/sub can't be a subfolder of scanner sample paths @/samples"},
        {"add in add", {}, {}, "backup", {"add/sub", "add"}, "",
         "scanner add path @/add/sub can't be a subfolder of scanner add paths @/add"},
        // Add paths are not made unique, and a folder lies inside itself.
        {"add twice", {}, {}, "backup", {"add", "add"}, "",
         "scanner add path @/add can't be a subfolder of scanner add paths @/add"},
        {"backup in sample", {}, {"roms"}, "roms/backup", {}, "",
         "scanner backup path @/roms/backup can't be a subfolder of scanner sample path @/roms"},
        {"temp in sample", {}, {"tmp"}, "backup", {}, "tmp",
         "temporary path <temp> can't be a subfolder of scanner sample path @/tmp"},
        {"backup in add", {}, {}, "add/backup", {"add"}, "",
         "scanner backup path @/add/backup can't be a subfolder of scanner add path @/add"},
        {"backup in rom", {"roms"}, {}, "roms/backup", {}, "",
         "scanner backup path @/roms/backup can't be a subfolder of scanner rom path @/roms"},
        {"temp in rom", {"tmp"}, {}, "backup", {}, "tmp",
         "temporary path <temp> can't be a subfolder of scanner rom path @/tmp"},
        {"rom in add", {"add/sub"}, {}, "backup", {"add"}, "",
         "scanner rom path @/add/sub can't be a subfolder of scanner add path @/add"},
        {"rom in sample", {"samples/sub"}, {"samples"}, "backup", {}, "",
         "scanner rom path @/samples/sub can't be a subfolder of scanner sample path @/samples"},
        {"sample in add", {}, {"add/sub"}, "backup", {"add"}, "",
         "scanner sample path @/add/sub can't be a subfolder of scanner add path @/add"},
        {"sample in rom", {"roms"}, {"roms/sub"}, "backup", {}, "",
         "scanner sample path @/roms/sub can't be a subfolder of scanner rom path @/roms"},
        // "--ar" would remove files of the collection as add-path sources.
        {"add in rom", {"roms"}, {}, "backup", {"roms/sub"}, "",
         "scanner add path @/roms/sub can't be a subfolder of scanner rom path @/roms"},
        {"add in sample", {}, {"samples"}, "backup", {"samples/sub"}, "",
         "scanner add path @/samples/sub can't be a subfolder of scanner sample path @/samples"},
        {"rom in backup", {"backup/sub"}, {}, "backup", {}, "",
         "scanner rom path @/backup/sub can't be a subfolder of scanner backup path @/backup"},
        {"sample in backup", {}, {"backup/sub"}, "backup", {}, "",
         "scanner sample path @/backup/sub can't be a subfolder of scanner backup path @/backup"},
    };
    for (auto& c : cases) EXPECT_EQ(check(c), expand(c.expected)) << c.title;
}

TEST_F(ScannerPaths, RomPathInsideTheTemporaryFolder) {
    settings = std::make_shared<Settings>();
    settings->load("/nonexistent/settings.xml");
    settings->setValue("TempFolder", (dir / "tmp").string(), false, "");
    const fs::path temp = settings->getTempFolder(ModuleScanner, captured.logger);
    ASSERT_EQ(temp.parent_path(), dir / "tmp");
    fs::create_directories(temp / "roms");
    scanner = std::make_unique<Scanner>(nullptr, settings);
    scanner->setLogger(captured.logger);
    captured.sink->clear();
    EXPECT_FALSE(scanner->setPaths({(temp / "roms").string()}, {}, "backup", {}, dir.path()));
    EXPECT_EQ(captured.sink->texts(spdlog::level::err),
              Texts{"temporary path " + temp.string() + " can't be a parent folder of scanner rom path " +
                    (temp / "roms").string()});
}

TEST_F(ScannerPaths, PathsAreStoredAbsoluteSortedAndUnique) {
    PathCase c{"store", {"roms2", "", "roms/../roms", "roms/"}, {"samples", "samples"}, "backup",
               {"add2", "", "add"}, "", ""};
    EXPECT_EQ(check(c), "");
    EXPECT_EQ(scanner->romPaths, (std::vector<fs::path>{dir / "roms", dir / "roms2"}));
    EXPECT_EQ(scanner->samplePaths, (std::vector<fs::path>{dir / "samples"}));
    // Add paths keep their order.
    EXPECT_EQ(scanner->addPaths, (std::vector<fs::path>{dir / "add2", dir / "add"}));
    EXPECT_EQ(scanner->backupPath, dir / "backup");
    EXPECT_EQ(fs::current_path(), previous);

    PathCase empty{"only empty rom paths", {"", ""}, {}, "backup", {}, "", ""};
    EXPECT_EQ(check(empty), "");
    EXPECT_TRUE(scanner->romPaths.empty());
}

TEST_F(ScannerPaths, AMissingStartFolderFailsTheCheck) {
    settings = std::make_shared<Settings>();
    scanner = std::make_unique<Scanner>(nullptr, settings);
    scanner->setLogger(captured.logger);
    EXPECT_FALSE(scanner->setPaths({"roms"}, {}, "backup", {}, dir / "gone"));
    EXPECT_TRUE(captured.sink->contains(spdlog::level::err, "can't determine absolute path of input/output"));
}

}  // namespace
}  // namespace kavrin
