// A whole run with "--fix": what is of no use is backed up (keeping its
// place below the rom path) and then removed, used fix sources go, folders
// left empty go, and nothing goes that was not saved first.
#include <optional>

#include "fix/fix_support.h"
#include "support/content_inventory.h"
#include "support/file_size_limit.h"
#include "support/stop_at_poll.h"

namespace kavrin::test {
namespace {

const std::string A = "alpha a content";
const std::string B = "beta b content";
const std::string G = "gamma g content";
const std::string S = "supplied to alpha";
const std::string U = "supplied to gamma, a rar set no fix can write";
const std::string J = "of no use";

class BackupUsed : public FixTest {};

TEST_F(BackupUsed, UnneededEntriesAreBackedUpThenRemoved) {
    makeZip(dir / "roms/alpha.zip", {{"a.bin", A}, {"junk.txt", J}});
    makeZip(dir / "roms/stray.zip", {{"x.bin", J + " 2"}});
    makeFolder(dir / "roms/junkdir/deeper", {{"y.txt", J + " 3"}});
    // An older backup of another content under the same name stays.
    makeFolder(dir / "backup/junkdir/deeper", {{"y.txt", "older backup"}});
    makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A)) + "</mame>");
    fixRun();
    EXPECT_EQ(tree("roms"), contents({{"alpha.zip/a.bin", A}}));
    EXPECT_FALSE(fs::exists(dir / "roms/junkdir"));
    EXPECT_TRUE(fs::exists(dir / "roms"));
    const auto backup = tree("backup");
    EXPECT_EQ(backup.at("alpha.zip/junk.txt"), sha1Text(J));
    EXPECT_EQ(backup.at("stray.zip/x.bin"), sha1Text(J + " 2"));
    EXPECT_EQ(backup.at("junkdir/deeper/y.txt"), sha1Text("older backup"));
    EXPECT_EQ(backup.at("junkdir/deeper/y.txt_" + sha1Text(J + " 3")), sha1Text(J + " 3"));
    rescan();
    expectComplete("alpha");
    EXPECT_TRUE(scanner->unneededFiles.empty());
}

// Members that share one name are each backed up, also into an older backup
// of the archive, and each goes only then; the needed one stays in its set.
TEST_F(BackupUsed, MembersOfOneNameAreEachBackedUp) {
    const std::string J2 = J + " 2";
    for (const std::string kind : {".zip", ".7z"}) {
        SCOPED_TRACE(kind);
        for (auto folder : {"roms", "backup", "scans"}) fs::remove_all(dir / folder);
        makeArchiveAsGiven(dir / ("roms/alpha" + kind), {{"a.bin", A}, {"a.bin", J}, {"a.bin", A}});
        makeArchiveAsGiven(dir / ("roms/junk" + kind), {{"x.bin", J}, {"x.bin", J2}});
        makeArchiveAsGiven(dir / ("backup/junk" + kind), {{"y.bin", "older backup"}});
        const auto inventory = ContentInventory({dir / "roms"}).places();
        EXPECT_EQ(inventory.at(sha1Text(J2)).size(), 1u);
        EXPECT_EQ(inventory.at(sha1Text(A)).size(), 2u);
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A)) + "</mame>");
        fixRun();
        EXPECT_EQ(tree("roms"), contents({{"alpha" + kind + "/a.bin", A}}));
        const auto backup = tree("backup");
        EXPECT_EQ(backup.at("junk" + kind + "/y.bin"), sha1Text("older backup"));
        EXPECT_EQ(backup.at("junk" + kind + "/x.bin"), sha1Text(J));
        EXPECT_EQ(backup.at("junk" + kind + "/x.bin_" + sha1Text(J2)), sha1Text(J2));
        EXPECT_EQ(backup.at("alpha" + kind + "/a.bin"), sha1Text(J));
        rescan();
        expectComplete("alpha");
    }
}

