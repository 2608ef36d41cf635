// The door's removal: a file goes only when it is the file that was read
// (device, inode, size, modification and change time); where only the
// change time differs (a new link to it), its bytes decide when their CRC is
// known. What is not removed stays under its name with its bytes, and no
// private name is left beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "foundation/common/hash.h"
#include "foundation/files/folder_removal.h"
#include "foundation/files/user_files.h"
#include "foundation/run/changed_folders.h"
#include "support/change_time.h"
#include "support/temp_dir.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using Outcome = RemovalResult::Outcome;

const std::string Old = "the bytes the run read", Same = "the bytes another one put", Longer = "the bytes read, and more";
// Other bytes of the very size of Old.
const std::string OldSize(Old.size(), 'x');

std::uint32_t crcOf(const std::string& bytes) {
    return crc32Update(0, bytes.data(), bytes.size());
}

// Writes `bytes` into the file in place and puts its modification time back.
void rewriteKeepingTime(const fs::path& file, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    test::passChangeTimeOf(file);
    test::writeFile(file, bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Its modification time set to a moment after the read, its bytes kept.
void touch(const fs::path& file) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, before.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

void makeReadOnly(const fs::path& file) {
    test::passChangeTimeOf(file);
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

TEST(UserFiles, ARemovalTakesOnlyTheFileThatWasRead) {
    struct Case {
        const char* name;
        // After the read: what happens to dir/f (the file read, holding Old).
        std::function<void(const fs::path& dir)> meanwhile;
        bool crcKnown;
        Outcome outcome;
        std::string left;  // the bytes under the name afterwards; empty when it is gone
    };
    const Case cases[] = {
        {"unchanged", [](const fs::path&) {}, false, Outcome::Removed, ""},
        {"unchanged, CRC known", [](const fs::path&) {}, true, Outcome::Removed, ""},
        {"replaced by another file",
         [](const fs::path& dir) {
             test::writeFile(dir / "other", Same);
             fs::rename(dir / "other", dir / "f");
         },
         true, Outcome::Changed, Same},
        {"appended to", [](const fs::path& dir) { test::writeFile(dir / "f", Longer); }, true, Outcome::Changed,
         Longer},
        {"rewritten, its time put back", [](const fs::path& dir) { rewriteKeepingTime(dir / "f", Same); }, false,
         Outcome::Changed, Same},
        {"rewritten, its time put back, CRC known", [](const fs::path& dir) { rewriteKeepingTime(dir / "f", Same); },
         true, Outcome::Changed, Same},
        {"linked elsewhere",
         [](const fs::path& dir) {
             test::passChangeTimeOf(dir / "f");
             fs::create_hard_link(dir / "f", dir / "backup-link");
         },
         false, Outcome::Changed, Old},
        {"linked elsewhere, CRC known",
         [](const fs::path& dir) {
             test::passChangeTimeOf(dir / "f");
             fs::create_hard_link(dir / "f", dir / "backup-link");
         },
         true, Outcome::Removed, ""},
        {"gone", [](const fs::path& dir) { fs::remove(dir / "f"); }, true, Outcome::Absent, ""},
        // Its modification time moved, its size kept: the bytes decide
        // where their CRC is known.
        {"touched", [](const fs::path& dir) { touch(dir / "f"); }, false, Outcome::Changed, Old},
        {"touched, CRC known", [](const fs::path& dir) { touch(dir / "f"); }, true, Outcome::Removed, ""},
        {"rewritten at its size, CRC known", [](const fs::path& dir) { test::writeFile(dir / "f", OldSize); }, true,
         Outcome::Changed, OldSize},
        // Only its change time tells: the bytes, read, decide.
        {"rewritten at its size, its time put back, CRC known",
         [](const fs::path& dir) { rewriteKeepingTime(dir / "f", OldSize); }, true, Outcome::Changed, OldSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::writeFile(dir / "f", Old);
        const AsRead read{stateFollowingLinks(dir / "f"), c.crcKnown ? std::optional(crcOf(Old)) : std::nullopt};
        c.meanwhile(dir.path());
        const auto removal = removeUserFile(dir / "f", read);
        EXPECT_EQ(removal.outcome, c.outcome) << removal.reason;
        EXPECT_EQ(removal.failed(), c.outcome == Outcome::Changed);
        if (c.left.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "f")));
        } else {
            EXPECT_EQ(test::readFile(dir / "f"), c.left);
        }
        if (fs::exists(dir / "backup-link")) {
            EXPECT_EQ(test::readFile(dir / "backup-link"), Old);
        }
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().find(".kavrin-remove"), std::string::npos) << entry.path();
    }
}

