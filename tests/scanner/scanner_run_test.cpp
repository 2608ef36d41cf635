#include <atomic>
#include <csignal>
#include <cstdlib>
#include <signal.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "foundation/archives/archive_entry_file.h"
#include "foundation/settings/settings.h"
#include "rebuilder/rebuilder.h"
#include "scanner/scanner.h"
#include "support/change_time.h"
#include "support/stop_at_poll.h"
#include "support/temp_dir.h"
#include "viewbuilder/fixture.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using test::StopAtPoll;

class ScannerRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "roms");
        fs::create_directories(dir / "roms2");
        fs::create_directories(dir / "samples");
        fs::create_directories(dir / "backup");
        fs::create_directories(dir / "add");
        // A temporary folder of the test's own: folders that other runs left
        // in the system's are removed with a line of their own.
        fs::create_directories(dir / "tmp");
        settings->setValue("TempFolder", (dir / "tmp").string(), false, "");
        scanner = makeScanner(test::machineListXml);
    }
    void TearDown() override {
        settings->removeTempFolder(ModuleScanner, captured.logger);
        std::error_code ec;
        fs::current_path(previous, ec);
    }

    std::unique_ptr<Scanner> makeScanner(const char* xml) {
        auto s = std::make_unique<Scanner>(test::loadDatFile(xml, captured.logger), settings);
        s->setLogger(captured.logger);
        s->setScanFile(dir / "scans/result.xml");
        return s;
    }

    bool paths(Lines roms = {"roms"}, Lines samples = {}, Lines adds = {}) {
        return scanner->setPaths(roms, samples, "backup", adds, dir.path());
    }

    Lines infos() { return captured.sink->texts(spdlog::level::info); }
    // The info lines with the time a stage took cut off ("…, took "): that
    // time is the machine's, not the run's.
    Lines stages() {
        Lines lines = infos();
        for (auto& line : lines)
            if (const auto took = line.find(", took "); took != std::string::npos) line.resize(took + 7);
        return lines;
    }

    fs::path previous = fs::current_path();
    test::TempDir dir;
    test::CapturedLogger captured;
    std::shared_ptr<Settings> settings = test::defaultSettings();
    std::unique_ptr<Scanner> scanner;
};

const Lines stagesWithoutFix{
    "building split view, hash maps and destination patterns",
    "5 split merged machines selected",
    "no fastscan information available.",
    "scan process start",
    "determine preferred path for machines",
    "test found unneeded",
    "preferring zip (deflate) archives",
    "detecting dupes",
    "scan machines",
    "update missing information",
    "scan process end, took ",
    "saving output and fixdat",
    "5 of 5 machines in selected filtered mode",
};

TEST_F(ScannerRun, StagesRunInOrder) {
    ASSERT_TRUE(paths());
    scanner->run();
    EXPECT_EQ(stages(), stagesWithoutFix);
    EXPECT_EQ(fs::current_path(), previous);

    captured.sink->clear();
    scanner->fix = true;
    scanner->addPathRemove = true;
    ASSERT_TRUE(paths({"roms"}, {}, {"add"}));
    scanner->run();
    // The first run's result is read back: the settings it compares ignore
    // the fix and add-path options.
    EXPECT_EQ(stages(), (Lines{
                           "building split view, hash maps and destination patterns",
                           "5 split merged machines selected",
                           "fastscan information available",
                           "scan process start",
                           "determine preferred path for machines",
                           "test found unneeded",
                           "preferring zip (deflate) archives",
                           "detecting dupes",
                           "scan machines",
                           "analyzing backup and addpaths",
                           "update missing information",
                           "scan process end, took ",
                           "fix process start",
                           "fix process end, took ",
                           // The sets with something to fix are scanned again.
                           "scanning the fixed sets",
                           "determine preferred path for machines",
                           "test found unneeded",
                           "preferring zip (deflate) archives",
                           "detecting dupes",
                           "scan machines",
                           "analyzing backup and addpaths",
                           "update missing information",
                           "saving output and fixdat",
                           "5 of 5 machines in selected filtered mode",
                       }));
}

