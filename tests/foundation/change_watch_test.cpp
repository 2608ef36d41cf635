// A watch of a file tells whether anything wrote to it or changed its
// status since the watch began: through a descriptor opened before, a
// mapping, a cut, times put back, a mode or a new name. What leaves its
// bytes and status as they were (a read, the run's own rename aside, a look)
// leaves it untouched, so that a removal it vouches for needs no read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/files/change_watch.h"
#include "support/temp_dir.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;

const std::string Bytes = "the bytes the run copied";

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(ChangeWatch, TellsEveryWriteAndStatusChangeAndNothingElse) {
    struct Case {
        const char* name;
        // Open for writing before the watch began, as another program may
        // hold the file.
        std::function<void(const fs::path& file, int heldForWriting)> meanwhile;
        bool untouched;
        // The other program ends: the descriptor it held for writing closes.
        bool writerEnds = false;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, int) {}, true},
        {"read through another descriptor",
         [](const fs::path& file, int) { EXPECT_EQ(test::readFile(file), Bytes); }, true},
        {"renamed aside and looked at",
         [](const fs::path& file, int) {
             fs::rename(file, fs::path(file) += ".aside");
             struct stat info {};
             EXPECT_EQ(::stat((fs::path(file) += ".aside").c_str(), &info), 0);
         },
         true},
        {"written at its size through a descriptor held since before",
         [](const fs::path&, int held) {
             EXPECT_EQ(::pwrite(held, "X", 1, 0), 1);
         },
         false},
        {"written at its size, its times put back",
         [](const fs::path& file, int) {
             struct stat before {};
             ASSERT_EQ(::stat(file.c_str(), &before), 0);
             test::writeFile(file, std::string(Bytes.size(), 'x'));
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         },
         false},
        {"written through a mapping held since before, the mapping closed",
         [](const fs::path&, int held) {
             void* map = ::mmap(nullptr, Bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, held, 0);
             ASSERT_NE(map, MAP_FAILED);
             static_cast<char*>(map)[0] = 'X';
             ::munmap(map, Bytes.size());
         },
         false, true},
        {"held for writing and closed unwritten", [](const fs::path&, int) {}, false, true},
        {"cut", [](const fs::path& file, int) { fs::resize_file(file, 0); }, false},
        {"touched",
         [](const fs::path& file, int) {
             const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         },
         false},
        {"made read-only", [](const fs::path& file, int) { ASSERT_EQ(::chmod(file.c_str(), 0444), 0); }, false},
        {"given another name", [](const fs::path& file, int) { fs::create_hard_link(file, fs::path(file) += ".2"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path file = dir / "f.bin";
        test::writeFile(file, Bytes);
        Fd held{::open(file.c_str(), O_RDWR | O_CLOEXEC)};
        ASSERT_GE(held.fd, 0);
        auto watch = [&] {
            Fd read{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
            return ChangeWatch::start(read.fd, true);
        }();
        if (!watch) GTEST_SKIP() << "no watch can be had on " << dir.path() << " (its file system, or no inotify)";
        c.meanwhile(file, held.fd);
        if (c.writerEnds) {
            ::close(held.fd);
            held.fd = -1;
        }
        EXPECT_EQ(watch->untouched(), c.untouched);
        // What touched a file stays told.
        EXPECT_EQ(watch->untouched(), c.untouched);
    }
}

// Two watches of one file share the kernel's: the end of one leaves the
// other watching, and a touch is told to both.
TEST(ChangeWatch, TwoWatchesOfOneFileEachGoOnTelling) {
    test::TempDir dir;
    const fs::path file = dir / "f.bin";
    test::writeFile(file, Bytes);
    Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    auto first = ChangeWatch::start(fd.fd, true);
    if (!first) GTEST_SKIP() << "no watch can be had on " << dir.path();
    auto second = ChangeWatch::start(fd.fd, false);
    ASSERT_TRUE(second);
    first.reset();
    EXPECT_TRUE(second->untouched());
    test::writeFile(file, "new bytes");
    EXPECT_FALSE(second->untouched());
}

// The kind of a device's file system is looked up once while files of it
// are watched: that device number stays its own meanwhile. Its file system
// unmounted (lazily, where it is busy) and another mounted in its place,
// one that a write may reach unseen (ramfs stands for it here), that one
// is looked at anew and gets no watch, however the system numbers it.
TEST(ChangeWatch, AFileSystemMountedWhereAWatchedOneWasIsJudgedAnew) {
    test::TempDir dir;
    const fs::path at = dir / "m";
    fs::create_directories(at);
    // In a mount namespace of its own, so that nothing leaks out: a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool own = ::unshare(CLONE_NEWNS) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
        if (!own || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", at.c_str(), "tmpfs", 0, nullptr) != 0)
            ::_exit(77);
        auto watched = [&](const char* name, dev_t& device) {
            const fs::path file = at / name;
            test::writeFile(file, Bytes);
            Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
            struct stat info {};
            if (fd.fd < 0 || ::fstat(fd.fd, &info) != 0) ::_exit(78);
            device = info.st_dev;
            return ChangeWatch::start(fd.fd, true, info.st_dev);
        };
        dev_t first = 0, second = 0;
        const auto kept = watched("first.bin", first);
        if (!kept) ::_exit(77);
        if (::umount2(at.c_str(), 0) != 0 && ::umount2(at.c_str(), MNT_DETACH) != 0) ::_exit(79);
        if (::mount("none", at.c_str(), "ramfs", 0, nullptr) != 0) ::_exit(77);
        const auto other = watched("second.bin", second);
        ::_exit(other ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace with tmpfs and ramfs here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the file on ramfs got a watch; 78, 79: a step of the test failed";
}

}  // namespace
}  // namespace kavrin