TEST(UserFiles, ALinkGoesAloneAndAKeptPlaceKeepsItsFile) {
    test::TempDir dir;
    fs::create_directories(dir / "keep");
    test::writeFile(dir / "target", Old);
    fs::create_symlink("target", dir / "link");
    // A link read as its listing sees it, by the file it leads to.
    auto removal = removeUserFile(dir / "link", AsRead{stateFollowingLinks(dir / "link"), std::nullopt});
    EXPECT_EQ(removal.outcome, Outcome::Removed) << removal.reason;
    EXPECT_EQ(test::readFile(dir / "target"), Old);

    fs::create_symlink("../target", dir / "keep/link");
    KeptPlaces kept;
    kept.addTree(dir / "keep", {dir.path()});
    removal = removeUserFile(dir / "target", AsRead{stateFollowingLinks(dir / "target"), std::nullopt}, &kept);
    EXPECT_EQ(removal.outcome, Outcome::Kept);
    EXPECT_EQ(removal.keptBy, dir / "keep/link");
    EXPECT_EQ(test::readFile(dir / "target"), Old);

    // A folder's own state says nothing of what it holds: it goes only
    // empty, and one that holds anything is back under its name, whole.
    fs::create_directories(dir / "folder/inner");
    test::writeFile(dir / "folder/inner/file", Old);
    removal = removeUserFile(dir / "folder", AsRead{stateFollowingLinks(dir / "folder"), std::nullopt});
    EXPECT_EQ(removal.outcome, Outcome::Failed) << removal.reason;
    EXPECT_TRUE(removal.failed());
    EXPECT_EQ(test::readFile(dir / "folder/inner/file"), Old);
    EXPECT_FALSE(fs::exists(dir / "folder.kavrin-remove"));
    fs::remove_all(dir / "folder/inner");
    removal = removeUserFile(dir / "folder", AsRead{stateFollowingLinks(dir / "folder"), std::nullopt});
    EXPECT_EQ(removal.outcome, Outcome::Removed) << removal.reason;
    EXPECT_FALSE(fs::exists(dir / "folder"));
}

// A link that holds no data (round in a loop, to a FIFO or a device), read
// as the link itself, goes as the name it is, and nothing it leads to is
// opened or touched; one that leads to a file by the time it would go is
// another file, and stays.
TEST(UserFiles, ALinkHoldingNoDataGoesOnlyWhileItHoldsNone) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    test::writeFile(dir / "target", Old);
    fs::create_symlink("fifo", dir / "to-fifo");
    fs::create_symlink("/dev/null", dir / "to-device");
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    for (const auto* name : {"to-fifo", "to-device", "loop-a"}) {
        SCOPED_TRACE(name);
        const auto removal = removeUserFile(dir / name, AsRead{stateOfLinkItself(dir / name), std::nullopt});
        EXPECT_EQ(removal.outcome, Outcome::Removed) << removal.reason;
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / name)));
    }
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "fifo")));

    fs::create_symlink("fifo", dir / "swapped");
    const auto read = stateOfLinkItself(dir / "swapped");
    fs::remove(dir / "swapped");
    fs::create_symlink("target", dir / "swapped");
    const auto removal = removeUserFile(dir / "swapped", AsRead{read, std::nullopt});
    EXPECT_NE(removal.outcome, Outcome::Removed);
    EXPECT_EQ(fs::read_symlink(dir / "swapped"), "target");
    EXPECT_EQ(test::readFile(dir / "target"), Old);
}