TEST_F(ScannerRun, AStopSkipsEveryLaterGuardedStep) {
    // Polls: end of preparation, the run's look after it, previous result,
    // then one before each guarded step and more inside the stages' loops.
    const Lines guarded{"determine preferred path for machines", "test found unneeded", "preferring zip (deflate) archives",
                        "detecting dupes", "scan machines", "update missing information", "saving output and fixdat"};
    // The fix run scans the sets it fixed again: more polls.
    for (int stopAt = 1; stopAt <= 120; ++stopAt) {
        captured.sink->clear();
        // Every run starts without an earlier result.
        fs::remove(dir / "scans/result.xml");
        scanner = makeScanner(test::machineListXml);
        scanner->setCancelHandler(std::make_shared<StopAtPoll>(stopAt));
        scanner->fix = true;
        ASSERT_TRUE(paths());
        scanner->run();
        auto lines = infos();
        auto has = [&lines](const std::string& text) {
            return std::find(lines.begin(), lines.end(), text) != lines.end();
        };
        // The steps that ran are a leading part of the guarded ones: once a
        // stop was seen, no later step starts.
        std::size_t ran = 0;
        while (ran < guarded.size() && has(guarded[ran])) ++ran;
        for (std::size_t i = ran; i < guarded.size(); ++i) EXPECT_FALSE(has(guarded[i])) << guarded[i] << " " << stopAt;
        if (stopAt <= 3) {
            EXPECT_EQ(ran, 0u) << stopAt;
        }
        if (stopAt == 120) {
            EXPECT_EQ(ran, guarded.size());
        }
        // A frame of the run is logged only when the stop did not come
        // before it: a run stopped while its views were built logs no scan
        // and no fix, and a stopped fix says where it stopped, not its end.
        auto startsWith = [&lines](const std::string& text) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(text); });
        };
        EXPECT_EQ(has("scan process start"), stopAt > 2) << stopAt;
        EXPECT_EQ(has("scan process start"), startsWith("scan process end, took ")) << stopAt;
        if (!has("scan process start")) {
            EXPECT_FALSE(has("fix process start")) << stopAt;
        }
        if (startsWith("fix process end, took ")) {
            EXPECT_TRUE(has("fix process start")) << stopAt;
        }
        if (stopAt == 120) {
            EXPECT_TRUE(has("fix process start") && startsWith("fix process end, took "));
        }
        // The previous result is only read when no stop came before.
        EXPECT_EQ(has("no fastscan information available."), stopAt > 3) << stopAt;
        EXPECT_EQ(fs::current_path(), previous);
    }
}

// Counts the steps of one stage, and those that came once the stop was
// reported (a stop-at-poll handler: its polls reached its mark).
class StepsAfterStop final : public ProgressBar {
public:
    StepsAfterStop(std::string text, const StopAtPoll& stop) : text_(std::move(text)), stop_(stop) {}
    void step(const std::string& text) override {
        if (text != text_) return;
        ++steps;
        if (stop_.polls.load() >= stop_.stopAt) ++afterStop;
    }
    void setText(const std::string&) override {}
    void init(std::uint64_t) override {}
    void setMarquee(bool, const std::string&) override {}
    std::atomic<int> steps{0};
    std::atomic<int> afterStop{0};

private:
    std::string text_;
    const StopAtPoll& stop_;
};

