#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/files/safe_paths.h"
#include "support/temp_dir.h"

using namespace kavrin;
namespace fs = std::filesystem;

// roms/ is the root; outside/ is reached from it only through links.
TEST(SafePaths, LinksAreJudgedByWhereTheyLead) {
    test::TempDir dir;
    test::writeFile(dir / "roms/set/a.bin", "a");
    test::writeFile(dir / "outside/b.bin", "b");
    fs::create_directory_symlink(dir / "outside", dir / "roms/away");
    fs::create_symlink(dir / "outside/b.bin", dir / "roms/b.bin");
    fs::create_symlink(dir / "roms/set/a.bin", dir / "outside/back.bin");
    fs::create_directory_symlink(dir / "roms", dir / "alias");
    const std::vector<fs::path> roots{dir / "roms"};

    struct Case { fs::path path; bool inside; };
    const Case cases[] = {
        {dir / "roms", true},                   // a root lies inside itself
        {dir / "roms/", true},
        {dir / "roms/set/a.bin", true},
        {dir / "roms/set/new.bin", true},       // not yet written
        {dir / "roms/set/../set/a.bin", true},
        {dir / "roms/away/b.bin", false},       // folder link leaving the root
        {dir / "roms/away/new.bin", false},
        {dir / "roms/b.bin", false},            // file link leaving the root
        {dir / "roms/../outside/b.bin", false},
        {dir / "outside/back.bin", true},       // link leading into the root
        {dir / "alias/set/a.bin", true},        // another name for the root
        {dir / "romsx/a.bin", false},           // a prefix by letters only
        {dir.path(), false},
        {fs::path(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isInsideRoots(c.path, roots), c.inside) << c.path;

    EXPECT_TRUE(isInsideRoots(dir / "outside/b.bin", {fs::path(), dir / "roms", dir / "outside"}));
    EXPECT_FALSE(isInsideRoots(dir / "roms/set/a.bin", {}));
    EXPECT_FALSE(isInsideRoots(dir / "roms/set/a.bin", {fs::path()}));
    // A root given through a link is judged by where it leads too.
    EXPECT_TRUE(isInsideRoots(dir / "outside/b.bin", {dir / "roms/away"}));
}

// Only a path written inside the roots that leads out of them left through a
// link; a path given outside them to begin with did not.
TEST(SafePaths, LeftThroughALink) {
    test::TempDir dir;
    test::writeFile(dir / "roms/a.bin", "a");
    test::writeFile(dir / "outside/b.bin", "b");
    fs::create_directory_symlink(dir / "outside", dir / "roms/away");
    const SafeRoots roots({dir / "roms"});
    EXPECT_TRUE(roots.leftThroughLink(dir / "roms/away/b.bin"));
    EXPECT_TRUE(roots.leftThroughLink(dir / "roms/away"));
    EXPECT_FALSE(roots.leftThroughLink(dir / "roms/a.bin"));
    EXPECT_FALSE(roots.leftThroughLink(dir / "outside/b.bin"));
    EXPECT_FALSE(SafeRoots().leftThroughLink(dir / "roms/away/b.bin"));
}

TEST(SafePaths, RelativePathsAreTakenFromTheCurrentFolder) {
    test::TempDir dir;
    test::writeFile(dir / "roms/a.bin", "a");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_TRUE(isInsideRoots("roms/a.bin", {dir / "roms"}));
    EXPECT_TRUE(isInsideRoots(dir / "roms/a.bin", {"roms"}));
    EXPECT_FALSE(isInsideRoots("a.bin", {"roms"}));
    fs::current_path(previous);
}
