// The rebuild's folders and options before anything is touched: each refused
// combination with its message, and what passes; then the setters.
#include "rebuilder/rebuild_support.h"

namespace kavrin::test {
namespace {

class RebuildPaths : public RebuildTest {};

const std::string OwnFolder =
    "; give the backup path a folder of its own, outside the sources: a rebuild keeps there what it replaces or "
    "removes";

TEST_F(RebuildPaths, EachRefusalWithItsMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> sources;
        std::string output;
        std::string backup;
        std::string message;  // with "@" for the test folder; empty: accepted
        bool recursive = false;
        bool deleteSources = false;
        std::string links = "none";
        std::string temp = "tmp";
    };
    const std::string dat = familyDat(std::string(40, '0'));
    fs::create_directories(dir / "in2/sub");
    fs::create_directories(dir / "in/inner");
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "full");
    writeFile(dir / "full/p.zip", "something");
    writeFile(dir / "afile", "x");
    fs::create_directory_symlink(dir / "in", dir / "linked");
    const std::vector<Case> cases{
        {"accepted, destination missing", {"in", "in2"}, "new/out", "backup", ""},
        {"accepted, sibling with a shared prefix", {"in"}, "in3", "backup", ""},
        {"backup missing", {"missing"}, "out", "nobackup", "rebuilder backup path @/nobackup does not exist"},
        {"backup a file", {"in"}, "out", "afile", "rebuilder backup path @/afile is not a folder"},
        {"source is the backup", {"backup"}, "out", "backup",
         "rebuilder source path @/backup matches backup path @/backup" + OwnFolder},
        {"source missing", {"missing"}, "out", "backup", "rebuilder source @/missing does not exist"},
        {"source a file", {"afile"}, "out", "backup", "rebuilder source @/afile is not a folder"},
        {"temporary folder in a source", {"in"}, "out", "backup",
         "temporary path <temp> can't be a subfolder of rebuilder source path @/in", false, false, "none",
         "in/inner"},
        // The run removes only the folder it made below "TempFolder", so
        // what else lies there may be read.
        {"accepted, source beside the run's temporary folder", {"tmp/x"}, "out", "backup", ""},
        {"temporary folder in the destination", {"in"}, "tmp", "backup",
         "temporary path <temp> can't be a subfolder of rebuilder destination path @/tmp"},
        {"backup in a source", {"in"}, "out", "in/inner",
         "rebuilder backup path @/in/inner can't be a subfolder of rebuilder source path @/in"},
        {"destination a file", {"in"}, "afile", "backup", "rebuilder destination @/afile is not a folder"},
        {"destination is a source", {"in"}, "in", "backup",
         "rebuilder destination @/in can't be a subfolder of rebuilder source @/in"},
        {"destination in a source, flat walk", {"in"}, "in/inner", "backup",
         "rebuilder destination @/in/inner can't be a subfolder of rebuilder source @/in"},
        {"destination in a source, recursive walk", {"in"}, "in/inner", "backup",
         "rebuilder destination @/in/inner can't be a subfolder of rebuilder source @/in when rebuilding recursively",
         true},
        {"source in the destination", {"in2/sub"}, "in2", "backup",
         "rebuilder source @/in2/sub can't be a subfolder of rebuilder destination @/in2"},
        {"destination reaches a source through a link", {"in"}, "linked", "backup",
         "rebuilder destination @/linked can't be a subfolder of rebuilder source @/in"},
        {"backup path a link to a source", {"in"}, "out", "linked",
         "rebuilder source path @/in matches backup path @/linked" + OwnFolder},
        {"nested sources, recursive", {"in2", "in2/sub"}, "out", "backup",
         "rebuilder source path @/in2/sub can't be a subfolder of rebuilder source path @/in2", true},
        {"nested sources, flat", {"in2", "in2/sub"}, "out", "backup", ""},
        // Read once, as without "-r".
        {"one source twice, recursive", {"in", "in"}, "out", "backup", "", true},
        {"symbolic links with delete", {"in"}, "out", "backup",
         "symbolic links can't be combined with deleting sources: every link would lead to a removed file", false,
         true, "sym"},
        {"accepted, delete mode with hard links", {"in"}, "out", "backup", "", false, true, "hard"},
        {"accepted, destination with files", {"in"}, "full", "backup", ""},
    };
    const std::string base = dir.path().string();
    for (const auto& c : cases) {
        log.sink->clear();
        fs::create_directories(dir / "tmp/x");
        RebuildChoices o;
        o.recursive = c.recursive;
        o.deleteSources = c.deleteSources;
        o.links = c.links;
        tempFolder = c.temp;
        makeRebuilder(dat, o, c.sources, c.output, c.backup);
        std::string expected = c.message;
        for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@', at + base.size()))
            expected.replace(at, 1, base);
        EXPECT_EQ(pathsAccepted, c.message.empty()) << c.name;
        // The run's own temporary folder has a name of its own: "<temp>".
        auto errors = errorLines();
        const std::string temp = settings->getTempFolder(ModuleRebuilder, log.logger).string();
        for (auto& error : errors)
            if (const auto at = error.find(temp); at != std::string::npos) error.replace(at, temp.size(), "<temp>");
        EXPECT_EQ(errors, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected})
            << c.name;
        settings->removeTempFolder(ModuleRebuilder, log.logger);
    }
    // A missing destination is made by the run once it goes on, never by
    // the check: a refused run leaves nothing.
    EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST_F(RebuildPaths, SettersTakeTheConsoleTexts) {
    Rebuilder r(nullptr, nullptr);
    EXPECT_EQ(r.threads, "auto");
    EXPECT_EQ(r.compressionLevel, "best");
    EXPECT_EQ(r.compression, RebuildCompression::Zip);
    EXPECT_EQ(r.sha1Mode, Sha1Mode::Input);
    EXPECT_EQ(r.linkMode, LinkMode::None);
    EXPECT_EQ(r.lastDeletedIndex, -1);
    struct ModeCase {
        const char* text;
        int mode;
        const char* name;
    };
    for (const auto& c : std::vector<ModeCase>{
             {"full", 1, "full"}, {"Full", 0, "split"}, {"", 0, "split"}, {"standalone", 2, "standalone"},
             {"nonmerged", 3, "nonmerged"}}) {
        r.setMergeMode(c.text);
        EXPECT_EQ(r.mergeMode, c.mode) << c.text;
        EXPECT_EQ(r.getMergeModeName(), c.name) << c.text;
    }
    r.mergeMode = 7;
    EXPECT_EQ(r.getMergeModeName(), "unknown");
    struct CompressCase {
        const char* text;
        int compression;
        bool rezip;
    };
    for (const auto& c : std::vector<CompressCase>{
             {"7Z", 5, false}, {"NONE", 6, false}, {"zip", 3, false}, {"tar", 3, false}, {"ReZip", 3, true}}) {
        Rebuilder fresh(nullptr, nullptr);
        fresh.setCompression(c.text);
        EXPECT_EQ(fresh.compression, c.compression) << c.text;
        EXPECT_EQ(fresh.rezip, c.rezip) << c.text;
    }
    for (const auto& [text, mode] : std::vector<std::pair<std::string, int>>{
             {"none", 0}, {"input", 1}, {"output", 2}, {"both", 3}, {"Both", 1}}) {
        r.setSha1Mode(text);
        EXPECT_EQ(r.sha1Mode, mode) << text;
    }
    for (const auto& [text, mode] : std::vector<std::pair<std::string, int>>{
             {"hard", 0x4000}, {"sym", 0x2000}, {"Hard", 0}, {"none", 0}}) {
        r.setLinkMode(text);
        EXPECT_EQ(r.linkMode, mode) << text;
    }
    struct PatternCase {
        const char* text;
        const char* pattern;
    };
    auto settingsStore = std::make_shared<Settings>();
    Rebuilder withSettings(nullptr, settingsStore);
    for (const auto& c : std::vector<PatternCase>{{"a/b//", "a/b"}, {"a\\b\\", "a/b"}, {"x:y*z", "x-y-z"}}) {
        withSettings.setPattern(c.text);
        EXPECT_EQ(withSettings.pattern, c.pattern) << c.text;
    }
}

}  // namespace
}  // namespace kavrin::test