// The files of no use are all queued at once: a stop while they are looked
// at is taken once the tasks under way end (one per thread), not after the
// whole list (tens of thousands of files took seconds), whatever poll it
// comes at.
TEST_F(ScannerRun, AStopWhileFilesOfNoUseAreLookedAtIsTakenOnceTheTasksUnderWayEnd) {
    const std::string stage = "determine unneeded/wrong named machines/chds";
    constexpr int files = 200;
    constexpr int threads = 2;
    for (int i = 0; i < files; ++i)
        test::writeFile(dir / "roms" / ("junk" + std::to_string(i) + ".txt"), "no set wants " + std::to_string(i));
    auto scan = [&](int stopAt, StepsAfterStop*& bar) {
        scanner = makeScanner(test::machineListXml);
        auto stop = std::make_shared<StopAtPoll>(stopAt);
        auto steps = std::make_shared<StepsAfterStop>(stage, *stop);
        bar = steps.get();
        scanner->setCancelHandler(stop);
        scanner->setProgressBar(steps);
        scanner->threads = std::to_string(threads);
        scanner->newScan = true;
        EXPECT_TRUE(paths());
        scanner->run();
        return stop;
    };
    // The polls a run makes before the stage, and in all.
    StepsAfterStop* bar = nullptr;
    const auto whole = scan(1 << 30, bar);
    ASSERT_EQ(bar->steps.load(), files);
    const int total = whole->polls.load();
    int stoppedAmongThem = 0;
    for (int stopAt = 1; stopAt <= total; stopAt += 7) {
        SCOPED_TRACE(stopAt);
        const auto stop = scan(stopAt, bar);
        EXPECT_LE(bar->afterStop.load(), threads) << bar->steps.load() << " of " << files;
        if (bar->steps.load() > 0 && bar->steps.load() < files) ++stoppedAmongThem;
    }
    // Some stops came while the files were looked at.
    EXPECT_GT(stoppedAmongThem, 2);
}

TEST_F(ScannerRun, TheViewBuilderIsRebuiltOnlyWhenItsInputsChange) {
    ASSERT_TRUE(paths());
    scanner->setFilter("(parent|other)");
    scanner->run();
    auto* first = scanner->viewBuilder.get();
    auto view = scanner->viewBuilder->views.at("parent");
    EXPECT_TRUE(captured.sink->contains(spdlog::level::info, "4 of 5 split merged machines selected"));

    auto rebuilt = [&] {
        captured.sink->clear();
        scanner->run();
        EXPECT_EQ(scanner->viewBuilder.get(), first);  // rebuilt in place
        EXPECT_TRUE(captured.sink->contains(spdlog::level::info, "building " + scanner->getMergeModeName() +
                                                                     " view, hash maps and destination patterns"));
        auto now = scanner->viewBuilder->views.at("parent");
        bool changed = now != view;
        view = now;
        return changed;
    };
    EXPECT_FALSE(rebuilt());
    EXPECT_TRUE(captured.sink->contains(spdlog::level::info, "4 of 5 split merged machines selected"));
    scanner->setFilter("(other|parent)");  // other text, same names
    EXPECT_FALSE(rebuilt());
    scanner->setFilter("parent");
    EXPECT_TRUE(rebuilt());
    EXPECT_TRUE(captured.sink->contains(spdlog::level::info, "3 of 5 split merged machines selected"));
    scanner->setPattern("#YEAR#");
    EXPECT_TRUE(rebuilt());
    EXPECT_EQ(scanner->viewBuilder->destinationPattern, "#YEAR#");
    scanner->setMergeMode("nonmerged");
    EXPECT_TRUE(rebuilt());
    EXPECT_EQ(scanner->viewBuilder->mergeMode, 3);
    ASSERT_TRUE(paths({"roms", "roms2"}));
    EXPECT_TRUE(rebuilt());
    ASSERT_TRUE(paths({"roms", "roms2"}, {"samples"}));
    EXPECT_TRUE(rebuilt());
    EXPECT_FALSE(rebuilt());
}

TEST_F(ScannerRun, AFilterThatSelectsNothingScansNothing) {
    ASSERT_TRUE(paths());
    scanner->setFilter("no such machine");
    scanner->run();
    EXPECT_TRUE(scanner->viewBuilder->views.empty());
    EXPECT_TRUE(captured.sink->contains(spdlog::level::err,
                                        "filter no such machine selects no set; nothing was changed"));
    EXPECT_FALSE(captured.sink->contains(spdlog::level::info, "scan process start"));
}

