// The datfile dir2dat writes goes where its name leads, as the shell's ">"
// would take it: into the program's own standard output by any of its names
// (the log then goes to standard error), into any other descriptor it was
// given as it stands, into a file only by a new file renamed over it
// (refused where that can't be done unseen: another link, a folder the user
// may not write), and nowhere where the shell is refused.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "e2e/e2e_support.h"
#include "support/other_users.h"

namespace kavrin::test {
namespace {

const std::string kRom = "the rom of game, long enough to be a rom\n";

// A terminal for a row's standard streams: a pseudo-terminal whose other
// end the test reads, set raw so that what the program writes reads back
// as it was written.
class Terminal {
public:
    Terminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        name_ = ::ptsname(master_);
        // Held open, so that what the program wrote stays to be read after it ended.
        slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY);
        termios mode{};
        if (slave_ >= 0 && ::tcgetattr(slave_, &mode) == 0) {
            ::cfmakeraw(&mode);
            ::tcsetattr(slave_, TCSANOW, &mode);
        }
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Terminal() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    // Its name (/dev/pts/N); empty where none could be made.
    const std::string& name() const { return slave_ >= 0 ? name_ : empty_; }
    // What was written to it since the last call.
    std::string take() {
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = ::read(master_, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
    const std::string empty_;
};

// A program that reads a FIFO, there before the program under test looks
// for one: the read end is opened by the test itself, without waiting for a
// writer, and read on a thread of its own until the last writer closed it,
// as a reader that waits on the FIFO reads it.
class FifoReader {
public:
    explicit FifoReader(const fs::path& fifo) : fifo_(fifo) {
        fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        reading_ = std::thread([this] {
            // Until a writer comes: a read before would find the end.
            pollfd wait{fd_, POLLIN, 0};
            while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
            }
            ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
            char chunk[4096];
            for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) != 0;) {
                if (n > 0)
                    text_.append(chunk, static_cast<std::size_t>(n));
                else if (errno != EINTR)
                    break;
            }
        });
    }
    ~FifoReader() { take(); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;
    bool opened() const { return fd_ >= 0; }
    // What the writers wrote, once the program ended. A writer of the test's
    // own, opened and closed, ends the read where the program never wrote.
    std::string take() {
        if (!reading_.joinable()) return text_;
        if (const int writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); writer >= 0) ::close(writer);
        reading_.join();
        ::close(fd_);
        fd_ = -1;
        return text_;
    }

private:
    fs::path fifo_;
    int fd_ = -1;
    std::thread reading_;
    std::string text_;
};

