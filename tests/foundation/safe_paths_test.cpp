#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/common/absolute_path.h"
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
    // The link itself is a name in the root: changing it changes nothing outside.
    EXPECT_FALSE(roots.leftThroughLink(dir / "roms/away"));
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

// A step acts on a name, never through it: a path is judged by the folder its
// name stands in, so a link at its end may lead anywhere; one below a folder
// link that leads out lies outside, and the refusal says which link and where.
TEST(SafePaths, ANameIsJudgedByTheFolderItStandsIn) {
    test::TempDir dir;
    test::writeFile(dir / "roms/set/a.bin", "a");
    test::writeFile(dir / "outside/b.bin", "b");
    test::writeFile(dir / "add/c.bin", "c");
    fs::create_directory_symlink(dir / "outside", dir / "roms/away");
    fs::create_symlink(dir / "outside/b.bin", dir / "roms/b.bin");
    fs::create_symlink(dir / "add/c.bin", dir / "roms/c.bin");
    fs::create_symlink("nowhere", dir / "roms/dangling");
    fs::create_directory_symlink(dir / "roms", dir / "alias");
    const SafeRoots roots({dir / "roms", dir / "add"});

    struct Case { fs::path path; bool contains; bool leadsInside; };
    const Case cases[] = {
        {dir / "roms", true, true},
        {dir / "roms/set/a.bin", true, true},
        {dir / "roms/b.bin", true, false},          // a link out: the name is inside
        {dir / "roms/c.bin", true, true},           // a link into another root
        {dir / "roms/dangling", true, true},
        {dir / "roms/away", true, false},           // a folder link out: the name is inside
        {dir / "roms/away/b.bin", false, false},    // what lies below it is outside
        {dir / "roms/away/new.bin", false, false},
        {dir / "alias/b.bin", true, false},         // a root reached through a link
        {dir / "outside/b.bin", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roots.contains(c.path), c.contains) << c.path;
        EXPECT_EQ(roots.leadsInside(c.path), c.leadsInside) << c.path;
    }
    EXPECT_EQ(roots.outsideReason(dir / "roms/away/b.bin"),
              std::string(kOutsideRootsReason) + " (" + (dir / "roms/away").string() + " leads to " +
                  fs::canonical(dir / "outside").string() + ")");
    EXPECT_EQ(roots.outsideReason(dir / "roms/../x/new.bin"), kPatternOutsideReason);
}

// A path taken as written where it is absolute and normal answers as its
// normal form does: the text-only tests agree with the forms they stand for.
TEST(SafePaths, PathsTakenAsWrittenAnswerAsTheirNormalForm) {
    const struct {
        const char* path;
        bool normal;
    } paths[] = {{"/", true},         {"/a", true},       {"/a/b.zip", true},  {"/a/.b", true},
                 {"/a/..b", true},    {"", false},        {"a/b", false},      {"/a/", false},
                 {"//a", false},      {"/a//b", false},   {"/a/./b", false},   {"/a/../b", false},
                 {"/a/.", false},     {"/a/..", false},   {"/.", false}};
    for (const auto& row : paths) {
        EXPECT_EQ(isAbsoluteAndNormal(row.path), row.normal) << row.path;
        if (row.normal) {
            EXPECT_EQ(fs::absolute(row.path).lexically_normal().string(), row.path) << row.path;
        }
    }
    const struct {
        const char* path;
        const char* root;
        bool below;
    } below[] = {{"/r/a", "/r", true},        {"/r/a/b", "/r", true},   {"/r", "/r", false},
                 {"/rr/a", "/r", false},      {"/r2", "/r", false},     {"/a", "/", true},
                 {"/", "/", false},           {"/r/./a", "/r", true},   {"/r/../a", "/r", false},
                 {"/r/a", "/r/", true},       {"/r//a", "/r", true},    {"/s/a", "/r", false}};
    for (const auto& row : below) {
        EXPECT_EQ(liesBelowByText(row.path, row.root), row.below) << row.path << " in " << row.root;
    }
    // Two names in one folder by text as parent_path() tells it.
    const std::pair<const char*, const char*> pairs[] = {
        {"/r/a", "/r/b"}, {"/r/a", "/s/a"},    {"/a", "/b"},     {"a", "b"},         {"a", "/a"},
        {"/r/a/", "/r/b"}, {"/r//a", "/r/b"},  {"/r/a", "/r"},   {"r/./a", "r/b"},   {"./a", "a"},
        {"/r/a", "/r/b/"}, {"", ""},           {"/", "/"},       {"/r/..", "/r/b"},  {"/r/a", "/r/b/c"},
        {"/ra", "/r/a"},   {"//a", "/b"},      {"/r/a", "/r//b"}, {"/r/a", "r/b"},   {"r/a", "r/b"}};
    for (const auto& [file, other] : pairs) {
        const fs::path a(file), b(other);
        EXPECT_EQ(besideInOneFolder(a, b), a.has_filename() && a.parent_path() == b.parent_path())
            << file << " beside " << other;
    }
}
