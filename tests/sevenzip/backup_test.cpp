// Backup of files, folders and archive members, never overwriting an older
// backup and never counting unreadable content as saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/archives/archive_factory.h"
#include "foundation/files/backup.h"
#include "foundation/files/safe_paths.h"
#include "sevenzip/archive_fixture.h"
#include "support/rar_fixtures.h"

using namespace kavrin;
using kavrin::test::readFile;
using kavrin::test::run;
using kavrin::test::writeFile;
namespace fs = std::filesystem;

namespace {

const std::string kHelloSha1 = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";

class BackupTest : public kavrin::test::ArchiveTest {
protected:
    void TearDown() override { settings->removeTempFolder(ModuleScanner, log.logger); }

    bool backup(const FileInfo& info) {
        return backupFile(info, ModuleScanner, bk, {roms, dir / "samples"}, settings, log.logger);
    }
    static FileInfo plain(const fs::path& p) { return FileInfo("", p.string(), false, false, {}, false); }
    static FileInfo member(const fs::path& archive, const std::string& name) {
        return FileInfo(archive.string(), name, false, false, {}, false);
    }
    std::size_t fileCount(const fs::path& folder) {
        std::size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(folder)) n += e.is_regular_file();
        return n;
    }
    fs::path make7z(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
        std::vector<AddPair> add;
        for (auto& [name, data] : members) {
            auto src = dir / "src" / std::to_string(add.size());
            writeFile(src, data);
            add.emplace_back(src, name);
        }
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(createArchive(path, log.logger)->addFiles(add));
        return path;
    }

    fs::path roms = dir / "roms";
    fs::path bk = dir / "backup";
    SettingsPtr settings = makeSettings();
};

}  // namespace

