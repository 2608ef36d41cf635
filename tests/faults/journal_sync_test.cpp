// The run's journal is on disk before the rename it notes: the note's
// write is followed by the journal's sync, and only then does the door set
// the file aside. Seen through the preloaded fault library, which counts
// the calls in order, and in the journal written.
#include <dlfcn.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "faults/faults_support.h"
#include "foundation/files/run_journal.h"
#include "foundation/files/user_files.h"
#include "foundation/run/folder_locks.h"
#include "support/temp_dir.h"

namespace kavrin::test {
namespace {

namespace fs = std::filesystem;

// Removals noted ahead are noted in one write and one sync: each of them,
// wherever it stands in the batch, finds its note in the journal. The
// journal itself is on disk under its name before the first of them: its
// folder is synced once it takes its name.
TEST(JournalSync, ANoteIsOnDiskBeforeItsRenameAside) {
    const FaultLibrary faults;
    ASSERT_TRUE(faults.loaded()) << "the fault library is not preloaded (ctest preloads it)";
    const auto countSyncs = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "kavrinFaultCountSyncs"));
    ASSERT_TRUE(countSyncs);
    TempDir dir;
    struct Case {
        const char* name;
        bool ahead;
        std::vector<std::string> files;
    };
    for (const Case& c : {Case{"a removal alone", false, {"junk.bin"}},
                          Case{"removals noted ahead",
                               true,
                               {"junk1.bin", "junk2.bin", "junk3.bin", "junk4.bin", "junk5.bin", "junk6.bin"}}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<fs::path, SourceState>> files;
        for (const auto& name : c.files) {
            writeFile(dir / "roms" / name, "a file of no use: " + name);
            const auto state = stateOfLinkItself(dir / "roms" / name);
            ASSERT_TRUE(state);
            files.emplace_back(dir / "roms" / name, *state);
        }
        // The journal's folder and the collection both lie in the system's
        // temporary folder; the folders the run holds are opened once armed.
        countSyncs(1);
        faults.arm(fs::temp_directory_path(), 0, 0);
        FolderLocks locks;
        std::string failure;
        ASSERT_TRUE(locks.acquire({{dir / "roms", FolderAccess::Write}}, failure)) << failure;
        if (c.ahead) noteRemovalsAhead(files);
        for (const auto& [path, state] : files) {
            const auto removal = removeUserFile(path, AsRead{state, std::nullopt});
            EXPECT_TRUE(removal.removed()) << removal.reason;
        }
        const long count = faults.disarm();
        countSyncs(0);
        std::vector<std::string> calls;
        for (long n = 1; n <= count; ++n) calls.push_back(faults.call(n));
        std::string all;
        for (const auto& call : calls) all += call + "\n";
        std::string journal;
        for (const auto& name : c.files) {
            SCOPED_TRACE(name);
            const auto aside = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
                return call.starts_with("renameat2 ") && call.ends_with(name + ".kavrin-remove");
            });
            ASSERT_NE(aside, calls.end()) << all;
            // The last write into the journal before the rename, then its sync.
            auto lastWrite = calls.end();
            for (auto it = calls.begin(); it != aside; ++it)
                if (it->starts_with("write ") && it->find("/journals/journal-") != std::string::npos) lastWrite = it;
            ASSERT_NE(lastWrite, calls.end()) << all;
            journal = lastWrite->substr(6);
            EXPECT_NE(std::find(lastWrite, aside, "fdatasync " + journal), aside) << all;
        }
        // A batch noted ahead is on disk by one sync, before its first file
        // is taken aside: cut anywhere, the notes after the cut would each
        // be synced on their own, right before their renames.
        if (c.ahead) {
            auto isAside = [](const std::string& call) {
                return call.starts_with("renameat2 ") && call.ends_with(".kavrin-remove");
            };
            const auto first = std::find_if(calls.begin(), calls.end(), isAside);
            const auto last = std::find_if(calls.rbegin(), calls.rend(), isAside).base();
            EXPECT_EQ(std::count(first, last, "fdatasync " + journal), 0) << all;
        }
        // The journal took its name, and its folder was synced, before the
        // first file was set aside.
        const auto named = std::find(calls.begin(), calls.end(), "renameat " + fs::path(journal).filename().string());
        ASSERT_NE(named, calls.end()) << all;
        const auto firstAside = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.starts_with("renameat2 ") && call.find(".kavrin-remove") != std::string::npos;
        });
        EXPECT_LT(named - calls.begin(), firstAside - calls.begin()) << all;
        EXPECT_NE(std::find(named, firstAside, "fsync " + fs::path(journal).parent_path().string()), firstAside)
            << all;
        // And what was written there holds each file's note (its name, in
        // hexadecimal, before its private name): none of the batch left out.
        const std::string text = readFile(journal);
        for (const auto& name : c.files) {
            std::string hex;
            for (const unsigned char byte : name) hex += fmt::format("{:02x}", byte);
            EXPECT_NE(text.find(" " + hex + " "), std::string::npos) << name << "\n" << text;
        }
        locks.release();
    }
}

}  // namespace
}  // namespace kavrin::test