TEST(UserFiles, AReplacementReplacesOnlyTheFileThatWasBackedUp) {
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the old file replaced after its backup" : "the old file as backed up");
        test::TempDir dir;
        test::writeFile(dir / "set.bin", Old);
        const AsRead read{stateFollowingLinks(dir / "set.bin"), std::nullopt};
        if (changed) {
            test::writeFile(dir / "other", Same);
            fs::rename(dir / "other", dir / "set.bin");
        }
        test::writeFile(dir / "set.bin.new", Longer);
        std::string reason;
        EXPECT_EQ(replaceUserFile(dir / "set.bin.new", dir / "set.bin", read, reason), !changed) << reason;
        EXPECT_EQ(test::readFile(dir / "set.bin"), changed ? Same : Longer);
        EXPECT_EQ(fs::exists(dir / "set.bin.new"), changed);
    }
}

// Two fixes of one process stage their archives side by side: each stages
// only what lies in its own folders, and its end puts only its own stages
// in place.
TEST(UserFiles, TwoRunsStagingAtOnceEachCommitOnlyTheirOwn) {
    test::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    for (const auto* run : {"a", "b"}) test::writeFile(dir / run / "set.zip", Old);
    const auto first = beginStagingArchives({dir / "a"});
    const auto second = beginStagingArchives({dir / "b"});
    for (const auto* run : {"a", "b"}) {
        const auto target = dir / run / "set.zip";
        test::writeFile(dir / run / "set.zip.new", Longer);
        std::string reason;
        EXPECT_EQ(stagedArchives().stage(dir / run / "set.zip.new", target, *stateFollowingLinks(target), reason), true)
            << reason;
    }
    // Outside both runs' folders: no stager answers.
    std::string reason;
    EXPECT_FALSE(stagedArchives().stage(dir / "x.new", dir / "x.zip", SourceState{}, reason));

    EXPECT_TRUE(endStagingArchives(first).empty());
    EXPECT_EQ(test::readFile(dir / "a/set.zip"), Longer);
    EXPECT_EQ(test::readFile(dir / "b/set.zip"), Old);
    EXPECT_TRUE(stagedArchives().find(dir / "b/set.zip"));
    EXPECT_TRUE(endStagingArchives(second).empty());
    EXPECT_EQ(test::readFile(dir / "b/set.zip"), Longer);
    EXPECT_TRUE(stagedArchives().empty());
}

// A new file that takes a free name goes back under its own where the
// folder is found moved away right after: here the rename itself moved it,
// the new "file" being the link on the folder's way. Left where it stood,
// the folder takes the new file.
TEST(UserFiles, ANewFileAtAFreeNameGoesBackWhereItsFolderMovedMeanwhile) {
    for (const bool onTheWay : {false, true}) {
        SCOPED_TRACE(onTheWay ? "the folder moved by the rename" : "the folder left where it stood");
        test::TempDir dir;
        fs::create_directories(dir / "real/roms");
        fs::create_directory_symlink(dir / "real", dir / "link");
        test::writeFile(dir / "new", Same);
        const fs::path replacement = onTheWay ? dir / "link" : dir / "new";
        const ChangedFolder changed(dir / "link/roms");
        std::string reason;
        EXPECT_EQ(replaceUserFile(replacement, dir / "link/roms/set.zip", AsRead{std::nullopt, std::nullopt}, reason),
                  !onTheWay)
            << reason;
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / "real/roms/set.zip")), !onTheWay);
        EXPECT_EQ(fs::exists(fs::symlink_status(replacement)), onTheWay);
        if (onTheWay) {
            EXPECT_NE(reason.find("was moved away"), std::string::npos) << reason;
        }
    }
}

