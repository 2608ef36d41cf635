// Where the programs keep their settings and results: beside themselves
// while they may write there, else in the user's folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>

#include "foundation/files/program_folders.h"
#include "support/temp_dir.h"

using namespace kavrin;
using namespace kavrin::test;
namespace fs = std::filesystem;

TEST(ProgramFolders, AWritableFolderIsOneThisProcessMayCreateFilesIn) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::create_directories(dir / "folder");
    EXPECT_TRUE(isWritableFolder(dir / "folder"));
    EXPECT_FALSE(isWritableFolder(dir / "file"));
    EXPECT_FALSE(isWritableFolder(dir / "missing"));
    EXPECT_FALSE(isWritableFolder(""));
    if (::geteuid() != 0) {
        // Root writes through any mode; the end-to-end test covers a read-only mount.
        fs::permissions(dir / "folder", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(isWritableFolder(dir / "folder"));
        fs::permissions(dir / "folder", fs::perms::owner_all);
    }
}

TEST(ProgramFolders, BesideTheProgramOrInTheUsersFolders) {
    using Environment = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        bool writable;
        Environment environment;
        std::string settingsFile;
        std::string dataFolder;
    };
    const Case cases[] = {
        {"a writable program folder", true, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}},
         "/opt/kavrin/bin/settings.xml", "/opt/kavrin/bin"},
        {"the defaults", false, {{"HOME", "/home/u"}}, "/home/u/.config/kavrin/settings.xml",
         "/home/u/.local/share/kavrin"},
        {"the user's choice", false, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}},
         "/c/kavrin/settings.xml", "/d/kavrin"},
        {"empty and relative values count as unset", false,
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "data"}},
         "/home/u/.config/kavrin/settings.xml", "/home/u/.local/share/kavrin"},
    };
    for (const auto& c : cases) {
        const auto lookup = [&c](const char* name) -> const char* {
            auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        const ProgramFolders folders = programFoldersFor("/opt/kavrin/bin", c.writable, lookup);
        EXPECT_EQ(folders.settingsFile, c.settingsFile) << c.what;
        EXPECT_EQ(folders.dataFolder, c.dataFolder) << c.what;
        EXPECT_EQ(folders.besideProgram, c.writable) << c.what;
    }

    // Without HOME the password database names the home folder.
    const ProgramFolders folders = programFoldersFor("/opt/kavrin/bin", false, [](const char*) { return nullptr; });
    EXPECT_TRUE(folders.settingsFile.is_absolute());
    EXPECT_EQ(folders.settingsFile.filename(), "settings.xml");
    EXPECT_EQ(folders.dataFolder.filename(), "kavrin");
}
