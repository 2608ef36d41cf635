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
        bool portable;
        bool writable;
        Environment environment;
        std::string settingsFile;
        std::string dataFolder;
    };
    const Case cases[] = {
        {"a portable copy in a writable folder", true, true, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}},
         "/opt/kavrin/bin/settings.xml", "/opt/kavrin/bin"},
        // Installed in a prefix its user can write (~/.local): not beside itself.
        {"an installed copy in a writable folder", false, true, {{"HOME", "/home/u"}},
         "/home/u/.config/kavrin/settings.xml", "/home/u/.local/share/kavrin"},
        {"the defaults", false, false, {{"HOME", "/home/u"}}, "/home/u/.config/kavrin/settings.xml",
         "/home/u/.local/share/kavrin"},
        {"a portable copy in a folder it can't write", true, false, {{"HOME", "/home/u"}},
         "/home/u/.config/kavrin/settings.xml", "/home/u/.local/share/kavrin"},
        {"the user's choice", false, false, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}},
         "/c/kavrin/settings.xml", "/d/kavrin"},
        {"empty and relative values count as unset", false, false,
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "data"}},
         "/home/u/.config/kavrin/settings.xml", "/home/u/.local/share/kavrin"},
    };
    for (const auto& c : cases) {
        const auto lookup = [&c](const char* name) -> const char* {
            auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        const ProgramFolders folders = programFoldersFor("/opt/kavrin/bin", c.portable, c.writable, lookup);
        EXPECT_EQ(folders.settingsFile, c.settingsFile) << c.what;
        EXPECT_EQ(folders.dataFolder, c.dataFolder) << c.what;
        EXPECT_EQ(folders.besideProgram, c.portable && c.writable) << c.what;
    }

    // Without HOME the password database names the home folder.
    const ProgramFolders folders =
        programFoldersFor("/opt/kavrin/bin", false, false, [](const char*) { return nullptr; });
    EXPECT_TRUE(folders.settingsFile.is_absolute());
    EXPECT_EQ(folders.settingsFile.filename(), "settings.xml");
    EXPECT_EQ(folders.dataFolder.filename(), "kavrin");
}

// A copy is portable where its user marks it so, or in its build folder;
// an installed copy is neither, whatever its prefix.
TEST(ProgramFolders, PortableBesideAMarkOrInABuildFolder) {
    TempDir dir;
    fs::create_directories(dir / "marked");
    writeFile(dir / "marked" / "kavrin.portable", "");
    fs::create_directories(dir / "build/bin");
    writeFile(dir / "build/CMakeCache.txt", "");
    fs::create_directories(dir / "home/.local/bin");
    EXPECT_TRUE(isPortableFolder(dir / "marked"));
    EXPECT_TRUE(isPortableFolder(dir / "build/bin"));
    EXPECT_FALSE(isPortableFolder(dir / "home/.local/bin"));
    EXPECT_FALSE(isPortableFolder(dir / "build"));
}
