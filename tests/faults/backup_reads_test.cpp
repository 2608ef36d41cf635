// A file of no use that a backup copies and its removal takes passes
// through the program's reads once: its copy read back at the backup path.
// The file itself is copied in the kernel and, while the watches of it and
// of its copy tell that nothing touched either, its removal reads it no
// more; a touch of either makes the bytes decide, as before, and the file
// goes only where they are the copy's. Seen through the preloaded fault
// library, which records the calls on descriptors opened below the test's
// folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "faults/faults_support.h"
#include "foundation/common/source_state.h"
#include "foundation/files/backup.h"
#include "foundation/files/change_watch.h"
#include "foundation/files/user_files.h"
#include "support/capture_sink.h"
#include "support/change_time.h"
#include "support/temp_dir.h"

namespace kavrin::test {
namespace {

namespace fs = std::filesystem;
using Outcome = RemovalResult::Outcome;

const std::string Bytes = "a file of no use, backed up before it goes";

// Its modification time set to now, its bytes kept: in the tick it was
// written, only a watch can tell.
void touch(const fs::path& file) {
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Rewritten in place at its size, its times put back.
void rewriteKeepingTimes(const fs::path& file) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    passChangeTimeOf(file);
    writeFile(file, std::string(Bytes.size(), 'w'));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

bool watchable(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool can = fd >= 0 && watchableFileSystem(fd);
    if (fd >= 0) ::close(fd);
    return can;
}

TEST(BackupReads, AFileBackedUpAndRemovedIsReadOnceUnlessSomethingTouchedIt) {
    const FaultLibrary faults;
    ASSERT_TRUE(faults.loaded()) << "the fault library is not preloaded (ctest preloads it)";
    struct Case {
        const char* name;
        // Between the backup and the removal.
        std::function<void(const fs::path& file, const fs::path& copy)> meanwhile;
        // Whether the removal reads the file aside, and the copy.
        bool fileRead;
        bool copyRead;
        Outcome outcome;
    };
    const Case cases[] = {
        {"nothing touched either", [](const fs::path&, const fs::path&) {}, false, false, Outcome::Removed},
        {"the file touched", [](const fs::path& file, const fs::path&) { touch(file); }, true, false,
         Outcome::Removed},
        {"the file rewritten at its size, its times put back",
         [](const fs::path& file, const fs::path&) { rewriteKeepingTimes(file); }, true, false, Outcome::Changed},
        {"the copy touched", [](const fs::path&, const fs::path& copy) { touch(copy); }, false, true,
         Outcome::Removed},
        {"the copy rewritten at its size, its times put back",
         [](const fs::path&, const fs::path& copy) { rewriteKeepingTimes(copy); }, false, true, Outcome::Changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!watchable(dir.path())) GTEST_SKIP() << dir.path() << " lies on a file system that can't be watched";
        const fs::path file = dir / "roms/junk.bin", backup = dir / "backup", copy = backup / "junk.bin";
        writeFile(file, Bytes);
        fs::create_directories(backup);
        const auto read = stateFollowingLinks(file);
        ASSERT_TRUE(read);
        CapturedLogger log;
        faults.arm(fs::temp_directory_path(), 0, 0);
        BackupCopies copies;
        ASSERT_TRUE(backupFile(FileInfo({}, file.string()), "scanner", backup, {dir / "roms"}, nullptr, log.logger,
                               nullptr, nullptr, &copies));
        ASSERT_EQ(copies.count(file.string()), 1u);
        // The reads of each file, by the path its descriptor stands at.
        std::string calls;
        auto readsSinceArmed = [&] {
            std::map<std::string, int> reads;
            for (long n = 1, count = faults.disarm(); n <= count; ++n) {
                const std::string call = faults.call(n);
                calls += call + "\n";
                if (call.starts_with("read ") || call.starts_with("pread")) ++reads[call.substr(call.find(' ') + 1)];
            }
            return reads;
        };
        const auto backupReads = readsSinceArmed();
        c.meanwhile(file, copy);
        const std::string held = test::readFile(file);
        faults.arm(fs::temp_directory_path(), 0, 0);
        const auto removal = removeUserFile(file, AsRead{read, std::nullopt, copies.at(file.string())});
        const auto removalReads = readsSinceArmed();
        EXPECT_EQ(removal.outcome, c.outcome) << removal.reason;
        EXPECT_EQ(backupReads.count(file.string()), 0u) << calls;
        EXPECT_EQ(backupReads.count(copy.string()), 1u) << calls;
        const std::string aside = file.string() + ".kavrin-remove";
        EXPECT_EQ(removalReads.count(aside) + removalReads.count(file.string()), c.fileRead ? 1u : 0u) << calls;
        EXPECT_EQ(removalReads.count(copy.string()), c.copyRead ? 1u : 0u) << calls;
        // What the file held is in the backup, or the file stays with it.
        EXPECT_EQ(fs::exists(file), c.outcome != Outcome::Removed);
        EXPECT_EQ(test::readFile(c.outcome == Outcome::Removed ? copy : file), held);
    }
}

}  // namespace
}  // namespace kavrin::test
