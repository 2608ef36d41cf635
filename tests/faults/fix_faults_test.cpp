// A whole scan with "--fix" while one of its file-system calls fails.
#include <optional>

#include "faults/faults_support.h"
#include "fix/fix_support.h"

namespace kavrin::test {
namespace {

const std::string A = "alpha's own rom";
const std::string S = "supplied to alpha from the add path";
const std::string B = "beta's rom under a wrong name";
const std::string G = "gamma's rom, a loose file";
const std::string J = "of no use";
const std::string D = "delta's rom in a 7z set";
const std::string M = "missing everywhere";

class FixFaults : public FixTest {};

// Each share of the trials below a test of its own (their runs of a whole
// fix take long under the sanitizers).
constexpr long kEveryCallShares = 8;
class FixFaultsShared : public FixFaults, public testing::WithParamInterface<long> {};

// The fix copies from an add path (removed with "--ar"), renames members of
// a zip and a 7z set, fills a folder set, and backs up and removes unneeded
// members, files and folders; its result and fixdat are written whatever
// fails.
TEST_P(FixFaultsShared, EveryCallMayFail) {
    const std::string dat = "<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) +
                            machineXml("beta", romXml("b.bin", B)) + machineXml("gamma", romXml("g.bin", G)) +
                            machineXml("delta", romXml("d.bin", D) + romXml("m.bin", M)) + "</mame>";
    const fs::path result = dir / "scans/result.xml";
    const fs::path fixdat = dir / "fixdats/result.xml";
    FaultTrial trial;
    trial.folder = dir.path();
    trial.roots = roots();
    trial.make = [&] {
        if (settings) settings->removeTempFolder(ModuleScanner, log.logger);
        for (auto folder : {"roms", "add", "backup", "scans", "fixdats", "tmp"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        makeZip(dir / "roms/alpha.zip", {{"a.bin", A}, {"junk.txt", J}});
        makeZip(dir / "roms/beta.zip", {{"old.bin", B}});
        make7z(dir / "roms/delta.7z", {{"old.bin", D}, {"junk.txt", J + " 5"}});
        makeFolder(dir / "roms/gamma", {{"junk.txt", J + " 2"}});
        makeFolder(dir / "roms/junkdir", {{"y.txt", J + " 3"}});
        writeFile(dir / "roms/stray.bin", J + " 4");
        makeZip(dir / "add/pack.zip", {{"s.dat", S}});
        makeFolder(dir / "add", {{"g.dat", G}});
        makeScanner(dat, "split", {}, {"add"});
        scanner->setThreads("1");
        scanner->addPathRemove = true;
        scanner->newScan = true;
        scanner->fix = true;
        scanner->setScanFile(result);
        scanner->setFixdatFile(fixdat);
    };
    RunOutcome outcome = RunOutcome::Ran;
    trial.run = [&] {
        outcome = scanner->run();
        std::error_code ec;
        fs::current_path(previous, ec);
    };
    trial.outcome = [&] {
        std::string text;
        const ContentInventory now(roots());
        for (const auto& [sha1, places] : now.places())
            for (const auto& place : places) text += sha1 + " " + place + "\n";
        return text + readFile(result) + readFile(fixdat);
    };
    std::optional<std::string> unfailed;  // what the run without a failure left
    trial.check = [&] {
        // The result and the fixdat are there, unless writing them is what failed.
        const auto errors = log.sink->texts(spdlog::level::err);
        // A run whose folder locks can't be taken is refused before any change.
        if (refusedAtItsLocks(errors)) return;
        // A failure that changed what the fix left is a failed change, and
        // the run says so; one the fix got over (a read that went through
        // when done again) left all as the run without it did.
        const auto left = trial.outcome();
        if (!unfailed) unfailed = left;
        if (left != *unfailed || outcome == RunOutcome::ChangesFailed)
            expectFixErrorsCounted(log.sink->records(), outcome);
        for (const auto& file : {result, fixdat})
            EXPECT_TRUE(fs::exists(file) || std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
                            return line.starts_with("can't write " + file.string());
                        })) << file << testing::PrintToString(errors);
        // The fix runs to its end, or does not begin at all where the scan
        // could not read a place it had to.
        const auto info = log.sink->texts(spdlog::level::info);
        const bool fixEnded = std::any_of(info.begin(), info.end(), [](const std::string& line) {
            return line.starts_with("fix process end, took");
        });
        const bool scanIncomplete = std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
            return line.starts_with("the scan is incomplete (") && line.ends_with("nothing is fixed");
        });
        EXPECT_TRUE(fixEnded || (scanIncomplete && outcome == RunOutcome::ChangesFailed))
            << testing::PrintToString(errors);
    };
    trial.expectedCalls = {{"write", "scans/"}, {"write", "fixdats/"}, {"pread", "roms/delta.7z"},
                           {"pwrite", "/.kavrin-tmp-"}};
    trial.share = GetParam();
    trial.shares = kEveryCallShares;
    failEachCall(trial, *log.sink);
}

INSTANTIATE_TEST_SUITE_P(Shares, FixFaultsShared, testing::Range(0L, kEveryCallShares));