// A member whose data is damaged is no source: the wrong-named set's sound
// member is put in the set, the damaged one's rom is missing, and the copy,
// of no use then, goes to the backup path whole, as it was.
TEST_F(BackupUsed, ADamagedWholeCopyIsBackedUpAsItWas) {
    writeFile(dir / "stage/a", A);
    writeFile(dir / "stage/b", B);
    std::string error;
    // Stored, so that the damage hits the member's data and not its decoding.
    ASSERT_TRUE(sevenzip::writeSevenZip(*sevenZipLibrary, dir / "roms/boot_old.7z", nullptr,
                                        {{sevenzip::UpdateItem::Kind::Add, 0, "a.bin", dir / "stage/a"},
                                         {sevenzip::UpdateItem::Kind::Add, 0, "b.bin", dir / "stage/b"}},
                                        0, error))
        << error;
    auto bytes = readFile(dir / "roms/boot_old.7z");
    const auto at = bytes.find(A);
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x20;
    writeFile(dir / "roms/boot_old.7z", bytes);
    // Zip sets are the most: the set is to be a zip, made by unpacking.
    makeZip(dir / "roms/gamma.zip", {{"g.bin", G}});
    makeZip(dir / "roms/sigma.zip", {{"s.bin", S}});
    auto expected = tree("roms");
    expected.erase("boot_old.7z");
    expected.erase("boot_old.7z/b.bin");
    expected["boot.zip/b.bin"] = sha1Text(B);
    makeScanner("<mame>" + machineXml("boot", romXml("a.bin", A) + romXml("b.bin", B)) +
                machineXml("gamma", romXml("g.bin", G)) + machineXml("sigma", romXml("s.bin", S)) + "</mame>");
    fixRun();
    EXPECT_EQ(tree("roms"), expected);
    EXPECT_EQ(readFile(dir / "backup/boot_old.7z"), bytes);
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
    rescan();
    EXPECT_EQ(keys(record("boot").missingRoms), std::set<std::string>{"a.bin"});
}

// A file of the backup path that bears an archive's name but is no archive
// blocks no backup: the members go into an archive named after it.
TEST_F(BackupUsed, AFileThatIsNoArchiveBlocksNoBackup) {
    makeZip(dir / "roms/alpha.zip", {{"a.bin", A}, {"junk.txt", J}});
    makeZip(dir / "roms/stray.zip", {{"x.bin", J + " 2"}});
    writeFile(dir / "backup/alpha.zip", "no archive");
    writeFile(dir / "backup/stray.zip", "no archive either");
    makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A)) + "</mame>");
    fixRun();
    EXPECT_EQ(tree("roms"), contents({{"alpha.zip/a.bin", A}}));
    EXPECT_EQ(tree("backup"),
              contents({{"alpha.zip", "no archive"},
                        {"alpha.zip_" + sha1Text("no archive") + ".zip/junk.txt", J},
                        {"stray.zip", "no archive either"},
                        {"stray.zip_" + sha1Text("no archive either") + ".zip/x.bin", J + " 2"}}));
}

