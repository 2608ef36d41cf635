/*
 * Checks Scanner::setPaths(), which makes the rom, sample, backup and add paths absolute from a
 * start folder and refuses sets of paths that are missing, equal or nested in each other. Most
 * tests describe a set as a PathCase and pass it to the fixture's check(), which builds a new
 * scanner, runs setPaths() and gives back the one error line with the temporary folder masked. The
 * expected text has "@" for the test folder and goes through expand() first. Bind mounts need a
 * child process, which hands its error line back in a file.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "foundation/settings/settings.h"
#include "scanner/scanner.h"
#include "support/capture_sink.h"
#include "support/partner_wait.h"
#include "support/temp_dir.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// What the error line of a path that is the backup path says to do.
const std::string OwnFolder =
    "; give the backup path a folder of its own, outside the rom, sample and add paths: a fix moves there what it "
    "takes out of them";

// One set of paths and the error line it must give. The paths are relative to the test folder,
// which check() passes to setPaths() as the start folder, so they also test how relative paths are
// resolved.
struct PathCase {
    const char* title;
    Texts roms;
    Texts samples;
    std::string backup;
    Texts adds;
    std::string tempSetting;  // "TempFolder", relative to the test folder
    std::string expected;     // "" = the check passes; "@" stands for the test folder
};

// Holds the folder tree and the scanner of the latest check(). Each check() replaces settings and
// scanner, and the scanner stays afterwards, so a test can read the paths it stored.
class ScannerPaths : public ::testing::Test {
protected:
    void SetUp() override {
        // "roms" and "Roms" must be two folders, so the tree needs a file system that tells letter
        // case apart.
        for (auto name : {"roms", "roms2", "Roms", "roms/sub", "samples", "samples/sub", "backup", "add", "add/sub",
                          "roms/backup", "tmp", "add/backup", "add2", "backup/sub"})
            fs::create_directories(dir / name);
        test::writeFile(dir / "file.txt", "x");
    }
    void TearDown() override {
        // The settings are null if a test ended before making any. The temporary folder has to go
        // through them, as they know its name.
        if (settings) settings->removeTempFolder(ModuleScanner, captured.logger);
        std::error_code ec;
        // The error code overload doesn't throw, so a failure here can't end the test run.
        fs::current_path(previous, ec);
    }

    // Runs the check from the test folder; gives the one error line (or "").
    std::string check(const PathCase& c) {
        // New settings for each case, so that a "TempFolder" set by one row doesn't reach the
        // next. The log sink is shared by all rows and is therefore cleared before the check.
        settings = std::make_shared<Settings>();
        settings->load("/nonexistent/settings.xml");
        // Set as an absolute path and before the scanner is made, so that setPaths() already works
        // with it.
        if (!c.tempSetting.empty()) settings->setValue("TempFolder", (dir / c.tempSetting).string(), false, "");
        scanner = std::make_unique<Scanner>(nullptr, settings);
        scanner->setLogger(captured.logger);
        captured.sink->clear();
        bool ok = scanner->setPaths(c.roms, c.samples, c.backup, c.adds, dir.path());
        auto errors = captured.sink->texts(spdlog::level::err);
        // The answer and the log must agree: true goes with no error line, false with at least
        // one. The next line allows one at most, so a refused set is reported once and not for
        // every rule it breaks.
        EXPECT_EQ(ok, errors.empty()) << c.title;
        EXPECT_LE(errors.size(), 1u) << c.title;
        if (errors.empty()) return "";
        // The run's own temporary folder has a name of its own: "<temp>".
        std::string error = errors.front();
        // Asked from the same settings the scanner used, so it gives the folder named in the
        // message. "temporary path", the folder and "can't be a subfolder" then compare as
        // "temporary path <temp> can't be a subfolder".
        const std::string temp = settings->getTempFolder(ModuleScanner, captured.logger).string();
        if (const auto at = error.find(temp); at != std::string::npos) error.replace(at, temp.size(), "<temp>");
        return error;
    }

    // Replaces each "@", as a message can name two folders: "@/roms/sub can't be a subfolder of
    // scanner rom path @/roms" has both filled in.
    std::string expand(std::string text) {
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
            text.replace(at, 1, dir.path().string());
        }
        return text;
    }

    // Taken while the fixture is constructed, so before SetUp() and before any check runs.
    fs::path previous = fs::current_path();
    // Declared before the settings and the scanner and so destroyed after them: the folder
    // outlives what works in it.
    test::TempDir dir;
    test::CapturedLogger captured;
    std::shared_ptr<Settings> settings;
    std::unique_ptr<Scanner> scanner;
};

TEST_F(ScannerPaths, EveryCheckReportsItsOwnMessage) {
    // Each row breaks one rule or none. In the nesting messages the inner folder comes first,
    // however the two were given: {"roms/sub", "roms"} and {"samples", "samples/sub"} both name
    // the "sub" folder first. The "temp" rows need only "tmp" as a rom or sample path, because the
    // run's own folder is made inside the configured one and thus lies below that path.
    const PathCase cases[] = {
        {"all fine", {"roms", "roms2"}, {"samples"}, "backup", {"add"}, "", ""},
        {"no backup", {"roms"}, {}, "nobackup", {}, "", "scanner backup path @/nobackup does not exist"},
        {"backup is a file", {"roms"}, {}, "file.txt", {}, "", "scanner backup path @/file.txt is not a folder"},
        {"rom is backup", {"backup"}, {}, "backup", {}, "",
         "scanner rom path @/backup matches backup path @/backup (given as 'backup')" + OwnFolder},
        // The backup path as it was typed, however it is written.
        {"rom is backup, typed otherwise", {"backup"}, {}, "./backup/", {}, "",
         "scanner rom path @/backup matches backup path @/backup (given as './backup/')" + OwnFolder},
        {"rom missing", {"nothing"}, {}, "backup", {}, "", "scanner rom path @/nothing does not exist"},
        {"rom is a file", {"file.txt"}, {}, "backup", {}, "", "scanner rom path @/file.txt is not a folder"},
        {"sample is backup", {}, {"backup/"}, "backup", {}, "",
         "scanner sample path @/backup matches backup path @/backup (given as 'backup')" + OwnFolder},
        {"sample missing", {}, {"nothing"}, "backup", {}, "", "scanner sample path @/nothing does not exist"},
        {"sample is a file", {}, {"file.txt"}, "backup", {}, "", "scanner sample path @/file.txt is not a folder"},
        {"add is backup", {}, {}, "backup", {"./backup"}, "",
         "scanner add path @/backup matches backup path @/backup (given as 'backup')" + OwnFolder},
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
        // Taken once, as a rom path given twice.
        {"add twice", {}, {}, "backup", {"add", "add"}, "", ""},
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
    // Expectations and not assertions, so one wrong row doesn't hide the rows after it.
    for (auto& c : cases) EXPECT_EQ(check(c), expand(c.expected)) << c.title;
}

// The reverse of the "temp in rom" row. It can't be a table row, because the rom path contains the
// temporary folder's own name, which is known only once the settings have been asked for it.
TEST_F(ScannerPaths, RomPathInsideTheTemporaryFolder) {
    settings = std::make_shared<Settings>();
    settings->load("/nonexistent/settings.xml");
    settings->setValue("TempFolder", (dir / "tmp").string(), false, "");
    const fs::path temp = settings->getTempFolder(ModuleScanner, captured.logger);
    // The run's folder is a direct child of the configured one, not that folder itself.
    ASSERT_EQ(temp.parent_path(), dir / "tmp");
    fs::create_directories(temp / "roms");
    scanner = std::make_unique<Scanner>(nullptr, settings);
    scanner->setLogger(captured.logger);
    captured.sink->clear();
    // The rom path is absolute and stays as it is, while "backup" is resolved from the test
    // folder.
    EXPECT_FALSE(scanner->setPaths({(temp / "roms").string()}, {}, "backup", {}, dir.path()));
    EXPECT_EQ(captured.sink->texts(spdlog::level::err),
              Texts{"temporary path " + temp.string() + " can't be a parent folder of scanner rom path " +
                    (temp / "roms").string()});
}

// The checks the GUI's scanner calls too: a folder reached through a
// symbolic link or a bind mount is the folder itself, refused as its typed
// form is, with both paths named as given. One folder given twice as rom
// path or add path is walked once. Bind mounts are made in a child process with a mount
// namespace of its own.
TEST_F(ScannerPaths, AFolderReachedTwoWaysIsOneFolder) {
    // Three links: "lroms" to a whole rom path, "lsub" to a folder inside it, "ladd" to the add
    // path. The expected messages name the link as given, not its target.
    fs::create_directory_symlink(dir / "roms", dir / "lroms");
    fs::create_directory_symlink(dir / "roms/sub", dir / "lsub");
    fs::create_directory_symlink(dir / "add", dir / "ladd");
    // An empty folder to mount on.
    fs::create_directories(dir / "bound");
    struct Case {
        PathCase paths;
        const char* bind;           // bound for the check; nullptr for none
        const char* at = "bound";   // where it is bound
    };
    // Rows with a third value mount inside another role's folder. With "roms" bound on
    // "backup/sub", the rom path is still typed "@/roms", but the same folder now also lies below
    // "@/backup", so it is refused as a subfolder of the backup path. Comparing the typed paths
    // alone would not show that.
    const Case cases[] = {
        {{"add a link to the rom path", {"roms"}, {}, "backup", {"lroms"}, "",
          "scanner rom path @/roms is also given as scanner add path @/lroms"}, nullptr},
        {{"rom through a link, add the folder", {"lroms"}, {}, "backup", {"roms"}, "",
          "scanner rom path @/lroms is also given as scanner add path @/roms"}, nullptr},
        {{"add a link to a folder in the rom path", {"roms"}, {}, "backup", {"lsub"}, "",
          "scanner add path @/lsub can't be a subfolder of scanner rom path @/roms"}, nullptr},
        {{"add a link to the folder above the rom path", {"roms/sub"}, {}, "backup", {"lroms"}, "",
          "scanner rom path @/roms/sub can't be a subfolder of scanner add path @/lroms"}, nullptr},
        {{"sample a link to the rom path", {"roms"}, {"lroms"}, "backup", {}, "",
          "scanner rom path @/roms is also given as scanner sample path @/lroms"}, nullptr},
        {{"backup a link to the rom path", {"roms"}, {}, "lroms", {}, "",
          "scanner rom path @/roms matches backup path @/lroms (given as 'lroms')" + OwnFolder}, nullptr},
        {{"backup a link into the rom path", {"roms"}, {}, "lsub", {}, "",
          "scanner backup path @/lsub can't be a subfolder of scanner rom path @/roms"}, nullptr},
        {{"add twice, once through a link", {}, {}, "backup", {"add", "ladd"}, "", ""}, nullptr},
        {{"rom twice, once through a link", {"roms", "lroms"}, {}, "backup", {}, "", ""}, nullptr},
        {{"add a bind mount of the rom path", {"roms"}, {}, "backup", {"bound"}, "",
          "scanner rom path @/roms is also given as scanner add path @/bound"}, "roms"},
        {{"add a bind mount of a folder in the rom path", {"roms"}, {}, "backup", {"bound"}, "",
          "scanner add path @/bound can't be a subfolder of scanner rom path @/roms"}, "roms/sub"},
        {{"rom a bind mount, add the folder above", {"bound"}, {}, "backup", {"add"}, "",
          "scanner rom path @/bound can't be a subfolder of scanner add path @/add"}, "add/sub"},
        {{"backup a bind mount of the add path", {}, {}, "bound", {"add"}, "",
          "scanner add path @/add matches backup path @/bound (given as 'bound')" + OwnFolder}, "add"},
        // Bound inside another role's folder: there as well.
        {{"rom path bound inside the backup path", {"roms"}, {}, "backup", {}, "",
          "scanner rom path @/roms can't be a subfolder of scanner backup path @/backup"}, "roms", "backup/sub"},
        {{"rom path bound inside the add path", {"roms"}, {}, "backup", {"add"}, "",
          "scanner rom path @/roms can't be a subfolder of scanner add path @/add"}, "roms", "add/sub"},
        {{"sample path bound inside the rom path", {"roms"}, {"samples"}, "backup", {}, "",
          "scanner sample path @/samples can't be a subfolder of scanner rom path @/roms"}, "samples", "roms/sub"},
        {{"backup path bound inside a sample path", {"roms"}, {"samples"}, "add", {}, "",
          "scanner backup path @/add can't be a subfolder of scanner sample path @/samples"}, "add", "samples/sub"},
    };
    // Making a mount namespace takes rights that a test machine may not grant. Trying it once with
    // a command that does nothing decides whether the bind rows run or are only logged as skipped.
    const bool canBind = test::run("unshare -m true 2>/dev/null") == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paths.title);
        if (!c.bind) {
            EXPECT_EQ(check(c.paths), expand(c.paths.expected));
            continue;
        }
        if (!canBind) {
            GTEST_LOG_(INFO) << "skipped: no mount namespace can be made here, so no bind mount";
            continue;
        }
        // The child's answer comes back in a file.
        const fs::path answer = dir / "answer.txt";
        // All bind rows use the same file, so an answer left by the row before could pass for this
        // one's.
        fs::remove(answer);
        // A mount namespace belongs to the process that makes it, so each bind row gets a child
        // and the test process keeps its own view of the folders.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The order matters. First comes the new namespace, then all its mounts are made
            // private, and only then the bind mount. Where "/" is a shared mount, as on many
            // systems, a bind made without the second step would spread back to the parent's
            // namespace.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount((dir / c.bind).c_str(), (dir / c.at).c_str(), nullptr, MS_BIND, nullptr) != 0)
                std::_Exit(2);
            // The bind mount covers only the folder it is made on, so the file written here is the
            // one the parent reads.
            test::writeFile(answer, check(c.paths));
            // _Exit() skips TearDown(), and the parent doesn't have the settings made by this
            // check(), so the child clears up its own temporary folder.
            settings->removeTempFolder(ModuleScanner, captured.logger);
            // Returning instead would run TearDown() and the later tests a second time in the
            // child.
            std::_Exit(0);
        }
        int status = 0;
        // The wait has a limit, so a child that hangs fails the test instead of stopping the whole
        // run.
        ASSERT_TRUE(test::waitForChild(child, status))
            << "the child did not end " << test::withinLimit(test::kPartnerLimit);
        // Status 2 means that the namespace or the mount failed. A wrong message still ends with 0
        // and shows in the comparison below.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(test::readFile(answer), expand(c.paths.expected));
    }
    // Seen from the parent the folder must still be empty. Had a bind spread here, it would show
    // the contents of the bound folder, such as "sub" from "roms".
    EXPECT_TRUE(fs::is_empty(dir / "bound"));
    // The rom path given twice is walked once.
    EXPECT_EQ(check({"rom twice", {"lroms", "roms"}, {}, "backup", {}, "", ""}), "");
    // The path kept is "lroms" as it was given, not the folder the link leads to.
    EXPECT_EQ(scanner->romPaths, (std::vector<fs::path>{dir / "lroms"}));
}

TEST_F(ScannerPaths, PathsAreStoredAbsoluteSortedAndUnique) {
    // Empty entries are dropped. "roms/../roms" and "roms/" both become "roms", without the
    // trailing slash, which would make it a different path in the comparison. "roms2" is given
    // first but sorted behind "roms".
    PathCase c{"store", {"roms2", "", "roms/../roms", "roms/"}, {"samples", "samples"}, "backup",
               {"add2", "", "add"}, "", ""};
    EXPECT_EQ(check(c), "");
    EXPECT_EQ(scanner->romPaths, (std::vector<fs::path>{dir / "roms", dir / "roms2"}));
    EXPECT_EQ(scanner->samplePaths, (std::vector<fs::path>{dir / "samples"}));
    // Add paths keep their order.
    EXPECT_EQ(scanner->addPaths, (std::vector<fs::path>{dir / "add2", dir / "add"}));
    EXPECT_EQ(scanner->backupPath, dir / "backup");
    // Relative paths are resolved from the start folder, yet the process must be back in its own
    // working folder afterwards.
    EXPECT_EQ(fs::current_path(), previous);

    // A list of nothing but empty texts counts as no rom path at all and passes.
    PathCase empty{"only empty rom paths", {"", ""}, {}, "backup", {}, "", ""};
    EXPECT_EQ(check(empty), "");
    EXPECT_TRUE(scanner->romPaths.empty());
}

TEST_F(ScannerPaths, AMissingStartFolderFailsTheCheck) {
    settings = std::make_shared<Settings>();
    scanner = std::make_unique<Scanner>(nullptr, settings);
    scanner->setLogger(captured.logger);
    // check() always starts from the test folder, so setPaths() is called directly with a folder
    // that was never made. The first relative path already can't be resolved, and the message
    // names both it and the start folder.
    EXPECT_FALSE(scanner->setPaths({"roms"}, {}, "backup", {}, dir / "gone"));
    EXPECT_TRUE(captured.sink->contains(spdlog::level::err, "can't determine absolute path of roms in " +
                                                                (dir / "gone").string() +
                                                                " due to No such file or directory"));
}

}  // namespace
}  // namespace kavrin