// As the GUI runs them: a scan with --fix and a rebuild with delete on a
// datfile in which no machine is found change nothing and say why.
// Logs an error line at a run's first poll, as a site that forgot to count
// its failure would: the line reaches the operation's logger uncounted.
class ErrorLineAtFirstPoll final : public CancelHandler {
public:
    explicit ErrorLineAtFirstPoll(Logger logger) : logger_(std::move(logger)) {}
    void cancel() override {}
    void reset() override {}
    bool isCancelled() const override {
        if (!told_.exchange(true)) logger_->error("a failure no count took");
        return false;
    }

private:
    Logger logger_;
    mutable std::atomic<bool> told_{false};
};

// An error line that no count took ends the run as one with failures (exit
// code 7) all the same, counted at the run's end: a scan, a fix and a
// rebuild, each of which ran through without it.
TEST_F(ScannerRun, AnErrorLineNoCountTookEndsTheRunWithFailures) {
    test::writeFile(dir / "add/stray.bin", "no set wants this");
    for (const bool line : {false, true}) {
        SCOPED_TRACE(line ? "with an error line" : "without");
        const RunOutcome expected = line ? RunOutcome::ChangesFailed : RunOutcome::Ran;
        for (const bool fix : {false, true}) {
            SCOPED_TRACE(fix ? "fix" : "scan");
            fs::remove(dir / "scans/result.xml");
            scanner = makeScanner(test::machineListXml);
            scanner->setFixdatFile(dir / "fixdats/result.xml");
            if (line) scanner->setCancelHandler(std::make_shared<ErrorLineAtFirstPoll>(scanner->logger));
            scanner->fix = fix;
            ASSERT_TRUE(paths());
            EXPECT_EQ(scanner->run(), expected);
        }
        SCOPED_TRACE("rebuild");
        Rebuilder rebuilder(scanner->datFile, settings);
        rebuilder.setLogger(captured.logger);
        if (line) rebuilder.setCancelHandler(std::make_shared<ErrorLineAtFirstPoll>(rebuilder.logger));
        ASSERT_TRUE(rebuilder.setPaths({"add"}, "roms2", "backup", dir.path()));
        EXPECT_EQ(rebuilder.rebuild(), expected);
    }
}

TEST_F(ScannerRun, ADatfileWithoutMachinesIsRefusedBeforeAnyChange) {
    test::writeFile(dir / "roms/stray.bin", "no set wants this");
    test::writeFile(dir / "add/a.bin", "a source");
    for (const char* xml : {"<mame></mame>", "<html><body><p>machine list</p></body></html>"}) {
        SCOPED_TRACE(xml);
        scanner = makeScanner(xml);
        scanner->fix = true;
        ASSERT_TRUE(paths({"roms"}, {}, {"add"}));
        EXPECT_EQ(scanner->run(), RunOutcome::DatfileRefused);
        EXPECT_EQ(captured.sink->texts(spdlog::level::err),
                  Lines{"the datfile holds no machines; nothing was changed"});
        EXPECT_FALSE(captured.sink->contains(spdlog::level::info, "scan process start"));

        Rebuilder rebuilder(scanner->datFile, settings);
        rebuilder.setLogger(captured.logger);
        rebuilder.deleteSources = true;
        ASSERT_TRUE(rebuilder.setPaths({"add"}, "roms2", "backup", dir.path()));
        EXPECT_EQ(rebuilder.rebuild(), RunOutcome::DatfileRefused);
        EXPECT_EQ(captured.sink->texts(spdlog::level::err).size(), 2u);
        EXPECT_FALSE(captured.sink->contains(spdlog::level::info, "rebuild start"));

        EXPECT_TRUE(fs::exists(dir / "roms/stray.bin"));
        EXPECT_TRUE(fs::exists(dir / "add/a.bin"));
        EXPECT_TRUE(fs::is_empty(dir / "backup"));
        EXPECT_TRUE(fs::is_empty(dir / "roms2"));
        EXPECT_FALSE(fs::exists(dir / "scans/result.xml"));
        captured.sink->clear();
    }
}