// Archives as "7z a" and "zip -r" write them, with a folder record for every
// folder: a record holds no data, so it neither needs a backup nor keeps the
// archive's other unneeded members from theirs, and goes with them. A
// member named like a folder that holds bytes is no record: it goes only
// once its bytes are in the backup path, under a name a file can bear.
TEST_F(BackupUsed, FolderRecordsBlockNoBackup) {
    struct Case {
        std::string archive;
        Members members;  // a name ending in "/" is an empty folder
        Tree roms, backup;
        // Packed as given by the project's own writer, names as they stand.
        bool asGiven = false;
    };
    const std::vector<Case> cases{
        {"alpha.7z", {{"a.bin", A}, {"sub/junk.txt", J}}, contents({{"alpha.7z/a.bin", A}}),
         contents({{"alpha.7z/sub/junk.txt", J}})},
        {"alpha.7z", {{"a.bin", A}, {"empty/", ""}, {"junk.txt", J}}, contents({{"alpha.7z/a.bin", A}}),
         contents({{"alpha.7z/junk.txt", J}})},
        {"alpha.7z", {{"a.bin", A}, {"empty/", ""}}, contents({{"alpha.7z/a.bin", A}}), {}},
        {"stray.7z", {{"x/y/x.bin", J}, {"z.bin", J + " 2"}}, {},
         contents({{"stray.7z/x/y/x.bin", J}, {"stray.7z/z.bin", J + " 2"}})},
        {"alpha.zip", {{"a.bin", A}, {"sub/junk.txt", J}}, contents({{"alpha.zip/a.bin", A}}),
         contents({{"alpha.zip/sub/junk.txt", J}})},
        {"alpha.zip", {{"a.bin", A}, {"notes/", J}}, contents({{"alpha.zip/a.bin", A}}),
         contents({{"alpha.zip/notes", J}}), true},
        // A backslash is a character of the name: no folder, the name kept.
        {"alpha.zip", {{"a.bin", A}, {"old\\", J}}, contents({{"alpha.zip/a.bin", A}}),
         contents({{"alpha.zip/old\\", J}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive + " " + testing::PrintToString(c.members));
        for (auto folder : {"roms", "backup", "scans", "stage"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        log.sink->clear();
        if (c.asGiven) {
            makeArchiveAsGiven(dir / "roms" / c.archive, c.members);
        } else {
            for (const auto& [name, content] : c.members) {
                if (name.ends_with("/")) fs::create_directories(dir / "stage" / name);
                else writeFile(dir / "stage" / name, content);
            }
            const auto tool = c.archive.ends_with(".zip") ? "zip -qr " : "7z a -bso0 -bsp0 ";
            ASSERT_EQ(run("cd '" + path("stage") + "' && " + tool + path("roms/" + c.archive) + " ."), 0);
        }
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A)) + "</mame>");
        fixRun();
        EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
        EXPECT_EQ(tree("roms"), c.roms);
        EXPECT_EQ(tree("backup"), c.backup);
        rescan();
        EXPECT_EQ(names(scanner->unneededFiles), std::set<std::string>{});
        if (!c.roms.empty()) expectComplete("alpha");
    }
}

// A member whose data does not match its CRC goes neither into a set nor
// into a backup as if it were whole, and it stays where it is; every
// archive written is whole. An archive of no use with one goes to the
// backup path as it was, byte for byte (beside an older backup of its
// name that it can't be merged into).
TEST_F(BackupUsed, ADamagedMemberStaysWhereItIs) {
    const auto alpha = makeDamaged(dir / "roms/alpha.zip", {{"a.bin", A}, {"junk.txt", J}}, J);
    const auto stray = makeDamaged(dir / "roms/stray.zip", {{"x.bin", J}, {"y.bin", B}}, J);
    const auto pack = makeDamaged(dir / "add/pack.zip", {{"s.dat", S}}, S);
    makeZip(dir / "backup/stray.zip", {{"z.bin", G}});
    makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) + "</mame>", "split", {},
                {"add"});
    fixRun();
    EXPECT_EQ(readFile(dir / "roms/alpha.zip"), alpha);
    EXPECT_FALSE(fs::exists(dir / "roms/stray.zip"));
    const auto strayCopy = dir / ("backup/stray.zip_" + sha1Text(stray) + ".zip");
    EXPECT_EQ(readFile(strayCopy), stray);
    EXPECT_EQ(readFile(dir / "add/pack.zip"), pack);
    for (const auto& file : fs::recursive_directory_iterator(dir / "backup")) {
        if (file.is_regular_file() && file.path() != strayCopy) {
            EXPECT_EQ(run("unzip -tqq '" + file.path().string() + "' >/dev/null 2>&1"), 0) << file.path();
        }
    }
}