class OwnOutputs : public ProgramTest {
protected:
    // Runs `shell` (words after "kavrin ", redirections included) in the
    // test's folder, as the spare user `user` when it is not 0, and answers
    // its exit code.
    int runAs(uid_t user, const std::string& shell) { return runWithin(user, shell, "{}"); }
    // Runs `outer` in the test's folder, its "{}" the program with `inner`
    // (words after "kavrin ", redirections included), run as the spare user
    // `user` when it is not 0: the shell around it, its descriptors and
    // pipes, stay root's.
    int runWithin(uid_t user, const std::string& inner, const std::string& outer) {
        const std::string cd = "cd " + dir.path().string() + " && ";
        std::string command = outer;
        const auto at = command.find("{}");
        if (user == 0) return run(cd + command.replace(at, 2, program.string() + " " + inner));
        // The folders above the test's folder are passed through.
        for (fs::path up = dir.path().parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path())
            fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
        run("chown " + std::to_string(user) + ":" + std::to_string(user) + " '" + dir.path().string() + "' '" +
            (dir / "bin").string() + "' '" + (dir / "bin/kavrin.portable").string() + "'");
        if (fs::exists(dir / "bin/settings.xml"))
            run("chown " + std::to_string(user) + " '" + (dir / "bin/settings.xml").string() + "'");
        const int code = run(cd + command.replace(at, 2, asUser(user, "env -u XDG_RUNTIME_DIR -u XDG_STATE_HOME -u "
                                                                      "XDG_DATA_HOME HOME=" +
                                                                          dir.path().string() + " " +
                                                                          program.string() + " " + inner)));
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
        // Neither written into (a kill would cut it) nor parted from its twin.
        {"a second hard link",
         [&] {
             writeFile(dir / "out.xml", "old");
             fs::create_hard_link(dir / "out.xml", dir / "twin.xml");
         },
         "dir2dat -i roms -o out.xml > log.txt 2>&1", 6,
         [&] {
             EXPECT_EQ(readFile(dir / "twin.xml"), "old");
             EXPECT_TRUE(fs::equivalent(dir / "out.xml", dir / "twin.xml"));
             EXPECT_NE(readFile(dir / "log.txt").find("due to it is one of 2 hard links of one file"),
                       std::string::npos)
                 << readFile(dir / "log.txt");
         }},
        // Root replaces a user's file: the new one is the user's.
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
         "dir2dat -i roms -o closed/out.xml > log.txt 2>&1", 6,
         [&] {
             EXPECT_EQ(readFile(dir / "closed/out.xml"), "old");
             EXPECT_EQ(ownerOf(dir / "closed/out.xml"), spare);
             EXPECT_EQ(std::distance(fs::directory_iterator(dir / "closed"), fs::directory_iterator()), 1);
             EXPECT_NE(readFile(dir / "log.txt").find("due to Permission denied (its folder takes no new file"),
                       std::string::npos)
                 << readFile(dir / "log.txt");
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

// A descriptor the program was given, named as the output by any of its
// names, is written into as it stands: what the file held before and what
// the shell writes after stay, and the log goes to the other standard stream
// where the datfile takes one of them. A user who may not open the file or
// pipe anew (the shell that opened it was root's) writes it all the same.
TEST_F(OwnOutputs, ADescriptorNamedAsTheOutputIsWrittenIntoAsItStands) {
    const std::string spareReason = otherUsersUnavailable();
    const uid_t spare = spareReason.empty() ? spareUid(3) : 0;
    const std::string datfileEnd = "</datafile>\n";
    auto isDatfile = [&](const std::string& text) {
        return text.starts_with("<?xml") && text.ends_with(datfileEnd) &&
               text.find(crcText(kRom)) != std::string::npos && text.find("[info]") == std::string::npos;
    };
    // `text` is "earlier\n", a datfile alone and `after`.
    auto holdsBetween = [&](const std::string& text, const std::string& after) {
        return text.starts_with("earlier\n") && text.ends_with(after) &&
               isDatfile(text.substr(8, text.size() - 8 - after.size()));
    };
    auto logged = [&](const fs::path& file) { return readFile(file).find("[info] dir2dat end") != std::string::npos; };
    // The shell around the run, "{}" for the run: it writes a trailer into
    // descriptor N after it, and ends with the run's code.
    auto thenTrailer = [](const std::string& n) {
        return "{ {}; s=$?; echo trailer >&" + n + "; exit $s; } " + n + ">> app.txt";
    };
    struct Case {
        std::string name;
        std::string inner;  // after "kavrin "
        std::string outer;  // the shell around it
        int code;
        std::function<void()> check;
        bool spareUser = false;
    };
    const std::vector<Case> cases{
        {"/dev/fd/3 appended to", "dir2dat -i roms -o /dev/fd/3 > log.txt 2>&1", thenTrailer("3"), 0,
         [&] {
             EXPECT_TRUE(holdsBetween(readFile(dir / "app.txt"), "trailer\n")) << readFile(dir / "app.txt");
             EXPECT_TRUE(logged(dir / "log.txt")) << readFile(dir / "log.txt");
         }},
        {"/proc/self/fd/4 appended to", "dir2dat -i roms -o /proc/self/fd/4 > log.txt 2>&1", thenTrailer("4"), 0,
         [&] { EXPECT_TRUE(holdsBetween(readFile(dir / "app.txt"), "trailer\n")) << readFile(dir / "app.txt"); }},
        {"a link to /dev/fd/3 appended to", "dir2dat -i roms -o fd3 > log.txt 2>&1",
         "ln -s /dev/fd/3 fd3; " + thenTrailer("3"), 0,
         [&] {
             EXPECT_TRUE(holdsBetween(readFile(dir / "app.txt"), "trailer\n")) << readFile(dir / "app.txt");
             EXPECT_TRUE(fs::is_symlink(dir / "fd3"));
         }},
        {"the name of the file descriptor 3 is appended to", "dir2dat -i roms -o app.txt > log.txt 2>&1",
         thenTrailer("3"), 0,
         [&] { EXPECT_TRUE(holdsBetween(readFile(dir / "app.txt"), "trailer\n")) << readFile(dir / "app.txt"); }},
        {"/dev/stderr into a file appended to", "dir2dat -i roms -o /dev/stderr > log.txt", thenTrailer("2"), 0,
         [&] {
             EXPECT_TRUE(holdsBetween(readFile(dir / "app.txt"), "trailer\n")) << readFile(dir / "app.txt");
             EXPECT_TRUE(logged(dir / "log.txt")) << readFile(dir / "log.txt");
         }},
        {"the name of the file standard error is appended to", "dir2dat -i roms -o app.txt 2>> app.txt > log.txt",
         "{}", 0,
         [&] {
             EXPECT_TRUE(holdsBetween(readFile(dir / "app.txt"), "")) << readFile(dir / "app.txt");
             EXPECT_TRUE(logged(dir / "log.txt")) << readFile(dir / "log.txt");
         }},
        // Root's shell made the pipe: the spare user may write it, not open it anew.
        {"/dev/stderr into a pipe, as a spare user", "dir2dat -i roms -o /dev/stderr > log.txt",
         "{} 2>&1 | cat > piped.txt", 0,
         [&] {
             EXPECT_TRUE(isDatfile(readFile(dir / "piped.txt"))) << readFile(dir / "piped.txt");
             EXPECT_TRUE(logged(dir / "log.txt")) << readFile(dir / "log.txt");
         },
         true},
        {"/dev/fd/3 appended to root's file, as a spare user", "dir2dat -i roms -o /dev/fd/3 > log.txt 2>&1",
         thenTrailer("3"), 0,
         [&] { EXPECT_TRUE(holdsBetween(readFile(dir / "app.txt"), "trailer\n")) << readFile(dir / "app.txt"); },
         true},
        {"/dev/fd/3 open for reading only", "dir2dat -i roms -o /dev/fd/3 > log.txt 2>&1 3< app.txt", "{}", 6,
         [&] {
             EXPECT_EQ(readFile(dir / "app.txt"), "earlier\n");
             EXPECT_NE(readFile(dir / "log.txt").find("due to descriptor 3 is open for reading only"),
                       std::string::npos)
                 << readFile(dir / "log.txt");
         }},
        {"/dev/fd/9 not open", "dir2dat -i roms -o /dev/fd/9 > log.txt 2>&1", "{}", 6,
         [&] {
             EXPECT_EQ(readFile(dir / "app.txt"), "earlier\n");
             EXPECT_NE(readFile(dir / "log.txt").find("can't write /dev/fd/9 due to descriptor 9 is not open"),
                       std::string::npos)
                 << readFile(dir / "log.txt");
         }},
    };
    writeFile(dir / "dat.xml", "<mame>" + machineXml("game", romXml("a.bin", kRom)) + "</mame>");
    makeFolder(dir / "roms", {{"a.bin", kRom}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.spareUser && !spareReason.empty()) {
            GTEST_LOG_(INFO) << "skipped: " << c.name << ": " << spareReason;
            continue;
        }
        for (auto name : {"app.txt", "log.txt", "piped.txt", "fd3"}) fs::remove_all(dir / name);
        writeFile(dir / "app.txt", "earlier\n");
        EXPECT_EQ(runWithin(c.spareUser ? spare : 0, c.inner, c.outer), c.code) << readFile(dir / "log.txt");
        c.check();
    }
}

// Every output (a datfile, a scan's result, a fixdat; through a descriptor,
// a link or a name) is judged as the run begins: one that can't be written
// is refused before anything is read (no "dir2dat start", no "loading"). The
// log never shares a stream with an output, under whatever name the shell
// gave it. A datfile named /dev/fd/N is the caller's descriptor N: one the
// caller did not hand over is not open, a pipe is read once or refused with
// its reason, and datfiles given by descriptor keep results of their own.
// A result or fixdat never takes the place of the datfile it is made from;
// a refusal is told on a standard stream left open; a terminal is one
// stream under all its names; a match list from a stream is read in
// bounded memory, and a terminal is not read as one.
// Each row is a real bash command line, its "{}" the program ("{terminal}"
// a pseudo-terminal the test reads, "{limit}" the seconds a run may take
// before it is taken for a hang).
TEST_F(OwnOutputs, DescriptorsAndSharedStreamsAreJudgedAsTheRunBegins) {
    const std::string datfileEnd = "</datafile>\n";
    auto isDatfile = [&](const std::string& text) {
        return text.starts_with("<?xml") && text.ends_with(datfileEnd) &&
               text.find(crcText(kRom)) != std::string::npos && text.find("[info]") == std::string::npos;
    };
    // A result or fixdat alone: XML from its first byte to its last, no log line.
    auto isXmlAlone = [](const std::string& text, const std::string& end) {
        return text.starts_with("<?xml") && text.ends_with(end) && text.find("[info]") == std::string::npos &&
               text.find("[warning]") == std::string::npos && text.find("[error]") == std::string::npos;
    };
    auto log = [&] { return readFile(dir / "log.txt"); };
    auto logHolds = [&](const std::string& text) { return log().find(text) != std::string::npos; };
    // Refused before the work: the run never started reading.
    auto refusedFirst = [&](const std::string& refusal) {
        EXPECT_TRUE(logHolds(refusal)) << log();
        EXPECT_FALSE(logHolds("dir2dat start")) << log();
        EXPECT_FALSE(logHolds("loading ")) << log();
        EXPECT_FALSE(logHolds("scan process start")) << log();
    };
    auto linkResult = [&](const std::string& folder, const std::string& target) {
        fs::create_directories(dir / "bin" / folder);
        fs::create_symlink(target, dir / "bin" / folder / "dat.xml");
    };
    Terminal terminal;
    std::string onTerminal;  // what the row wrote to the terminal
    // The datfile of the scans, as the test wrote it.
    std::string datfileText;
    // The result a scan of the datfile `kept` (below the test's folder) wrote
    // under a name of its own, the datfile itself being in the way.
    auto resultBeside = [&](const std::string& kept) {
        for (const auto& entry : fs::directory_iterator(dir / "bin/scans"))
            if (entry.path().filename().string().starts_with("dat-") && !fs::is_symlink(entry.path()))
                return readFile(entry.path());
        ADD_FAILURE() << "no result beside " << kept << "\n" << log();
        return std::string();
    };
    // A scan of the datfile kept at `kept` never writes over it: the result
    // and fixdat go under a name of their own, which the log tells; a fix
    // run twice finds the set complete both times and backs nothing up.
    auto datfileKept = [&](const std::string& kept) {
        EXPECT_EQ(readFile(dir / "dat.xml"), datfileText) << log();
        EXPECT_EQ(readFile(dir / kept), datfileText) << log();
        EXPECT_TRUE(logHolds("/" + kept + " is the datfile: the result and fixdat of its scans are " + base +
                             "/bin/scans/dat-"))
            << log();
        EXPECT_NE(resultBeside(kept).find("gone"), std::string::npos);
        if (fs::exists(dir / "backup")) {
            for (const auto& entry : fs::recursive_directory_iterator(dir / "backup")) {
                EXPECT_EQ(entry.path().filename().string().find("game"), std::string::npos) << entry.path() << log();
            }
        }
        EXPECT_TRUE(fs::exists(dir / "roms/game.zip") || fs::exists(dir / "roms/game/a.bin")) << log();
    };
    std::unique_ptr<FifoReader> fifoReader;  // the reader of the row whose FIFO has one
    struct Case {
        std::string name;
        std::function<void()> before;
        std::string shell;  // bash, "{}" the program
        int code;
        std::function<void()> check;
    };
    const std::vector<Case> cases{
        {"a datfile to /dev/fd/9, not open, with a match list", [] {},
         "{} dir2dat -i roms -o /dev/fd/9 -m match.xml > log.txt 2>&1", 6,
         [&] { refusedFirst("can't write /dev/fd/9 due to descriptor 9 is not open"); }},
        {"a datfile to /dev/fd/0, open for reading only, with a match list", [] {},
         "{} dir2dat -i roms -o /dev/fd/0 -m match.xml < dat.xml > log.txt 2>&1", 6,
         [&] { refusedFirst("can't write /dev/fd/0 due to descriptor 0 is open for reading only"); }},
        {"a datfile to /dev/stderr, closed, with a match list", [] {},
         "{} dir2dat -i roms -o /dev/stderr -m match.xml > log.txt 2>&-", 6,
         [&] { refusedFirst("can't write /dev/stderr due to descriptor 2 is not open"); }},
        {"a scan's result linked to a closed descriptor", [&] { linkResult("scans", "/dev/fd/9"); },
         "{} scan -x dat.xml --rp roms --bp backup > log.txt 2>&1", 6,
         [&] { refusedFirst("/bin/scans/dat.xml due to descriptor 9 is not open"); }},
        {"a fixdat linked to a closed descriptor", [&] { linkResult("fixdats", "/dev/fd/9"); },
         "{} scan -x dat.xml --rp roms --bp backup > log.txt 2>&1", 6,
         [&] { refusedFirst("/bin/fixdats/dat.xml due to descriptor 9 is not open"); }},
        {"a datfile to /dev/fd/3, 3>&1 into a pipe", [] {},
         "{} dir2dat -i roms -o /dev/fd/3 3>&1 2> log.txt | cat > piped.txt", 0,
         [&] {
             EXPECT_TRUE(isDatfile(readFile(dir / "piped.txt"))) << readFile(dir / "piped.txt");
             EXPECT_TRUE(logHolds("[info] dir2dat end")) << log();
         }},
        {"a datfile to /dev/fd/3, >f 3>&1", [] {}, "{} dir2dat -i roms -o /dev/fd/3 > piped.txt 3>&1 2> log.txt", 0,
         [&] {
             EXPECT_TRUE(isDatfile(readFile(dir / "piped.txt"))) << readFile(dir / "piped.txt");
             EXPECT_TRUE(logHolds("[info] dir2dat end")) << log();
         }},
        {"a datfile to /dev/fd/3 sharing both standard streams", [] {},
         "{} dir2dat -i roms -o /dev/fd/3 3>&1 2>&1 | cat > piped.txt", 0,
         [&] { EXPECT_TRUE(isDatfile(readFile(dir / "piped.txt"))) << readFile(dir / "piped.txt"); }},
        {"a scan's result linked to /dev/stdout into a pipe", [&] { linkResult("scans", "/dev/stdout"); },
         "{} scan -x dat.xml --rp roms --bp backup 2> log.txt | cat > piped.txt", 0,
         [&] {
             EXPECT_TRUE(isXmlAlone(readFile(dir / "piped.txt"), "</kavrin>\n")) << readFile(dir / "piped.txt");
             EXPECT_TRUE(logHolds("[info] ")) << log();
         }},
        {"a fixdat linked to /dev/stdout into a pipe", [&] { linkResult("fixdats", "/dev/stdout"); },
         "{} scan -x dat.xml --rp roms --bp backup 2> log.txt | cat > piped.txt", 0,
         [&] {
             const std::string text = readFile(dir / "piped.txt");
             EXPECT_TRUE(isXmlAlone(text, "</mame>\n")) << text;
             EXPECT_NE(text.find("gone"), std::string::npos) << text;
             EXPECT_TRUE(logHolds("[info] ")) << log();
         }},
        {"datfiles /dev/fd/3 to /dev/fd/12, not handed over", [] {},
         "for n in 3 4 5 6 7 8 9 10 11 12; do {} scan -x /dev/fd/$n --rp roms --bp backup >> log.txt 2>&1; "
         "echo \"code $?\" >> log.txt; done",
         0,
         [&] {
             for (int n = 3; n <= 12; ++n) {
                 const std::string fd = std::to_string(n);
                 EXPECT_TRUE(logHolds("can't parse /dev/fd/" + fd + " due to descriptor " + fd + " is not open"))
                     << log();
             }
             const std::string text = log();
             std::size_t refused = 0;
             for (auto at = text.find("code 2\n"); at != std::string::npos; at = text.find("code 2\n", at + 1))
                 ++refused;
             EXPECT_EQ(refused, 10u) << text;
             EXPECT_FALSE(logHolds("loading ")) << log();
         }},
        {"a match datfile through a pipe", [] {}, "{} dir2dat -i roms -o out.xml -m <(cat match.xml) > log.txt 2>&1", 0,
         [&] {
             EXPECT_NE(readFile(dir / "out.xml").find("The matched game"), std::string::npos) << log();
             EXPECT_FALSE(logHolds("failed")) << log();
         }},
        {"a scan's datfile through a pipe", [] {}, "{} scan -x <(cat dat.xml) --rp roms --bp backup > log.txt 2>&1", 2,
         [&] { refusedFirst("is open on a pipe"); }},
        // The datfile in the program's own folders, or reached through a link there.
        {"the datfile kept in scans/", [&] { writeFile(dir / "bin/scans/dat.xml", datfileText); },
         "{} scan -x bin/scans/dat.xml --rp roms --bp backup --fix > log.txt 2>&1 && "
         "{} scan -x bin/scans/dat.xml --rp roms --bp backup --fix >> log.txt 2>&1",
         0, [&] { datfileKept("bin/scans/dat.xml"); }},
        {"the datfile kept in fixdats/", [&] { writeFile(dir / "bin/fixdats/dat.xml", datfileText); },
         "{} scan -x bin/fixdats/dat.xml --rp roms --bp backup --fix > log.txt 2>&1 && "
         "{} scan -x bin/fixdats/dat.xml --rp roms --bp backup --fix >> log.txt 2>&1",
         0, [&] { datfileKept("bin/fixdats/dat.xml"); }},
        {"the datfile given through a link in fixdats/", [&] { linkResult("fixdats", base + "/dat.xml"); },
         "{} scan -x bin/fixdats/dat.xml --rp roms --bp backup --fix > log.txt 2>&1 && "
         "{} scan -x bin/fixdats/dat.xml --rp roms --bp backup --fix >> log.txt 2>&1",
         0,
         [&] {
             datfileKept("bin/fixdats/dat.xml");
             EXPECT_TRUE(fs::is_symlink(dir / "bin/fixdats/dat.xml"));
         }},
        {"a link in scans/ to the datfile given by its own name", [&] { linkResult("scans", "../../dat.xml"); },
         "{} scan -x dat.xml --rp roms --bp backup --fix > log.txt 2>&1 && "
         "{} scan -x dat.xml --rp roms --bp backup --fix >> log.txt 2>&1",
         0,
         [&] {
             datfileKept("bin/scans/dat.xml");
             EXPECT_TRUE(fs::is_symlink(dir / "bin/scans/dat.xml"));
         }},
        // A refusal is told on the standard stream that is open.
        {"a datfile to standard output, closed, by each of its names", [] {},
         "for o in - /dev/stdout /dev/fd/1 /proc/self/fd/1; do {} dir2dat -i roms -o $o >&- 2>> log.txt; "
         "echo \"code $?\" >> log.txt; done",
         0,
         [&] {
             for (const std::string name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
                 EXPECT_TRUE(logHolds("[error] can't write " + name + " due to descriptor 1 is not open")) << log();
             const std::string text = log();
             std::size_t refused = 0;
             for (auto at = text.find("code 6\n"); at != std::string::npos; at = text.find("code 6\n", at + 1))
                 ++refused;
             EXPECT_EQ(refused, 4u) << text;
             EXPECT_FALSE(logHolds("dir2dat start")) << text;
         }},
        {"a datfile to standard output, standard error closed, its source missing", [] {},
         "{} dir2dat -i nowhere -o - > log.txt 2>&-", 3,
         [&] { EXPECT_TRUE(logHolds("[error] dir2dat source " + base + "/nowhere")) << log(); }},
        {"a scan's result linked to standard output, standard error closed, a rom path missing",
         [&] { linkResult("scans", "/dev/stdout"); }, "{} scan -x dat.xml --rp nowhere --bp backup > log.txt 2>&-", 3,
         [&] {
             EXPECT_TRUE(logHolds("[error] ")) << log();
             EXPECT_FALSE(logHolds("[info] ")) << log();
         }},
        // A FIFO is judged before anything is read or changed: one that no
        // program reads is refused, one a reader waits on gets the output
        // alone and its end only once it is written.
        {"a scan's result linked to a FIFO nobody reads, with --fix",
         [&] {
             ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
             linkResult("scans", base + "/fifo");
         },
         "{} scan -x dat.xml --rp roms --bp backup --fix > log.txt 2>&1", 6,
         [&] {
             refusedFirst("/bin/scans/dat.xml due to no program reads the FIFO");
             EXPECT_TRUE(fs::exists(dir / "roms/a.bin"));
         }},
        {"a fixdat linked to a FIFO nobody reads, with --fix",
         [&] {
             ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
             linkResult("fixdats", base + "/fifo");
         },
         "{} scan -x dat.xml --rp roms --bp backup --fix > log.txt 2>&1", 6,
         [&] {
             refusedFirst("/bin/fixdats/dat.xml due to no program reads the FIFO");
             EXPECT_TRUE(fs::exists(dir / "roms/a.bin"));
         }},
        {"a scan's result linked to a FIFO a reader waits on",
         [&] {
             ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
             linkResult("scans", base + "/fifo");
             // Its reader has its end open before the program starts.
             fifoReader = std::make_unique<FifoReader>(dir / "fifo");
         },
         "{} scan -x dat.xml --rp roms --bp backup > log.txt 2>&1", 0,
         [&] {
             ASSERT_TRUE(fifoReader && fifoReader->opened());
             const std::string text = fifoReader->take();
             fifoReader.reset();
             EXPECT_TRUE(isXmlAlone(text, "</kavrin>\n")) << text;
             EXPECT_NE(text.find("gone"), std::string::npos);
         }},
        // One terminal shows every stream led to it in one: the log never
        // lands among the output's lines there.
        {"a datfile to /dev/fd/3 3>&1, a terminal on standard output and error", [] {},
         "{} dir2dat -i roms -o /dev/fd/3 > {terminal} 2>&1 3>&1", 0,
         [&] { EXPECT_TRUE(isDatfile(onTerminal)) << onTerminal; }},
        {"a datfile to /dev/fd/3 3>&1, a terminal on standard output, standard error a file", [] {},
         "{} dir2dat -i roms -o /dev/fd/3 > {terminal} 3>&1 2> log.txt", 0,
         [&] {
             EXPECT_TRUE(isDatfile(onTerminal)) << onTerminal;
             EXPECT_TRUE(logHolds("[info] dir2dat end")) << log();
         }},
        {"a datfile to /dev/tty, the terminal on standard output", [] {},
         "setsid -w -c {} dir2dat -i roms -o /dev/tty < {terminal} > {terminal} 2> log.txt", 0,
         [&] {
             EXPECT_TRUE(isDatfile(onTerminal)) << onTerminal;
             EXPECT_TRUE(logHolds("[info] dir2dat end")) << log();
         }},
        {"a datfile to /dev/fd/3 3>&1, a terminal on standard output and error, its source missing", [] {},
         "{} dir2dat -i nowhere -o /dev/fd/3 > {terminal} 2>&1 3>&1", 3,
         [&] { EXPECT_NE(onTerminal.find("dir2dat source " + base + "/nowhere"), std::string::npos) << onTerminal; }},
        // A terminal handed over as the match list is refused as /dev/tty is,
        // rather than read until someone types its end.
        {"a match list from /dev/stdin or /dev/fd/0 at a terminal", [] {},
         "for m in /dev/stdin /dev/fd/0; do timeout {limit} {} dir2dat -i roms -o out.xml -m $m < {terminal} >> log.txt "
         "2>&1; echo \"code $?\" >> log.txt; done",
         0,
         [&] {
             for (const std::string name : {"/dev/stdin", "/dev/fd/0"})
                 EXPECT_TRUE(logHolds("loading " + name +
                                      " for data matching failed due to not a regular file (a character device)"))
                     << log();
             EXPECT_FALSE(logHolds("code 0")) << log();
             EXPECT_FALSE(logHolds("code 124")) << log();
             EXPECT_TRUE(logHolds("code 7")) << log();
         }},
        // A match list through a pipe is read in bounded memory: a stream
        // without end, or one that shows it is no XML, is refused with its
        // reason and the datfile written without its data (exit code 7),
        // not read until the memory runs out. The cap (1 GiB) is set small
        // here: the stream ends at it all the same.
        {"a match list through a pipe without end", [] {},
         "KAVRIN_MATCH_STREAM_LIMIT=1048576 {} dir2dat -i roms -o out.xml -m <(yes '<machine name=\"x\">"
         "<description>d</description></machine>') > log.txt 2>&1",
         7,
         [&] {
             EXPECT_TRUE(logHolds("for data matching failed due to the stream goes on past 1 MiB, the most a datfile "
                                  "is read from a stream"))
                 << log();
             EXPECT_TRUE(isDatfile(readFile(dir / "out.xml")));
         }},
        {"garbage match lists through a pipe", [] {},
         "for g in 'yes garbage' 'cat /dev/zero' \"printf '<a>'; cat /dev/urandom\"; do timeout {limit} {} dir2dat -i roms "
         "-o out.xml -m <(eval \"$g\") >> log.txt 2>&1; echo \"code $?\" >> log.txt; done",
         0,
         [&] {
             EXPECT_TRUE(logHolds("for data matching failed due to it is no XML: it begins with neither '<' nor white "
                                  "space"))
                 << log();
             const std::string text = log();
             std::size_t nul = 0, refused = 0;
             for (auto at = text.find("it holds a NUL byte"); at != std::string::npos;
                  at = text.find("it holds a NUL byte", at + 1))
                 ++nul;
             for (auto at = text.find("code 7\n"); at != std::string::npos; at = text.find("code 7\n", at + 1))
                 ++refused;
             EXPECT_EQ(nul, 2u) << text;
             EXPECT_EQ(refused, 3u) << text;
         }},
        {"two datfiles by descriptor", [] {},
         "{} scan -x /dev/fd/3 --rp roms --bp backup 3< dat.xml > log.txt 2>&1 && "
         "{} scan -x /dev/fd/3 --rp roms --bp backup 3< other.xml >> log.txt 2>&1",
         0,
         [&] {
             EXPECT_NE(readFile(dir / "bin/scans/dat.xml").find("gone"), std::string::npos) << log();
             EXPECT_NE(readFile(dir / "bin/scans/other.xml").find("else"), std::string::npos) << log();
             EXPECT_FALSE(fs::exists(dir / "bin/scans/3.xml"));
         }},
    };
    // The datfile of the scans holds a set with a missing rom: its fixdat has a line.
    datfileText = "<mame>" + machineXml("game", romXml("a.bin", kRom)) +
                  machineXml("gone", romXml("g.bin", "the rom nobody has\n")) + "</mame>";
    writeFile(dir / "other.xml", "<mame>" + machineXml("game", romXml("a.bin", kRom)) +
                                     machineXml("else", romXml("e.bin", "another rom nobody has\n")) + "</mame>");
    // A match list long enough that its load is a step of its own.
    std::string match = "<mame><machine name=\"roms\"><description>The matched game</description></machine>";
    for (int i = 0; i < 20000; ++i)
        match += machineXml("m" + std::to_string(i), "<description>d</description>" + romXml("r.bin", "r"));
    writeFile(dir / "match.xml", match + "</mame>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.shell.find("{terminal}") != std::string::npos && terminal.name().empty()) {
            GTEST_LOG_(INFO) << "skipped: " << c.name << ": no pseudo-terminal can be made here";
            continue;
        }
        for (auto name : {"log.txt", "piped.txt", "out.xml", "bin/scans", "bin/fixdats", "fifo", "roms", "backup"})
            fs::remove_all(dir / name);
        // As every row finds them, whatever the one before did.
        writeFile(dir / "dat.xml", datfileText);
        makeFolder(dir / "roms", {{"a.bin", kRom}});
        fs::create_directories(dir / "bin/scans");
        fs::create_directories(dir / "bin/fixdats");
        fs::create_directories(dir / "backup");
        c.before();
        std::string shell = c.shell;
        for (auto at = shell.find("{}"); at != std::string::npos; at = shell.find("{}", at))
            shell.replace(at, 2, program.string());
        for (auto at = shell.find("{terminal}"); at != std::string::npos; at = shell.find("{terminal}", at))
            shell.replace(at, 10, terminal.name());
        for (auto at = shell.find("{limit}"); at != std::string::npos; at = shell.find("{limit}", at))
            shell.replace(at, 7, std::to_string(kRunLimit.count()));
        terminal.take();
        // Only what the row's own redirections open is handed over.
        writeFile(dir / "row.sh", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- 10>&- 11>&- 12>&- 13>&- 14>&- 15>&-\ncd '" +
                                      dir.path().string() + "' && " + shell + "\n");
        EXPECT_EQ(run("bash '" + (dir / "row.sh").string() + "'"), c.code) << log();
        onTerminal = terminal.take();
        c.check();
    }
}

// An output is one thing on the disk: it never goes into a file of the
// collection under a second name (a hard link or a link of a set archive at
// the result's, the fixdat's or dir2dat's name), never over another file
// kept at its name in the program's folders (a datfile kept in scans/ or
// fixdats/, of the same file name as the one scanned), and never into a file
// as it stands: a kill in the write leaves the old file whole.
TEST_F(OwnOutputs, AnOutputIsNeverASecondNameOfAFileItDoesNotOwn) {
    const std::string spareReason = otherUsersUnavailable();
    const uid_t spare = spareReason.empty() ? spareUid(2) : 0;
    makeZip(dir / "stage/game.zip", {{"a.bin", kRom}});
    const std::string zip = readFile(dir / "stage/game.zip");
    const std::string datfileText = "<mame>" + machineXml("game", romXml("a.bin", kRom)) +
                                    machineXml("gone", romXml("g.bin", "the rom nobody has\n")) + "</mame>";
    // Another datfile of the same file name, kept in the program's folders.
    const std::string keptText = "<mame>" + machineXml("kept", romXml("k.bin", "the kept list's rom\n")) + "</mame>";
    const std::string earlier = "<datafile>the user's earlier datfile</datafile>";
    std::string out;
    auto logHolds = [&](const std::string& text) { return out.find(text) != std::string::npos; };
    // The file of `folder` (scans or fixdats) that took the output in place of dat.xml.
    auto beside = [&](const std::string& folder) {
        for (const auto& entry : fs::directory_iterator(dir / "bin" / folder))
            if (entry.path().filename().string().starts_with("dat-")) return readFile(entry.path());
        ADD_FAILURE() << "no output beside bin/" << folder << "/dat.xml\n" << out;
        return std::string();
    };
    // The set archive stays what it was, under both its names; the output
    // went beside, and the log says where.
    auto zipKept = [&](const std::string& second, const std::string& folder, const std::string& what) {
        EXPECT_EQ(readFile(dir / "roms/game.zip"), zip) << out;
        EXPECT_EQ(readFile(dir / second), zip) << out;
        EXPECT_TRUE(logHolds(base + "/" + second + " is " + what + ": the result and fixdat of its scans are " +
                             base + "/bin/scans/dat-"))
            << out;
        EXPECT_NE(beside(folder).find(folder == "scans" ? "<kavrin>" : "gone"), std::string::npos) << out;
    };
    const std::string scan = "scan -x dat.xml --rp roms --bp backup";
    struct Case {
        std::string name;
        std::function<void()> before;
        std::string args;  // after "kavrin "
        int code;
        std::function<void()> check;
    };
    const std::vector<Case> cases{
        {"dir2dat's datfile named by a hard link of a set archive",
         [&] { fs::create_hard_link(dir / "roms/game.zip", dir / "hl"); }, "dir2dat -i roms -r -o hl", 6,
         [&] {
             EXPECT_EQ(readFile(dir / "roms/game.zip"), zip);
             EXPECT_TRUE(fs::equivalent(dir / "hl", dir / "roms/game.zip"));
             EXPECT_TRUE(logHolds("[error] can't write " + base + "/hl due to it is one of 2 hard links of one file"))
                 << out;
             EXPECT_FALSE(logHolds("dir2dat start")) << out;
         }},
        // A descriptor is the user's routing, and this one leads into the collection.
        {"a result name that is a link to a descriptor open on a set archive",
         [&] { fs::create_symlink("/dev/fd/3", dir / "bin/scans/dat.xml"); }, scan + " 3<>roms/game.zip", 3,
         [&] {
             EXPECT_EQ(readFile(dir / "roms/game.zip"), zip);
             EXPECT_TRUE(logHolds("[error] can't write " + base + "/bin/scans/dat.xml due to it is descriptor 3, open on " +
                                  base + "/roms/game.zip in " + base + "/roms"))
                 << out;
         }},
        {"a result name that is a hard link of a set archive",
         [&] { fs::create_hard_link(dir / "roms/game.zip", dir / "bin/scans/dat.xml"); }, scan, 0,
         [&] { zipKept("bin/scans/dat.xml", "scans", "no result of a scan"); }},
        {"a result name that is a link to a set archive",
         [&] { fs::create_symlink(dir / "roms/game.zip", dir / "bin/scans/dat.xml"); }, scan, 0,
         [&] { zipKept("bin/scans/dat.xml", "scans", "no result of a scan"); }},
        {"a fixdat name that is a hard link of a set archive",
         [&] { fs::create_hard_link(dir / "roms/game.zip", dir / "bin/fixdats/dat.xml"); }, scan, 0,
         [&] { zipKept("bin/fixdats/dat.xml", "fixdats", "no fixdat of this datfile"); }},
        {"a fixdat name that is a link to a set archive",
         [&] { fs::create_symlink("../../roms/game.zip", dir / "bin/fixdats/dat.xml"); }, scan, 0,
         [&] { zipKept("bin/fixdats/dat.xml", "fixdats", "no fixdat of this datfile"); }},
        // Nothing is there to pass over: the output would be made in the rom path.
        {"a result name that is a link to a new file in the rom path",
         [&] { fs::create_symlink(dir / "roms/new.xml", dir / "bin/scans/dat.xml"); }, scan + " --fix", 3,
         [&] {
             EXPECT_FALSE(fs::exists(dir / "roms/new.xml"));
             EXPECT_TRUE(logHolds("[error] can't write " + base + "/bin/scans/dat.xml due to it leads to " + base +
                                  "/roms/new.xml in " + base + "/roms"))
                 << out;
             EXPECT_FALSE(logHolds("scan process start")) << out;
         }},
        // The datfile kept in fixdats/ is scanned first, then another of the same file name.
        {"another datfile of the same file name kept in fixdats/",
         [&] {
             writeFile(dir / "bin/fixdats/dat.xml", keptText);
             const auto first = runProgramIn(dir.path(), program, "scan -x bin/fixdats/dat.xml --rp roms --bp backup");
             EXPECT_EQ(first.code, 0) << first.out;
         },
         scan, 0,
         [&] {
             EXPECT_EQ(readFile(dir / "bin/fixdats/dat.xml"), keptText) << out;
             EXPECT_TRUE(logHolds(base + "/bin/fixdats/dat.xml is no fixdat of this datfile")) << out;
             // Its own fixdat, beside the kept list's.
             int fixdats = 0;
             for (const auto& entry : fs::directory_iterator(dir / "bin/fixdats"))
                 if (readFile(entry.path()).find("name=\"gone\"") != std::string::npos) ++fixdats;
             EXPECT_EQ(fixdats, 1) << out;
         }},
        {"another datfile of the same file name kept in scans/",
         [&] { writeFile(dir / "bin/scans/dat.xml", keptText); }, scan, 0,
         [&] {
             EXPECT_EQ(readFile(dir / "bin/scans/dat.xml"), keptText) << out;
             EXPECT_TRUE(logHolds(base + "/bin/scans/dat.xml is no result of a scan")) << out;
         }},
        // The datfile is a file the run reads: the set whose name it holds
        // is not written there, on every run, and nothing goes to the backup.
        {"a datfile kept in the rom path at the name a fix gives a set",
         [&] {
             writeFile(dir / "roms/gone.zip", datfileText);
             writeFile(dir / "add/g.bin", "the rom nobody has\n");
             const auto first =
                 runProgramIn(dir.path(), program, "scan -x roms/gone.zip --rp roms --bp backup --ap add --fix");
             EXPECT_EQ(first.code, 7) << first.out;
         },
         "scan -x roms/gone.zip --rp roms --bp backup --ap add --fix", 7,
         [&] {
             EXPECT_EQ(readFile(dir / "roms/gone.zip"), datfileText) << out;
             EXPECT_TRUE(fs::is_empty(dir / "backup")) << out;
             EXPECT_EQ(errorLines(out),
                       (std::vector<std::string>{
                           "error: can't replace " + base +
                               "/roms/gone.zip due to it is the datfile in use, the set is not written",
                           "error: 1 of the fix's changes failed (see the error lines above); what they would have "
                           "changed stays where it was"}))
                 << out;
             // Nothing holds its rom, which the run can't write: it is missing.
             int listing = 0;
             for (const auto& entry : fs::directory_iterator(dir / "bin/fixdats"))
                 if (readFile(entry.path()).find("name=\"g.bin\"") != std::string::npos) ++listing;
             EXPECT_EQ(listing, 1) << out;
         }},
        // The outputs of its own earlier scan are replaced in place, a fixdat
        // written before fixdats were marked too (beside its result).
        {"the outputs of its own earlier scan, an unmarked fixdat among them",
         [&] {
             const auto first = runProgramIn(dir.path(), program, scan);
             EXPECT_EQ(first.code, 0) << first.out;
             std::string fixdat = readFile(dir / "bin/fixdats/dat.xml");
             const auto mark = fixdat.find("<!-- kavrin fixdat of ");
             ASSERT_NE(mark, std::string::npos) << fixdat;
             fixdat.erase(mark, fixdat.find("-->", mark) + 3 - mark);
             writeFile(dir / "bin/fixdats/dat.xml", fixdat);
         },
         scan, 0,
         [&] {
             EXPECT_FALSE(logHolds("the result and fixdat of its scans are")) << out;
             EXPECT_NE(readFile(dir / "bin/fixdats/dat.xml").find("<!-- kavrin fixdat of " + base + "/dat.xml -->"),
                       std::string::npos);
             EXPECT_EQ(std::distance(fs::directory_iterator(dir / "bin/fixdats"), fs::directory_iterator()), 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto name : {"bin/scans", "bin/fixdats", "roms", "backup", "add", "hl", "sl", "out.xml"})
            fs::remove_all(dir / name);
        writeFile(dir / "dat.xml", datfileText);
        writeFile(dir / "roms/game.zip", zip);
        fs::create_directories(dir / "bin/scans");
        fs::create_directories(dir / "bin/fixdats");
        fs::create_directories(dir / "backup");
        c.before();
        const auto r = runProgramIn(dir.path(), program, c.args);
        out = r.out;
        EXPECT_EQ(r.code, c.code) << out;
        c.check();
    }

    // A kill in dir2dat's write into a folder the user can't write (the
    // limit of a file's size ends the process, SIGXFSZ, inside the write):
    // the user's earlier datfile stays whole, as no write into it begins.
    if (!spareReason.empty()) {
        GTEST_LOG_(INFO) << "skipped: the kill in a folder the user can't write: " << spareReason;
        return;
    }
    fs::remove_all(dir / "roms");
    for (int i = 0; i < 40; ++i) writeFile(dir / "roms" / ("rom" + std::to_string(i) + ".bin"), kRom + std::to_string(i));
    // settings.xml as the limited run finds it: unchanged, not written.
    EXPECT_EQ(runProgramIn(dir.path(), program, "dir2dat -i roms -o out.xml").code, 0);
    ASSERT_GT(fs::file_size(dir / "out.xml"), 1024u);
    fs::create_directories(dir / "closed");
    writeFile(dir / "closed/out.xml", earlier);
    ASSERT_EQ(::chown((dir / "closed/out.xml").c_str(), spare, spare), 0);
    const int code = runWithin(spare, "dir2dat -i roms -o closed/out.xml > log.txt 2>&1", "ulimit -f 1; {}");
    EXPECT_EQ(readFile(dir / "closed/out.xml"), earlier) << readFile(dir / "log.txt");
    EXPECT_EQ(code, 6) << readFile(dir / "log.txt");
    EXPECT_NE(readFile(dir / "log.txt").find("[error] can't write " + base + "/closed/out.xml due to Permission denied"),
              std::string::npos)
        << readFile(dir / "log.txt");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "closed"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kavrin::test