TEST_F(ScannerRun, FullModeProbesForArchives) {
    scanner->setMergeMode("full");
    test::writeFile(dir / "roms/parent/p1.bin", "x");
    ASSERT_TRUE(paths());
    scanner->run();
    EXPECT_TRUE(captured.sink->contains(spdlog::level::info, "4 fully merged machines selected"));
    EXPECT_EQ(scanner->containerTypeCounts,
              (std::unordered_map<int, std::uint64_t>{{6, 1}, {3, 0}, {4, 0}, {5, 0}}));
}

// Without its mask a fix would move the very files the mask was to keep: the
// run ends before its scan, as one whose filter selects nothing does.
TEST_F(ScannerRun, ABadUnneededMaskEndsTheRunBeforeAnyChange) {
    ASSERT_TRUE(paths());
    scanner->fix = true;
    scanner->setUnneededMask("*.txt");
    EXPECT_EQ(scanner->run(), RunOutcome::NothingSelected);
    EXPECT_TRUE(captured.sink->contains(spdlog::level::err,
                                        "illegal regex *.txt for the unneeded mask; nothing was changed"));
    EXPECT_FALSE(captured.sink->contains(spdlog::level::info, "scan process start"));
    EXPECT_FALSE(fs::exists(dir / "scans/result.xml"));
}

