#pragma once
// Fixes run over small collections made by the tests: the finding stages,
// then the fix actions, with a content inventory of the rom, add and backup
// paths taken before and checked after, so that no test can pass while a
// file was lost.
#include <functional>
#include <map>

#include "findings/findings_support.h"
#include "support/content_inventory.h"
#include "support/fix_errors.h"

namespace kavrin::test {

// Relative place ("set.zip/member" or "set/file") to the SHA-1 of its content.
using Tree = std::map<std::string, std::string>;

inline std::string machineXml(const std::string& name, const std::string& items) {
    return "<machine name=\"" + name + "\"><description>" + name + "</description>" + items + "</machine>";
}

class FixTest : public FindingsTest {
protected:
    void TearDown() override {
        for (const auto& folder : frozen) {
            run("chattr -i '" + folder.string() + "' 2>/dev/null");
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
        }
        FindingsTest::TearDown();
    }

    std::vector<fs::path> roots() const { return {dir / "roms", dir / "add", dir / "backup", dir / "samples"}; }

    // The scan in fix mode and its fix actions (`afterScan` changes the
    // collection in between); every content that was in the rom, sample,
    // add and backup paths is still in one of them, and each failure the
    // fix logged is a failed change.
    void fix(const std::function<void()>& afterScan = {}) {
        scanner->fix = true;
        scan();
        if (afterScan) afterScan();
        ContentInventory before(roots());
        usedFixSources.clear();
        relocatedFiles.clear();
        const auto logged = log.sink->records().size();
        const auto failed = scanner->failedChanges.count();
        scanner->fixSets(usedFixSources, relocatedFiles);
        const auto records = log.sink->records();
        expectFixActionErrorsCounted({records.begin() + std::min(logged, records.size()), records.end()},
                                     scanner->failedChanges.count() - failed);
        std::error_code ec;
        fs::current_path(previous, ec);
        EXPECT_EQ(before.missingFrom(ContentInventory(roots())), std::vector<std::string>{});
    }

    // A whole run with "--fix": fixes, unneeded files, backup and removal,
    // result; the same inventory and failure checks.
    RunOutcome fixRun() {
        ContentInventory before(roots());
        scanner->fix = true;
        scanner->setScanFile(dir / "scans/result.xml");
        scanner->setFixdatFile(dir / "fixdats/result.xml");
        const auto logged = log.sink->records().size();
        const auto outcome = scanner->run();
        const auto records = log.sink->records();
        expectFixErrorsCounted({records.begin() + std::min(logged, records.size()), records.end()}, outcome);
        std::error_code ec;
        fs::current_path(previous, ec);
        EXPECT_EQ(before.missingFrom(ContentInventory(roots())), std::vector<std::string>{});
        return outcome;
    }

    // A second scan with "-n" over the same paths.
    void rescan() {
        scanner->fix = false;
        scanner->newScan = true;
        scan();
    }

    // The set lacks nothing and has nothing under a wrong name; what it has
    // of no use is named.
    void expectComplete(const std::string& set, const std::set<std::string>& unneeded = {}) {
        SCOPED_TRACE("complete " + set);
        auto& r = record(set);
        EXPECT_TRUE(r.missingRoms.empty() && r.missingDisks.empty() && r.missingSamples.empty());
        EXPECT_TRUE(r.wrongNamedRoms.empty() && r.wrongNamedDisks.empty() && r.wrongNamedSamples.empty());
        EXPECT_TRUE(r.fixableMissingRoms.empty() && r.fixableMissingDisks.empty());
        EXPECT_FALSE(r.wholeSetMissing);
        EXPECT_EQ(scanner->wrongNamedSets.count(set), 0u);
        std::set<std::string> names;
        for (const auto& info : r.unneeded) names.insert(fs::path(info.name).filename().string());
        EXPECT_EQ(names, unneeded);
    }

    // Every file and archive member below a folder of the test.
    Tree tree(const std::string& folder) const { return contentTree(dir / folder); }
    static Tree contents(std::initializer_list<std::pair<std::string, std::string>> items) {
        Tree out;
        for (const auto& [place, content] : items) out[place] = sha1Text(content);
        return out;
    }

    // Makes a folder unwritable, also for root (immutable flag); false when
    // this file system can't.
    bool freeze(const fs::path& folder) {
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
        frozen.push_back(folder);
        if (!canWrite(folder)) return true;
        run("chattr +i '" + folder.string() + "' 2>/dev/null");
        return !canWrite(folder);
    }
    static bool canWrite(const fs::path& folder) {
        std::error_code ec;
        fs::create_directory(folder / "probe", ec);
        if (ec) return false;
        fs::remove(folder / "probe", ec);
        return true;
    }

    UsedFixSources usedFixSources;
    RelocatedFiles relocatedFiles;
    std::vector<fs::path> frozen;
};

}  // namespace kavrin::test
