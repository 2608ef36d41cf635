// Folders compared by what they are: through links, bind mounts and the
// folders above them; a path not made yet counts where it would be made.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/common/folder_identity.h"
#include "support/partner_wait.h"
#include "support/temp_dir.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;

class FolderIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto name : {"roms/sets/game", "other", "bound"}) fs::create_directories(dir / name);
        fs::create_directory_symlink(dir / "roms", dir / "link");
        fs::create_directory_symlink(dir / "roms/sets", dir / "sets-link");
        test::writeFile(dir / "roms/sets/game.zip", "zip");
    }
    test::TempDir dir;
};

TEST_F(FolderIdentity, SameOrInsideByWhatTheFoldersAre) {
    struct Case {
        const char* inner;
        const char* outer;
        bool inside;
    };
    const Case cases[] = {
        {"roms", "roms", true},
        {"roms/sets", "roms", true},
        {"roms", "roms/sets", false},
        {"other", "roms", false},
        {"link", "roms", true},
        {"roms", "link", true},
        {"sets-link/game", "roms", true},
        {"roms/sets", "sets-link", true},
        {"link/sets", "sets-link/game", false},
        // Not made yet: where it would be made.
        {"link/new/deeper", "roms", true},
        {"other/new", "link", false},
        // Neither exists: as written.
        {"gone/a", "gone", true},
        {"gone", "gone/a", false},
        // A file inside a folder.
        {"link/sets/game.zip", "roms/sets", true},
        // A link whose target is missing yet: where its target would be.
        {"to-new", "roms/sets", true},
        {"to-new/deeper", "roms", true},
        {"to-new", "other", false},
        {"to-other-new", "roms", false},
        {"to-other-new", "other", true},
    };
    fs::create_directory_symlink(dir / "roms/sets/new", dir / "to-new");
    fs::create_directory_symlink("other/new", dir / "to-other-new");
    for (const auto& c : cases)
        EXPECT_EQ(sameOrInsideFolder(dir / c.inner, dir / c.outer), c.inside) << c.inner << " in " << c.outer;
    EXPECT_TRUE(samePlace(dir / "link", dir / "roms"));
    EXPECT_FALSE(samePlace(dir / "link", dir / "roms/sets"));
}

// A bind mount of a folder inside another shows that folder, and the folders
// above it where it really lies: in a child with a mount namespace of its own.
TEST_F(FolderIdentity, ABindMountIsTheFolderItShows) {
    if (test::run("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace can be made here";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir / "roms/sets").c_str(), (dir / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
            std::_Exit(10);
        int failed = 0;
        failed += !sameOrInsideFolder(dir / "bound", dir / "roms/sets");
        failed += !sameOrInsideFolder(dir / "bound", dir / "roms");
        failed += !sameOrInsideFolder(dir / "bound/game", dir / "link");
        failed += !sameOrInsideFolder(dir / "roms/sets/game", dir / "bound");
        failed += sameOrInsideFolder(dir / "roms", dir / "bound");
        failed += sameOrInsideFolder(dir / "bound", dir / "other");
        failed += !samePlace(dir / "bound", dir / "sets-link");
        std::_Exit(failed);
    }
    int status = 0;
    ASSERT_TRUE(test::waitForChild(child, status)) << "the child did not end " << test::withinLimit(test::kPartnerLimit);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed (10: the bind mount could not be made)";
}

// A folder bound inside another folder lies inside it as well, wherever it
// lies itself: seen from both sides of the mount, and from one snapshot for
// many tests.
TEST_F(FolderIdentity, AFolderBoundInsideAnotherLiesInsideIt) {
    if (test::run("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace can be made here";
    fs::create_directories(dir / "other/inner");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir / "roms/sets").c_str(), (dir / "other/inner").c_str(), nullptr, MS_BIND, nullptr) != 0)
            std::_Exit(10);
        int failed = 0;
        const FolderSnapshot folders;
        failed += !folders.inside(dir / "roms/sets", dir / "other");
        failed += !folders.inside(dir / "roms/sets/game", dir / "other");
        failed += !folders.inside(dir / "sets-link", dir / "other");
        failed += !folders.inside(dir / "link/sets/new", dir / "other");
        failed += folders.inside(dir / "roms", dir / "other");
        failed += folders.inside(dir / "other", dir / "roms/sets");
        failed += !folders.inside(dir / "other/inner", dir / "roms");
        failed += !sameOrInsideFolder(dir / "roms/sets", dir / "other");
        failed += !FolderIdentities({dir / "other"}).contains(dir / "roms/sets/game.zip");
        std::_Exit(failed);
    }
    int status = 0;
    ASSERT_TRUE(test::waitForChild(child, status)) << "the child did not end " << test::withinLimit(test::kPartnerLimit);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed (10: the bind mount could not be made)";
}

// A removal takes away what another path names only when both reach one
// name of the file: a second hard link is a name of its own.
TEST_F(FolderIdentity, ARemovalTakesAwayOnlyTheNameItReaches) {
    const fs::path file = dir / "roms/sets/game.zip";
    EXPECT_TRUE(sameDirectoryEntry(dir / "link/sets/game.zip", file));
    EXPECT_TRUE(sameDirectoryEntry(file, file));
    fs::create_hard_link(file, dir / "other/game.zip");
    EXPECT_FALSE(sameDirectoryEntry(dir / "other/game.zip", file));
    EXPECT_TRUE(sameDirectoryEntry(dir / "sets-link/game.zip", file));
    test::writeFile(dir / "other/copy.zip", "zip");
    EXPECT_FALSE(sameDirectoryEntry(dir / "other/copy.zip", file));
    EXPECT_FALSE(sameDirectoryEntry(dir / "other/none.zip", file));
}

}  // namespace
}  // namespace kavrin