TEST_F(ScannerRun, PatternsAreRewritten) {
    scanner->setPattern("#YEAR#/#MANUFACTURER#/");
    EXPECT_EQ(scanner->pattern, "#YEAR#/#MANUFACTURER#");
    scanner->setPattern("a\\b:c??d//");
    EXPECT_EQ(scanner->pattern, "a/b-c-d");
    scanner->setPattern("/");
    EXPECT_EQ(scanner->pattern, "");
    // As long as a user may type: no recursion per character.
    scanner->setPattern(std::string(40'000, 'p') + "*?" + std::string(40'000, ':'));
    EXPECT_EQ(scanner->pattern, std::string(40'000, 'p') + "-");
    auto lists = makeScanner(test::softwareListsXml);
    lists->setPattern("");
    EXPECT_EQ(lists->pattern, "#SOFTLIST#");
    lists->setPattern("#FIRSTCHAR#");
    EXPECT_EQ(lists->pattern, "#SOFTLIST#/#FIRSTCHAR#");
}

TEST_F(ScannerRun, CleanupTwiceIsCleanupOnce) {
    scanner->machineResults["parent"].wholeSetMissing = true;
    scanner->foundCrcs.insert(1);
    scanner->cleanup();
    scanner->cleanup();
    EXPECT_TRUE(scanner->machineResults.empty());
    EXPECT_TRUE(scanner->foundCrcs.empty());
    EXPECT_EQ(fs::current_path(), previous);
}

// A previous result as the result writer leaves it.
std::string resultXml(const fs::path& datfile, const std::string& sha1, const std::string& mode,
                      const Lines& romPaths, const std::string& machines) {
    std::string xml = "<?xml version=\"1.0\"?>\n<!-- names escaped by kavrin -->\n<kavrin>\n<settings><datfile sha1=\"" +
                      sha1 + "\">" +
                      datfile.string() + "</datfile><mode>" + mode +
                      "</mode><pattern/><filter/><sha1Mode>false</sha1Mode><rompaths>";
    for (auto& p : romPaths) xml += "<path>" + p + "</path>";
    xml += "</rompaths><samplepaths/></settings>\n" + machines + "</kavrin>\n";
    return xml;
}

TEST_F(ScannerRun, ThePreviousResultIsReusedOnlyWithTheSameSettings) {
    auto datfile = dir / "list.xml";
    test::writeFile(datfile, test::machineListXml);
    scanner->setDatfile(datfile);
    scanner->setDatfileHash(datfile);
    ASSERT_EQ(scanner->getDatfileSha1().size(), 40u);
    ASSERT_TRUE(paths({"roms2", "roms"}));
    auto roms = (dir / "roms").string();
    auto roms2 = (dir / "roms2").string();
    const std::string machines = "<mame><machine name=\"clone\"/><machine name=\"parent\"/></mame>\n";

    struct ReuseCase {
        const char* title;
        std::string xml;
        bool available;
    };
    const ReuseCase cases[] = {
        {"same", resultXml(datfile, scanner->getDatfileSha1(), "split", {roms2, roms, roms}, machines), true},
        {"other datfile", resultXml(dir / "other.xml", scanner->getDatfileSha1(), "split", {roms, roms2}, machines), false},
        {"other sha1", resultXml(datfile, std::string(40, '0'), "split", {roms, roms2}, machines), false},
        {"other mode", resultXml(datfile, scanner->getDatfileSha1(), "full", {roms, roms2}, machines), false},
        {"other rom paths", resultXml(datfile, scanner->getDatfileSha1(), "split", {roms}, machines), false},
        {"broken", "<kavrin><settings>", false},
    };
    for (auto& c : cases) {
        test::writeFile(dir / "scans/result.xml", c.xml);
        captured.sink->clear();
        scanner->readFastScanInformation();
        EXPECT_EQ(scanner->fastScanAvailable, c.available) << c.title;
        EXPECT_TRUE(captured.sink->contains(spdlog::level::info, c.available ? "fastscan information available"
                                                                             : "no fastscan information available."))
            << c.title;
        if (c.available) {
            EXPECT_EQ(scanner->fastScanNames, (std::set<std::string>{"clone", "parent"}));
        }
    }

    test::writeFile(dir / "scans/result.xml", cases[0].xml);
    scanner->setFilter("parent");
    scanner->readFastScanInformation();
    EXPECT_FALSE(scanner->fastScanAvailable);
    scanner->setFilter("");
    scanner->newScan = true;
    scanner->readFastScanInformation();
    EXPECT_FALSE(scanner->fastScanAvailable);
    EXPECT_EQ(scanner->fastScanNames.size(), 2u);  // read, but not used
}

// The result file is parsed when the run's file names are chosen; the run
// takes its reusable findings from that parse while the file is unchanged,
// and reads the file again once it changed, also where a rewrite in place
// put its size and time back.
TEST_F(ScannerRun, ThePreviousResultIsParsedOnce) {
    auto datfile = dir / "list.xml";
    test::writeFile(datfile, test::machineListXml);
    ASSERT_TRUE(paths({"roms"}));
    const std::string machines = "<mame><machine name=\"parent\"/></mame>\n";
    auto sha1 = ArchiveEntryFile(datfile, captured.logger).getSha1();
    const auto xml = resultXml(datfile, sha1, "split", {(dir / "roms").string()}, machines);
    const auto result = dir / "scans/list.xml";
    // Same device, inode and size, other bytes.
    auto overwriteInPlace = [&](bool keepTime) {
        const auto time = fs::last_write_time(result);
        {
            std::fstream out(result, std::ios::in | std::ios::out | std::ios::binary);
            out << std::string(xml.size(), '#');
        }
        if (keepTime) fs::last_write_time(result, time);
    };

    enum class Change { None, KeepingTime, Plain };
    for (const Change change : {Change::None, Change::KeepingTime, Change::Plain}) {
        SCOPED_TRACE(static_cast<int>(change));
        test::writeFile(result, xml);
        std::string failure;
        ASSERT_TRUE(scanner->setResultPaths(dir.path(), datfile, failure)) << failure;
        ASSERT_EQ(scanner->getScanFile(), result);
        if (change != Change::None) {
            test::passChangeTimeOf(result);
            overwriteInPlace(change == Change::KeepingTime);
        }
        scanner->readFastScanInformation();
        EXPECT_EQ(scanner->fastScanAvailable, change == Change::None);
        if (change == Change::None) {
            EXPECT_EQ(scanner->fastScanNames, (std::set<std::string>{"parent"}));
            // Taken once: a later read goes to the file.
            overwriteInPlace(false);
        }
        scanner->readFastScanInformation();
        EXPECT_FALSE(scanner->fastScanAvailable);
    }
}

TEST_F(ScannerRun, SoftwareListResultsNameListAndSet) {
    scanner = makeScanner(test::softwareListsXml);
    ASSERT_TRUE(paths());
    const std::string machines =
        "<softwarelists><softwarelist name=\"alist\"><machine name=\"astro\"/><machine name=\"a/b: c\"/>"
        "</softwarelist><softwarelist name=\"zlist\"><machine name=\"astro\"/></softwarelist></softwarelists>\n";
    test::writeFile(dir / "scans/result.xml", resultXml("", "", "split", {(dir / "roms").string()}, machines));
    scanner->readFastScanInformation();
    EXPECT_TRUE(scanner->fastScanAvailable);
    // Names are taken as written, not sanitised, so that every listed set is found.
    EXPECT_EQ(scanner->fastScanNames, (std::set<std::string>{"alist#astro", "alist#a/b: c", "zlist#astro"}));
}

TEST_F(ScannerRun, AStopSignalCleansUpAndEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process runs this test again: it finds the parent's folder
    // in the environment and keeps its temporary folder there.
    if (!std::getenv("KAVRIN_STOP_TEST_DIR")) setenv("KAVRIN_STOP_TEST_DIR", dir.path().c_str(), 1);
    fs::path shared = std::getenv("KAVRIN_STOP_TEST_DIR");
    fs::create_directories(shared / "temp");
    settings->setValue("TempFolder", (shared / "temp").string(), false, "");
    EXPECT_EXIT(
        {
            auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
            scanner->setLogger(makeLogger("stop", {sink}));
            if (!paths()) std::_Exit(3);
            scanner->prepare();
            test::writeFile(settings->getTempFolder(ModuleScanner, captured.logger) / "extracted.bin", "x");
            kill(getpid(), SIGINT);
            for (;;) pause();
        },
        ::testing::KilledBySignal(SIGINT), "scanning stopped, cleaning up...");
    // What the run wrote is gone, and its folder with it.
    EXPECT_TRUE(fs::is_empty(shared / "temp")) << fs::directory_iterator(shared / "temp")->path();
    const auto next = settings->getTempFolder(ModuleScanner, captured.logger);
    EXPECT_EQ(std::distance(fs::directory_iterator(shared / "temp"), fs::directory_iterator()), 1);
    unsetenv("KAVRIN_STOP_TEST_DIR");
}

TEST_F(ScannerRun, ADestroyedScannerIsNotReachedBySignals) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!paths()) std::_Exit(3);
            scanner->prepare();
            auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
            scanner->setLogger(makeLogger("stop", {sink}));
            scanner.reset();
            kill(getpid(), SIGTERM);
            for (;;) pause();
        },
        ::testing::KilledBySignal(SIGTERM), "^$");
}

// The trace line that names the set being worked on, and nothing below trace level.
TEST_F(ScannerRun, ProgressLinesNameTheSet) {
    struct Case {
        const char* xml;
        const char* fullName;
        const char* expected;
    };
    const Case cases[] = {
        {test::machineListXml, "parent", "fixing Parent Game [parent]"},
        {test::softwareListsXml, "zlist#astro", "fixing [zlist] Astro[astro]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fullName);
        scanner = makeScanner(c.xml);
        ASSERT_TRUE(paths());
        scanner->prepare();
        auto view = scanner->viewBuilder->views.at(c.fullName);
        captured.sink->clear();
        scanner->logProgress(view, "fixing");
        EXPECT_EQ(captured.sink->texts(spdlog::level::trace), Lines{c.expected});
        captured.logger->set_level(spdlog::level::info);
        scanner->logProgress(view, "fixing");
        captured.logger->set_level(spdlog::level::trace);
        EXPECT_EQ(captured.sink->texts(spdlog::level::trace).size(), 1u);
        scanner->cleanup();
    }
}

}  // namespace
}  // namespace kavrin
