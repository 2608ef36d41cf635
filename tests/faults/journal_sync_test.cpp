// The run's journal is on disk before the rename it notes: the note's
// write is followed by the journal's sync, and only then does the door set
// the file aside. Seen through the preloaded fault library, which counts
// the calls in order.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "faults/faults_support.h"
#include "foundation/files/run_journal.h"
#include "foundation/files/user_files.h"
#include "foundation/run/folder_locks.h"
#include "support/temp_dir.h"

namespace kavrin::test {
namespace {

namespace fs = std::filesystem;

TEST(JournalSync, ANoteIsOnDiskBeforeItsRenameAside) {
    const FaultLibrary faults;
    ASSERT_TRUE(faults.loaded()) << "the fault library is not preloaded (ctest preloads it)";
    const auto countSyncs = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "kavrinFaultCountSyncs"));
    ASSERT_TRUE(countSyncs);
    TempDir dir;
    struct Case {
        const char* name;
        bool ahead;
    };
    for (const Case c : {Case{"a removal alone", false}, Case{"removals noted ahead", true}}) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "roms/junk.bin", "a file of no use");
        const auto state = stateOfLinkItself(dir / "roms/junk.bin");
        ASSERT_TRUE(state);
        // The journal's folder and the collection both lie in the system's
        // temporary folder; the folders the run holds are opened once armed.
        countSyncs(1);
        faults.arm(fs::temp_directory_path(), 0, 0);
        FolderLocks locks;
        std::string failure;
        ASSERT_TRUE(locks.acquire({{dir / "roms", FolderAccess::Write}}, failure)) << failure;
        if (c.ahead) noteRemovalsAhead({{dir / "roms/junk.bin", *state}});
        const auto removal = removeUserFile(dir / "roms/junk.bin", AsRead{*state, std::nullopt});
        const long count = faults.disarm();
        countSyncs(0);
        locks.release();
        EXPECT_TRUE(removal.removed()) << removal.reason;
        std::vector<std::string> calls;
        for (long n = 1; n <= count; ++n) calls.push_back(faults.call(n));
        std::string all;
        for (const auto& call : calls) all += call + "\n";
        const auto aside = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.starts_with("renameat2 ") && call.ends_with("junk.bin.kavrin-remove");
        });
        ASSERT_NE(aside, calls.end()) << all;
        // The last write into the journal before the rename, then its sync.
        auto lastWrite = calls.end();
        for (auto it = calls.begin(); it != aside; ++it)
            if (it->starts_with("write ") && it->find("/journals/journal-") != std::string::npos) lastWrite = it;
        ASSERT_NE(lastWrite, calls.end()) << all;
        const std::string journal = lastWrite->substr(6);
        EXPECT_NE(std::find(lastWrite, aside, "fdatasync " + journal), aside) << all;
    }
}

}  // namespace
}  // namespace kavrin::test