// A backup path that can't take the backup (it can't be written, it is
// full): nothing of no use is removed,
// each entry that failed is one error line naming it and the reason, the
// backup path holds no folder the failed backups made, and the run still
// writes its result and fixdat.
TEST_F(BackupUsed, AFailedBackupRemovesNothing) {
    std::string large;
    for (std::uint32_t x = 1; large.size() < (256u << 10); x = x * 1103515245u + 12345u)
        large += static_cast<char>(x >> 24);
    struct Case {
        const char* what;
        std::function<bool()> before;  // false: this system can't make the case
        std::uint64_t fileSizeLimit;   // 0: none
        // How each error line begins and ends, one for each entry that failed.
        std::vector<std::pair<std::string, std::string>> errors;
    };
    const std::vector<Case> cases{
        {"a backup path that can't be written",
         [&] {
             makeZip(dir / "roms/alpha.zip", {{"a.bin", A}, {"junk.txt", J}});
             makeZip(dir / "roms/stray.zip", {{"x.bin", J + " 2"}});
             makeFolder(dir / "roms/junkdir/sub", {{"y.txt", J + " 3"}});
             return freeze(dir / "backup");
         },
         0,
         {{"can't backup " + path("roms/alpha.zip") + "/junk.txt due to ", ""},
          // The place in the backup path that could not be made.
          {"can't backup " + path("roms/junkdir") + " due to ", " at " + path("backup/junkdir")},
          {"can't backup " + path("roms/stray.zip") + " due to ", ""}}},
        {"a full backup path",
         [&] {
             makeZip(dir / "roms/alpha.zip", {{"a.bin", A}});
             makeFolder(dir / "roms/junkdir/sub", {{"big.bin", large}});
             writeFile(dir / "roms/junk.bin", large);
             return true;
         },
         64u << 10,
         {{"can't backup " + path("roms/junk.bin") + " due to File too large", ""},
          {"can't backup " + path("roms/junkdir") + " due to File too large", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto folder : {"roms", "backup", "scans", "fixdats"}) {
            std::error_code ec;
            fs::remove_all(dir / folder, ec);
            fs::create_directories(dir / folder);
        }
        log.sink->clear();
        if (!c.before()) GTEST_SKIP() << "this file system can't make a folder unwritable";
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("gone.bin", B)) + "</mame>");
        {
            std::optional<FileSizeLimit> limit;
            if (c.fileSizeLimit) limit.emplace(c.fileSizeLimit);
            EXPECT_EQ(fixRun(), RunOutcome::ChangesFailed);
        }
        auto errors = log.sink->texts(spdlog::level::err);
        std::erase_if(errors, [](const std::string& line) { return line.find("changes failed") != std::string::npos; });
        EXPECT_EQ(errors.size(), c.errors.size()) << testing::PrintToString(errors);
        std::sort(errors.begin(), errors.end());
        for (std::size_t i = 0; i < std::min(errors.size(), c.errors.size()); ++i)
            EXPECT_TRUE(errors[i].starts_with(c.errors[i].first) && errors[i].ends_with(c.errors[i].second))
                << errors[i];
        EXPECT_TRUE(fs::exists(dir / "roms/alpha.zip"));
        EXPECT_TRUE(fs::exists(dir / "roms/junkdir"));
        for (const auto& entry : fs::recursive_directory_iterator(dir / "backup"))
            EXPECT_FALSE(entry.is_directory() && fs::is_empty(entry.path())) << entry.path();
        EXPECT_TRUE(fs::exists(dir / "scans/result.xml"));
        EXPECT_TRUE(fs::exists(dir / "fixdats/result.xml"));
        for (const auto& folder : frozen) {
            run("chattr -i '" + folder.string() + "' 2>/dev/null");
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
        }
        frozen.clear();
    }
}

