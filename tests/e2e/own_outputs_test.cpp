// The datfile dir2dat writes goes where its name leads, as the shell's ">"
// would take it: into the program's own standard output by any of its names
// (the log then goes to standard error), into an existing file that a new
// file can't replace unseen (another owner, another link, a folder the user
// may not write) as it stands, and nowhere where the shell is refused.
#include <sys/stat.h>

#include "e2e/e2e_support.h"
#include "support/other_users.h"

namespace kavrin::test {
namespace {

const std::string kRom = "the rom of game, long enough to be a rom\n";

class OwnOutputs : public ProgramTest {
protected:
    // Runs `shell` (words after "kavrin ", redirections included) in the
    // test's folder, as the spare user `user` when it is not 0, and answers
    // its exit code.
    int runAs(uid_t user, const std::string& shell) {
        const std::string cd = "cd " + dir.path().string() + " && ";
        if (user == 0) return run(cd + program.string() + " " + shell);
        // The folders above the test's folder are passed through.
        for (fs::path up = dir.path().parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path())
            fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
        run("chown " + std::to_string(user) + ":" + std::to_string(user) + " '" + dir.path().string() + "' '" +
            (dir / "bin").string() + "' '" + (dir / "bin/kavrin.portable").string() + "'");
        if (fs::exists(dir / "bin/settings.xml"))
            run("chown " + std::to_string(user) + " '" + (dir / "bin/settings.xml").string() + "'");
        const int code = run(asUser(user, cd + "env -u XDG_RUNTIME_DIR -u XDG_STATE_HOME -u XDG_DATA_HOME HOME=" +
                                              dir.path().string() + " " + program.string() + " " + shell));
        run("chown 0:0 '" + dir.path().string() + "' '" + (dir / "bin").string() + "'");
        fs::remove_all("/tmp/kavrin-" + std::to_string(user));
        return code;
    }
    static uid_t ownerOf(const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
    }
};

TEST_F(OwnOutputs, TheDatfileIsWrittenAsTheShellsRedirectionWould) {
    const std::string spareReason = otherUsersUnavailable();
    const uid_t spare = spareReason.empty() ? spareUid(2) : 0;
    const std::string datfileStart = "<?xml";
    const std::string datfileEnd = "</datafile>\n";
    auto isDatfile = [&](const std::string& text) {
        return text.starts_with(datfileStart) && text.ends_with(datfileEnd) &&
               text.find(crcText(kRom)) != std::string::npos && text.find("[info]") == std::string::npos;
    };
    auto holdsDatfile = [&](const fs::path& file) {
        const std::string text = readFile(file);
        return text.find(crcText(kRom)) != std::string::npos && text.ends_with(datfileEnd);
    };
    struct Case {
        std::string name;
        std::function<void()> before;
        std::string shell;  // after "kavrin "
        int code;
        std::function<void()> check;
        bool spareUser = false;
    };
    const std::vector<Case> cases{
        {"/dev/stdout appended to a file", [&] { writeFile(dir / "app.txt", "earlier\n"); },
         "dir2dat -i roms -o /dev/stdout >> app.txt 2> log.txt", 0,
         [&] {
             const std::string text = readFile(dir / "app.txt");
             EXPECT_TRUE(text.starts_with("earlier\n")) << text;
             EXPECT_TRUE(isDatfile(text.substr(8))) << text;
             EXPECT_NE(readFile(dir / "log.txt").find("[info] dir2dat end"), std::string::npos);
         }},
        {"the name of the file standard output is appended to", [&] { writeFile(dir / "app.txt", "earlier\n"); },
         "dir2dat -i roms -o app.txt >> app.txt 2> log.txt", 0,
         [&] {
             const std::string text = readFile(dir / "app.txt");
             EXPECT_TRUE(text.starts_with("earlier\n") && isDatfile(text.substr(8))) << text;
         }},
        {"/proc/self/fd/1 into a pipe", [] {}, "dir2dat -i roms -o /proc/self/fd/1 2> log.txt | cat > piped.txt", 0,
         [&] { EXPECT_TRUE(isDatfile(readFile(dir / "piped.txt"))) << readFile(dir / "piped.txt"); }},
        {"- into a pipe", [] {}, "dir2dat -i roms -o - 2> log.txt | cat > piped.txt", 0,
         [&] {
             EXPECT_TRUE(isDatfile(readFile(dir / "piped.txt"))) << readFile(dir / "piped.txt");
             EXPECT_FALSE(fs::exists(dir / "-"));
         }},
        {"/dev/fd/1 into a file", [] {}, "dir2dat -i roms -o /dev/fd/1 > piped.txt 2> log.txt", 0,
         [&] { EXPECT_TRUE(isDatfile(readFile(dir / "piped.txt"))) << readFile(dir / "piped.txt"); }},
        {"a name that ends with a slash", [] {}, "dir2dat -i roms -o newdir/ > log.txt 2>&1", 3,
         [&] {
             EXPECT_FALSE(fs::exists(dir / "newdir"));
             EXPECT_NE(readFile(dir / "log.txt").find("dir2dat destination " + base + "/newdir/ names a folder"),
                       std::string::npos)
                 << readFile(dir / "log.txt");
         }},
        {"a rebuild's output named -", [] {}, "rebuild -x dat.xml -i roms -o - --bp backup > log.txt 2>&1", 3,
         [&] {
             EXPECT_FALSE(fs::exists(dir / "-"));
             EXPECT_NE(readFile(dir / "log.txt").find("--output '-' names standard output"), std::string::npos);
         }},
        {"a second hard link",
         [&] {
             writeFile(dir / "out.xml", "old");
             fs::create_hard_link(dir / "out.xml", dir / "twin.xml");
         },
         "dir2dat -i roms -o out.xml > log.txt", 0,
         [&] {
             EXPECT_TRUE(holdsDatfile(dir / "twin.xml"));
             EXPECT_TRUE(fs::equivalent(dir / "out.xml", dir / "twin.xml"));
         }},
        // Root writes a user's file: it stays the user's.
        {"another user's file",
         [&] {
             writeFile(dir / "out.xml", "old");
             ASSERT_EQ(::chown((dir / "out.xml").c_str(), spare, spare), 0);
         },
         "dir2dat -i roms -o out.xml > log.txt", 0,
         [&] {
             EXPECT_TRUE(holdsDatfile(dir / "out.xml"));
             EXPECT_EQ(ownerOf(dir / "out.xml"), spare);
         }},
        // The shell's "> link.xml" is refused: so is the run, and root's file stays root's.
        {"a link to root's file in a folder anyone may write, as a spare user",
         [&] {
             fs::create_directories(dir / "shared");
             fs::permissions(dir / "shared", fs::perms::all);
             writeFile(dir / "shared/root.xml", "root's");
             fs::create_symlink("root.xml", dir / "shared/link.xml");
         },
         "dir2dat -i roms -o shared/link.xml > log.txt 2>&1", 6,
         [&] {
             EXPECT_EQ(readFile(dir / "shared/root.xml"), "root's");
             EXPECT_EQ(ownerOf(dir / "shared/root.xml"), 0u);
             EXPECT_TRUE(fs::is_symlink(dir / "shared/link.xml"));
             EXPECT_NE(readFile(dir / "log.txt").find("due to Permission denied"), std::string::npos)
                 << readFile(dir / "log.txt");
         },
         true},
        {"the user's own read-only file, as a spare user",
         [&] {
             writeFile(dir / "out.xml", "kept");
             ASSERT_EQ(::chown((dir / "out.xml").c_str(), spare, spare), 0);
             fs::permissions(dir / "out.xml", fs::perms::owner_read | fs::perms::group_read);
         },
         "dir2dat -i roms -o out.xml > log.txt 2>&1", 6,
         [&] {
             EXPECT_EQ(readFile(dir / "out.xml"), "kept");
             EXPECT_NE(readFile(dir / "log.txt").find("due to Permission denied"), std::string::npos)
                 << readFile(dir / "log.txt");
         },
         true},
        {"the user's file in a folder the user may not write, as a spare user",
         [&] {
             fs::create_directories(dir / "closed");
             writeFile(dir / "closed/out.xml", "old");
             ASSERT_EQ(::chown((dir / "closed/out.xml").c_str(), spare, spare), 0);
         },
         "dir2dat -i roms -o closed/out.xml > log.txt 2>&1", 0,
         [&] {
             EXPECT_TRUE(holdsDatfile(dir / "closed/out.xml"));
             EXPECT_EQ(ownerOf(dir / "closed/out.xml"), spare);
             EXPECT_EQ(std::distance(fs::directory_iterator(dir / "closed"), fs::directory_iterator()), 1);
         },
         true},
        {"a new file in a folder the user may not write, as a spare user",
         [&] { fs::create_directories(dir / "closed"); }, "dir2dat -i roms -o closed/new.xml > log.txt 2>&1", 6,
         [&] {
             EXPECT_FALSE(fs::exists(dir / "closed/new.xml"));
             EXPECT_NE(readFile(dir / "log.txt").find("due to Permission denied"), std::string::npos)
                 << readFile(dir / "log.txt");
         },
         true},
    };
    writeFile(dir / "dat.xml", "<mame>" + machineXml("game", romXml("a.bin", kRom)) + "</mame>");
    makeFolder(dir / "roms", {{"a.bin", kRom}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.spareUser || c.name == "another user's file") && !spareReason.empty()) {
            GTEST_LOG_(INFO) << "skipped: " << c.name << ": " << spareReason;
            continue;
        }
        for (auto name : {"app.txt", "log.txt", "piped.txt", "out.xml", "twin.xml", "shared", "closed", "newdir", "-"})
            fs::remove_all(dir / name);
        c.before();
        EXPECT_EQ(runAs(c.spareUser ? spare : 0, c.shell), c.code) << readFile(dir / "log.txt");
        c.check();
    }
}

}  // namespace
}  // namespace kavrin::test