// A folder of the rom path that is gone when the fix's walk comes to it
// (another program removed it meanwhile: its listing fails with "no such
// file") is named by its whole path, as every other place is; the rom path
// itself is "." to the walk, a folder of the set pattern "./a". Nothing is
// fixed, and the run ends with failed changes.
TEST_F(FixFaults, AFolderGoneWhenWalkedIsNamedByItsWholePath) {
    const FaultLibrary faults;
    if (!faults.loaded()) FAIL() << "the fault library is not preloaded (ctest preloads it)";
    const std::string dat = "<mame>" + machineXml("alpha", romXml("a.bin", A)) + "</mame>";
    struct Row {
        const char* name;
        std::string walked;
        std::string pattern;
    };
    const std::vector<Row> rows{
        {"the rom path itself", "roms", ""},
        {"a folder of the set pattern", "roms/a", "#FIRSTCHAR#"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path walked = dir / row.walked;
        // The walk's listing of the folder, found in a run where nothing fails.
        long listing = 0;
        for (const long failAt : {0L, -1L}) {
            if (failAt == -1 && listing == 0) break;
            for (auto folder : {"roms", "add", "backup", "scans", "fixdats"}) {
                fs::remove_all(dir / folder);
                fs::create_directories(dir / folder);
            }
            makeZip(dir / "roms/a/alpha.zip", {{"old.bin", A}});
            makeScanner(dat);
            scanner->setPattern(row.pattern);
            scanner->newScan = true;
            scanner->fix = true;
            scanner->setScanFile(dir / "scans/result.xml");
            scanner->setFixdatFile(dir / "fixdats/result.xml");
            log.sink->clear();
            faults.arm(walked, failAt == 0 ? 0 : listing, ENOENT);
            const auto outcome = scanner->run();
            const long counted = faults.disarm();
            if (failAt == 0) {
                // The walk opens the folder by its whole path ("open" is the lock's).
                for (long n = 1; n <= counted && listing == 0; ++n)
                    if (faults.call(n) == "openat " + walked.string()) listing = n;
                EXPECT_NE(listing, 0) << "the walk's listing of " << walked << " never reached the fault library";
                continue;
            }
            EXPECT_EQ(outcome, RunOutcome::ChangesFailed);
            const auto errors = log.sink->texts(spdlog::level::err);
            const std::string line = "analyzing " + walked.string() +
                                     " failed due to filesystem error: directory iteration: No such file or "
                                     "directory [" + walked.string() + "]";
            EXPECT_NE(std::find(errors.begin(), errors.end(), line), errors.end()) << testing::PrintToString(errors);
            EXPECT_TRUE(fs::exists(dir / "roms/a/alpha.zip"));
        }
    }
}

// A file at a set's archive name that holds no archive is junk only when its
// bytes read in full: one whose read fails as the scan looks at it (a bad
// block) is not known to hold nothing. It is a place the scan could not
// read, told once; it stays as it was, nothing is fixed, and the run ends
// with failed changes. Without the failure it goes to the backup path with
// one warning, and the set takes its name.
TEST_F(FixFaults, ASetFileOfNoArchiveThatFailsToReadIsNoJunk) {
    const FaultLibrary faults;
    if (!faults.loaded()) FAIL() << "the fault library is not preloaded (ctest preloads it)";
    const std::string dat = "<mame>" + machineXml("alpha", romXml("a.bin", A)) + "</mame>";
    const fs::path junk = dir / "roms/alpha.zip";
    // The first read of the file's bytes, found in a run where nothing fails
    // (the archive's listing reads with pread).
    long firstRead = 0;
    for (const long failAt : {0L, -1L}) {
        SCOPED_TRACE(failAt == 0 ? "no read fails" : "the first read fails");
        if (failAt == -1 && firstRead == 0) break;
        for (auto folder : {"roms", "add", "backup", "scans", "fixdats"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        writeFile(junk, J);
        writeFile(dir / "add/a.dat", A);
        makeScanner(dat, "split", {}, {"add"});
        scanner->newScan = true;
        scanner->fix = true;
        scanner->setScanFile(dir / "scans/result.xml");
        scanner->setFixdatFile(dir / "fixdats/result.xml");
        const ContentInventory before(roots());
        log.sink->clear();
        faults.arm(junk, failAt == 0 ? 0 : firstRead, EIO);
        const auto outcome = scanner->run();
        const long counted = faults.disarm();
        EXPECT_EQ(before.missingFrom(ContentInventory(roots())), std::vector<std::string>{});
        const auto errors = log.sink->texts(spdlog::level::err);
        if (failAt == 0) {
            for (long n = 1; n <= counted && firstRead == 0; ++n)
                if (faults.call(n).starts_with("read ")) firstRead = n;
            EXPECT_NE(firstRead, 0) << "no read of " << junk << " reached the fault library";
            EXPECT_EQ(outcome, RunOutcome::Ran);
            EXPECT_EQ(readFile(dir / "backup/alpha.zip"), J);
            EXPECT_EQ(errors, std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(outcome, RunOutcome::ChangesFailed);
        EXPECT_EQ(readFile(junk), J);
        EXPECT_FALSE(fs::exists(dir / "backup/alpha.zip"));
        EXPECT_EQ(errors, (std::vector<std::string>{
                              "can't read " + junk.string() + " due to Input/output error",
                              "the scan is incomplete (1 places could not be read), nothing is fixed",
                              "1 of the fix's changes failed (see the error lines above); what they would have "
                              "changed stays where it was"}));
    }
}

}  // namespace
}  // namespace kavrin::test