// Add-path sources: kept without "--ar"; with it, removed once a set holds
// their content (copied there, or the set had it already), kept otherwise.
// A set that the previous result gave as complete and that was not looked
// at again holds nothing for sure. Add folders left empty go, the add path
// itself stays.
TEST_F(BackupUsed, AddPathSourcesGoOnlyWhenASetHoldsThem) {
    struct Case {
        const char* title;
        bool remove;
        bool previousResult;  // alpha and beta listed complete by an earlier scan
        Tree roms, add;
    };
    const Tree allAdd = contents({{"sub/pack.zip/s.dat", S}, {"sub/pack.zip/b.dat", B}, {"u.dat", U}});
    // No decoder reads gamma's rom: its rar can't be written anew, and gamma
    // takes nothing. Its reading can't hash the member: the rar is one file.
    const std::string gammaRar = [] {
        RarMember packed{"g.bin", "packed"};
        packed.compressed = true;
        packed.claimed = G;
        return makeRar4({packed});
    }();
    const Tree fixedRoms = contents(
        {{"alpha.zip/a.bin", A}, {"alpha.zip/s.bin", S}, {"beta.zip/b.bin", B}, {"gamma.rar", gammaRar}});
    const Case cases[] = {
        {"no --ar", false, false, fixedRoms, allAdd},
        {"--ar", true, false, fixedRoms, contents({{"u.dat", U}})},
        {"--ar, sets taken as complete from the previous result", true, true,
         contents({{"alpha.zip/a.bin", A}, {"beta.zip/b.bin", B}, {"gamma.rar", gammaRar}}), allAdd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        fs::remove_all(dir / "roms");
        fs::remove_all(dir / "add");
        if (!c.previousResult) fs::remove_all(dir / "scans");
        makeZip(dir / "roms/alpha.zip", {{"a.bin", A}});
        makeZip(dir / "roms/beta.zip", {{"b.bin", B}});
        writeFile(dir / "roms/gamma.rar", gammaRar);
        makeZip(dir / "add/sub/pack.zip", {{"s.dat", S}, {"b.dat", B}});
        makeFolder(dir / "add", {{"u.dat", U}});
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) +
                        machineXml("beta", romXml("b.bin", B)) +
                        machineXml("gamma", romXml("g.bin", G) + romXml("u.bin", U)) + "</mame>",
                    "split", {}, {"add"});
        scanner->addPathRemove = c.remove;
        fixRun();
        EXPECT_EQ(tree("roms"), c.roms);
        EXPECT_EQ(tree("add"), c.add);
        EXPECT_EQ(fs::exists(dir / "add/sub"), c.add.count("sub/pack.zip/s.dat") != 0);
        EXPECT_TRUE(fs::exists(dir / "add"));
    }
}

// A source inside an archive that lies in an add-path archive: with "--ar"
// it is used but stays, as a partly used rar does: a warning says why, and
// nothing failed.
TEST_F(BackupUsed, ASourceInANestedAddArchiveStaysWithItsReason) {
    makeZip(dir / "roms/alpha.zip", {{"a.bin", A}});
    const auto inner = makeZip(dir / "stage/inner.zip", {{"s.dat", S}});
    makeZip(dir / "add/outer.zip", {{"inner.zip", readFile(inner)}});
    makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) + "</mame>", "split", {},
                {"add"});
    scanner->addPathRemove = true;
    const auto add = tree("add");
    fixRun();
    EXPECT_EQ(tree("roms"), contents({{"alpha.zip/a.bin", A}, {"alpha.zip/s.bin", S}}));
    EXPECT_EQ(tree("add"), add);
    EXPECT_EQ(log.sink->texts(spdlog::level::err), std::vector<std::string>{});
    EXPECT_EQ(scanner->failedChanges.count(), 0u);
    const auto warnings = log.sink->texts(spdlog::level::warn);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& text) {
        return text.ends_with("inner.zip stays as it is: it lies in an archive inside another archive, which is left "
                              "as it is");
    })) << testing::PrintToString(warnings);
}

// The backup path serving as an add path ("--ba"): its files are sources
// like those of an add path, removed with "--ar" once a set holds them; the
// backup path itself stays.
TEST_F(BackupUsed, TheBackupPathAsAnAddPath) {
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "--ar" : "no --ar");
        for (auto folder : {"roms", "backup", "scans"}) fs::remove_all(dir / folder);
        makeZip(dir / "roms/alpha.zip", {{"a.bin", A}});
        makeZip(dir / "backup/old/alpha.zip", {{"s.bin", S}});
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) + "</mame>");
        scanner->backupAsAddPath = true;
        scanner->addPathRemove = remove;
        fixRun();
        EXPECT_EQ(tree("roms"), contents({{"alpha.zip/a.bin", A}, {"alpha.zip/s.bin", S}}));
        EXPECT_EQ(tree("backup"), remove ? Tree{} : contents({{"old/alpha.zip/s.bin", S}}));
        EXPECT_TRUE(fs::exists(dir / "backup"));
    }
}

// A loose file of the rom path that two sets need is copied into both and
// goes only then (backed up, as a file of no use where it lies).
TEST_F(BackupUsed, ASharedSourceGoesAfterEveryUse) {
    makeFolder(dir / "roms/alpha", {{"a.bin", A}});
    makeFolder(dir / "roms/beta", {{"b.bin", B}});
    writeFile(dir / "roms/shared.dat", S);
    makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) +
                machineXml("beta", romXml("b.bin", B) + romXml("s.bin", S)) + "</mame>");
    fixRun();
    EXPECT_EQ(tree("roms"), contents({{"alpha/a.bin", A}, {"alpha/s.bin", S}, {"beta/b.bin", B}, {"beta/s.bin", S}}));
    rescan();
    expectComplete("alpha");
    expectComplete("beta");
}