// A folder on the way to a name that leads out of the folders a run changes
// (another program moved it out and left a link at its name) is never
// acted in: below a folder the run changes, the door opens each folder from
// that one down and follows a link only into the folders changed; asked
// "within" given folders, it judges the folder it opened. A link that stays
// inside is followed.
TEST(UserFiles, NothingIsChangedThroughAFolderLinkLeadingOut) {
    struct Row {
        const char* name;
        bool changed;  // the run changes "roms" (else the door is asked within it)
        bool leadsOut;
    };
    const std::vector<Row> rows{
        {"a run changes the folder, the link leads out", true, true},
        {"asked within the folder, the link leads out", false, true},
        {"a run changes the folder, the link leads inside", true, false},
        {"asked within the folder, the link leads inside", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const fs::path real = row.leadsOut ? dir / "elsewhere/junk" : dir / "roms/real";
        test::writeFile(real / "file", Old);
        fs::create_directories(real / "empty");
        fs::create_directories(dir / "roms");
        fs::create_directory_symlink(real, dir / "roms/junk");
        test::writeFile(dir / "roms/new", Same);
        std::optional<ChangedFolder> changed;
        if (row.changed) changed.emplace(dir / "roms");
        const SafeRoots within({dir / "roms"});
        const auto removal = removeUserFile(dir / "roms/junk/file", AsRead{stateFollowingLinks(real / "file"), std::nullopt},
                                            nullptr, row.changed ? nullptr : &within);
        EXPECT_EQ(removal.outcome, row.leadsOut ? Outcome::Outside : Outcome::Removed) << removal.reason;
        EXPECT_EQ(fs::exists(real / "file"), row.leadsOut);
        if (!row.changed) continue;
        EXPECT_NE(removeEmptyFolder(dir / "roms/junk/empty"), row.leadsOut);
        EXPECT_EQ(fs::exists(real / "empty"), row.leadsOut);
        test::writeFile(real / "file", Old);
        std::string reason;
        EXPECT_NE(replaceUserFile(dir / "roms/new", dir / "roms/junk/file",
                                  AsRead{stateFollowingLinks(real / "file"), std::nullopt}, reason),
                  row.leadsOut)
            << reason;
        EXPECT_EQ(test::readFile(real / "file"), row.leadsOut ? Old : Same);
    }
}

}  // namespace
}  // namespace kavrin