TEST_F(BackupTest, KeepsTheLocationBelowItsBasePath) {
    writeFile(roms / "a/b/set.zip", "zipdata");
    writeFile(roms / "top.bin", "top");
    writeFile(dir / "elsewhere/x/loose.bin", "loose");
    EXPECT_TRUE(backup(plain(roms / "a/b/set.zip")));
    EXPECT_EQ(readFile(bk / "a/b/set.zip"), "zipdata");
    EXPECT_TRUE(backup(plain(roms / "top.bin")));
    EXPECT_EQ(readFile(bk / "top.bin"), "top");
    // Held by no base path: the full folder below the root, inside the backup.
    EXPECT_TRUE(backup(plain(dir / "elsewhere/x/loose.bin")));
    EXPECT_EQ(readFile(bk / (dir / "elsewhere/x").relative_path() / "loose.bin"), "loose");
    // noBackup: nothing to do.
    EXPECT_TRUE(backupFile(FileInfo("", (roms / "top.bin").string(), false, true, {}, false), ModuleScanner,
                           dir / "other", {roms}, settings, log.logger));
    EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST_F(BackupTest, NeverOverwritesAnOlderBackup) {
    writeFile(roms / "f.bin", "hello");
    ASSERT_TRUE(backup(plain(roms / "f.bin")));
    ASSERT_TRUE(backup(plain(roms / "f.bin")));  // equal content: nothing new
    EXPECT_EQ(fileCount(bk), 1u);
    writeFile(roms / "f.bin", "changed");
    ASSERT_TRUE(backup(plain(roms / "f.bin")));
    EXPECT_EQ(readFile(bk / "f.bin"), "hello");
    EXPECT_EQ(fileCount(bk), 2u);
    fs::path alternative;
    for (auto& e : fs::directory_iterator(bk))
        if (e.path().filename() != "f.bin") alternative = e.path();
    EXPECT_EQ(alternative.filename().string().substr(0, 6), "f.bin_");
    EXPECT_EQ(readFile(alternative), "changed");
    // The same changed file once more: already saved under its SHA-1 name.
    EXPECT_TRUE(backup(plain(roms / "f.bin")));
    EXPECT_EQ(fileCount(bk), 2u);
}

TEST_F(BackupTest, TheTargetIsNeverTheSource) {
    writeFile(roms / "f.bin", "precious");
    auto archive = make7z(roms / "set.7z", {{"a.bin", "hello"}});
    std::string before = readFile(archive);
    // The backup folder is the rom folder itself.
    EXPECT_FALSE(backupFile(plain(roms / "f.bin"), ModuleScanner, roms, {roms}, settings, log.logger));
    EXPECT_FALSE(backupFile(member(archive, "a.bin"), ModuleScanner, roms, {roms}, settings, log.logger));
    EXPECT_FALSE(backupFile(plain(roms), ModuleScanner, roms, {dir.path()}, settings, log.logger));
    EXPECT_EQ(readFile(roms / "f.bin"), "precious");
    EXPECT_EQ(readFile(archive), before);
}

TEST_F(BackupTest, MembersGoIntoAnArchiveOfTheSameName) {
    auto archive = make7z(roms / "sub/set.7z", {{"a.bin", "hello"}, {"b.bin", "bee"}});
    ASSERT_TRUE(backup(member(archive, "a.bin")));
    EXPECT_EQ(names(bk / "sub/set.7z"), (std::set<std::string>{"a.bin"}));
    ASSERT_TRUE(backup(member(archive, "b.bin")));
    EXPECT_EQ(names(bk / "sub/set.7z"), (std::set<std::string>{"a.bin", "b.bin"}));
    EXPECT_TRUE(backup(member(archive, "a.bin")));  // equal: nothing written
    EXPECT_EQ(names(bk / "sub/set.7z"), (std::set<std::string>{"a.bin", "b.bin"}));
    EXPECT_FALSE(backup(member(archive, "missing.bin")));

    // A changed member of the same name joins under its SHA-1 name.
    auto changed = make7z(dir / "samples/sub/set.7z", {{"a.bin", "other content"}});
    ASSERT_TRUE(backup(member(changed, "a.bin")));
    auto after = names(bk / "sub/set.7z");
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(run("7z t " + (bk / "sub/set.7z").string() + " >/dev/null"), 0);
}

TEST_F(BackupTest, UndecodableMembersAreNeverBackedUp) {
    // A compressed rar member can't be decoded here: its SHA-1 is empty.
    auto rar = roms / "set.rar";
    std::string bytes = test::makeRar4({{"packed.bin", std::string(40, 'x'), true, false}});
    writeFile(rar, bytes);
    // An older backup holds the same undecodable member.
    writeFile(bk / "set.rar", bytes);
    EXPECT_FALSE(backup(member(rar, "packed.bin")));
    EXPECT_EQ(readFile(bk / "set.rar"), bytes);
    // Nor can a fresh backup be made of it.
    fs::remove(bk / "set.rar");
    EXPECT_FALSE(backup(member(rar, "packed.bin")));
}

TEST_F(BackupTest, ArchivesMergeIntoAnOlderBackupMemberByMember) {
    auto older = make7z(bk / "set.7z", {{"same.bin", "same"}, {"changed.bin", "old"}});
    auto fresh = make7z(roms / "set.7z", {{"same.bin", "same"}, {"changed.bin", "new"}, {"added.bin", "add"}});
    ASSERT_TRUE(backup(plain(fresh)));
    auto after = names(older);
    EXPECT_EQ(after.size(), 4u);
    EXPECT_TRUE(after.count("same.bin") && after.count("changed.bin") && after.count("added.bin"));
    auto archive = createArchive(older, log.logger);
    ASSERT_TRUE(archive->decompressFile({"changed.bin", dir / "check"}));
    EXPECT_EQ(readFile(dir / "check"), "old");

    // A zip too.
    writeFile(dir / "z/a.bin", "hello");
    writeFile(dir / "z2/a.bin", "other");
    writeFile(dir / "z2/b.bin", "bee");
    ASSERT_EQ(run("cd " + (dir / "z").string() + " && zip -q " + (bk / "g.zip").string() + " a.bin"), 0);
    ASSERT_EQ(run("cd " + (dir / "z2").string() + " && zip -q " + (roms / "g.zip").string() + " a.bin b.bin"), 0);
    ASSERT_TRUE(backup(plain(roms / "g.zip")));
    EXPECT_EQ(names(bk / "g.zip").size(), 3u);
    EXPECT_EQ(run("unzip -tq " + (bk / "g.zip").string() + " >/dev/null"), 0);
}

TEST_F(BackupTest, Folders) {
    fs::create_directories(roms / "empty");
    EXPECT_TRUE(backup(plain(roms / "empty")));
    EXPECT_TRUE(fs::is_directory(bk / "empty"));

    writeFile(roms / "set/a.bin", "hello");
    writeFile(roms / "set/sub/b.bin", "bee");
    fs::create_directories(roms / "set/sub/none");
    writeFile(bk / "set/a.bin", "older");
    ASSERT_TRUE(backup(plain(roms / "set")));
    EXPECT_EQ(readFile(bk / "set/a.bin"), "older");
    EXPECT_EQ(readFile(bk / ("set/a.bin_" + kHelloSha1)), "hello");
    EXPECT_EQ(readFile(bk / "set/sub/b.bin"), "bee");
    EXPECT_TRUE(fs::is_directory(bk / "set/sub/none"));
    EXPECT_TRUE(backup(plain(roms / "set")));  // all there already
    EXPECT_EQ(fileCount(bk / "set"), 3u);

    // A folder that holds only folder links (a set folder under a wrong name
    // whose files went into the set) leaves no empty folder: each link goes
    // as the name it is.
    writeFile(dir / "shown/s.bin", "shown");
    fs::create_directories(roms / "g_old/sub");
    fs::create_directory_symlink(dir / "shown", roms / "g_old/link");
    fs::create_directory_symlink(dir / "shown", roms / "g_old/sub/link");
    EXPECT_TRUE(backup(plain(roms / "g_old")));
    EXPECT_FALSE(fs::exists(bk / "g_old"));
}

// A fix removes what it backed up: nothing reached through a folder link
// that leads out of its base path is backed up, and nothing is written where
// a link inside the backup folder leads. A link to a file is a name of the
// user's: what it shows is backed up under its name.
TEST_F(BackupTest, LinksLeadingOutAreRefused) {
    writeFile(dir / "outside/x.bin", "x");
    writeFile(roms / "in.bin", "in");
    writeFile(roms / "sub/y.bin", "y");
    fs::create_directory_symlink(dir / "outside", roms / "away");
    fs::create_symlink(dir / "outside/x.bin", roms / "x-link.bin");
    fs::create_directories(bk);
    fs::create_directory_symlink(dir / "elsewhere", bk / "sub");
    fs::create_directories(dir / "elsewhere");
    for (const fs::path& refused : {roms / "away/x.bin", roms / "sub/y.bin"}) {
        log.sink->clear();
        EXPECT_FALSE(backup(plain(refused))) << refused;
        EXPECT_THAT(reasonOf("can't backup " + refused.string()),
                    ::testing::StartsWith(std::string(kOutsideRootsReason) + " ("));
    }
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_FALSE(fs::exists(bk / "away"));
    EXPECT_TRUE(backup(plain(roms / "x-link.bin")));
    EXPECT_EQ(readFile(bk / "x-link.bin"), "x");
    EXPECT_FALSE(fs::is_symlink(bk / "x-link.bin"));
    EXPECT_EQ(readFile(dir / "outside/x.bin"), "x");
    EXPECT_TRUE(backup(plain(roms / "in.bin")));
    EXPECT_EQ(readFile(bk / "in.bin"), "in");
}