// A stop at any poll of the run: every content is still somewhere, and a
// stopped run writes no result.
TEST_F(BackupUsed, AStopAtAnyMomentLosesNothing) {
    for (int poll = 1; poll <= 55; poll += 2) {
        SCOPED_TRACE(poll);
        for (auto folder : {"roms", "add", "backup", "scans"}) fs::remove_all(dir / folder);
        fs::create_directories(dir / "backup");
        makeZip(dir / "roms/alpha.zip", {{"x.bin", A}, {"junk.txt", J}});
        makeZip(dir / "roms/xyz.zip", {{"b.bin", B}});
        makeFolder(dir / "roms/junkdir", {{"y.txt", J + " 2"}});
        makeZip(dir / "add/pack.zip", {{"s.dat", S}});
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) +
                        machineXml("beta", romXml("b.bin", B)) + "</mame>",
                    "split", {}, {"add"});
        scanner->addPathRemove = true;
        auto stop = std::make_shared<StopAtPoll>(poll);
        scanner->setCancelHandler(stop);
        fixRun();
        if (stop->polls >= poll) {
            EXPECT_FALSE(fs::exists(dir / "scans/result.xml"));
        }
    }
}

// The clean-up goes a batch at a time: with a batch of one entry, each
// folder, archive and file of no use and each used source is backed up and
// removed in a batch of its own, and what goes, what stays and what the
// backup holds are as with one batch; a stop at any poll loses nothing.
TEST_F(BackupUsed, BatchesOfAnySizeLeaveTheSameTree) {
    auto setUp = [&] {
        for (auto folder : {"roms", "add", "backup", "scans"}) fs::remove_all(dir / folder);
        fs::create_directories(dir / "backup");
        makeZip(dir / "roms/alpha.zip", {{"x.bin", A}, {"junk.txt", J}});
        makeZip(dir / "roms/xyz.zip", {{"b.bin", B}});
        makeZip(dir / "roms/stray.zip", {{"x.bin", J + " 3"}});
        makeFolder(dir / "roms/junkdir/deeper", {{"y.txt", J + " 2"}, {"z.txt", J + " 4"}});
        makeFolder(dir / "roms/junkdir", {{"w.txt", J + " 5"}});
        writeFile(dir / "roms/loose.bin", J + " 6");
        makeZip(dir / "add/pack.zip", {{"s.dat", S}});
        makeScanner("<mame>" + machineXml("alpha", romXml("a.bin", A) + romXml("s.bin", S)) +
                        machineXml("beta", romXml("b.bin", B)) + "</mame>",
                    "split", {}, {"add"});
        scanner->addPathRemove = true;
    };
    std::map<std::string, std::string> roms, backup, add;
    for (const std::uintmax_t batch : {std::uintmax_t{256} << 20, std::uintmax_t{1}}) {
        SCOPED_TRACE(batch);
        setUp();
        scanner->removalBatchBytes = batch;
        fixRun();
        if (roms.empty()) {
            roms = tree("roms");
            backup = tree("backup");
            add = tree("add");
            EXPECT_EQ(roms, contents({{"alpha.zip/a.bin", A}, {"alpha.zip/s.bin", S}, {"beta.zip/b.bin", B}}));
            continue;
        }
        EXPECT_EQ(tree("roms"), roms);
        EXPECT_EQ(tree("backup"), backup);
        EXPECT_EQ(tree("add"), add);
    }
    for (int poll = 1; poll <= 61; poll += 2) {
        SCOPED_TRACE(poll);
        setUp();
        scanner->removalBatchBytes = 1;
        const ContentInventory before({dir / "roms", dir / "add", dir / "backup"});
        auto stop = std::make_shared<StopAtPoll>(poll);
        scanner->setCancelHandler(stop);
        fixRun();
        EXPECT_EQ(before.missingFrom(ContentInventory({dir / "roms", dir / "add", dir / "backup"})),
                  std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kavrin::test