namespace kavrin {
namespace {

// The backup's copy of dir/f, as a backup placed it at dir/bk/f.
BackupCopy copyPlaced(const fs::path& dir) {
    fs::create_directories(dir / "bk");
    test::writeFile(dir / "bk/f", Old);
    return BackupCopy{dir / "bk/f", *stateOfLinkItself(dir / "bk/f"), crcOf(Old), true};
}

// A removal that a backup allows goes only while the copy holds what was
// written: as placed, or, its state moved at its size, by its bytes. The
// file's own times or mode moved are settled by the copy's CRC.
TEST(UserFiles, ARemovalABackupAllowsChecksTheCopyFirst) {
    struct Case {
        const char* name;
        // After the backup: what happens to dir/f (holding Old) or its copy dir/bk/f.
        std::function<void(const fs::path& dir)> meanwhile;
        Outcome outcome;
    };
    const Case cases[] = {
        {"the copy as placed", [](const fs::path&) {}, Outcome::Removed},
        {"the copy cut", [](const fs::path& dir) { fs::resize_file(dir / "bk/f", 0); }, Outcome::Changed},
        {"the copy rewritten at its size", [](const fs::path& dir) { test::writeFile(dir / "bk/f", OldSize); },
         Outcome::Changed},
        {"the copy rewritten at its size, its time put back",
         [](const fs::path& dir) { rewriteKeepingTime(dir / "bk/f", OldSize); }, Outcome::Changed},
        {"the copy removed", [](const fs::path& dir) { fs::remove(dir / "bk/f"); }, Outcome::Changed},
        {"the copy replaced by a link to the file",
         [](const fs::path& dir) {
             fs::remove(dir / "bk/f");
             fs::create_symlink(dir / "f", dir / "bk/f");
         },
         Outcome::Changed},
        {"the copy touched, its bytes kept", [](const fs::path& dir) { touch(dir / "bk/f"); }, Outcome::Removed},
        {"the copy replaced by one of equal bytes",
         [](const fs::path& dir) {
             test::writeFile(dir / "other", Old);
             fs::rename(dir / "other", dir / "bk/f");
         },
         Outcome::Removed},
        {"the file touched, its bytes kept", [](const fs::path& dir) { touch(dir / "f"); }, Outcome::Removed},
        {"the file made read-only", [](const fs::path& dir) { makeReadOnly(dir / "f"); }, Outcome::Removed},
        {"the file rewritten at its size and touched",
         [](const fs::path& dir) {
             test::writeFile(dir / "f", OldSize);
             touch(dir / "f");
         },
         Outcome::Changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::writeFile(dir / "f", Old);
        const AsRead read{stateFollowingLinks(dir / "f"), std::nullopt, copyPlaced(dir.path())};
        c.meanwhile(dir.path());
        const std::string before = test::readFile(dir / "f");
        const auto removal = removeUserFile(dir / "f", read);
        EXPECT_EQ(removal.outcome, c.outcome) << removal.reason;
        if (c.outcome == Outcome::Removed) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "f")));
        } else {
            EXPECT_EQ(test::readFile(dir / "f"), before);
        }
        EXPECT_FALSE(fs::exists(dir / "f.kavrin-remove"));
    }
}

// A folder that was backed up goes as far as what it holds is what its
// backup read and its copies still hold: another folder at its name, even
// an empty one, stays; a file whose copy was cut stays with the folder.
TEST(UserFiles, AFolderABackupAllowsGoesOnlyAsItWasBackedUp) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> meanwhile;
        Outcome outcome;
        // What stays under the folder's name, each with its bytes.
        std::map<std::string, std::string> left;
    };
    const Case cases[] = {
        {"as backed up", [](const fs::path&) {}, Outcome::Removed, {}},
        {"another, empty folder at its name",
         [](const fs::path& dir) {
             fs::rename(dir / "junk", dir / "moved");
             fs::create_directory(dir / "junk");
         },
         Outcome::Changed, {}},
        {"a file's copy cut", [](const fs::path& dir) { fs::resize_file(dir / "bk/f", 0); }, Outcome::Changed,
         {{"f", Old}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::create_directories(dir / "junk/sub");
        test::writeFile(dir / "junk/f", Old);
        test::writeFile(dir / "junk/sub/g", Same);
        auto read = folderAsItStands(dir / "junk");
        const auto copy = copyPlaced(dir.path());
        for (auto& entry : read.entries)
            if (entry.path == dir / "junk/f") entry.copy = copy;
        c.meanwhile(dir.path());
        const auto removal = removeBackedUpFolder(dir / "junk", read);
        EXPECT_EQ(removal.folder.outcome, c.outcome) << removal.folder.reason;
        if (c.outcome == Outcome::Removed) {
            EXPECT_FALSE(fs::exists(dir / "junk"));
            continue;
        }
        EXPECT_TRUE(fs::is_directory(dir / "junk"));
        for (const auto& [name, bytes] : c.left) EXPECT_EQ(test::readFile(dir / "junk" / name), bytes);
        if (fs::exists(dir / "moved")) {
            EXPECT_EQ(test::readFile(dir / "moved/f"), Old);
        }
    }
}

}  // namespace
}  // namespace kavrin
