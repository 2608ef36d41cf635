// Dir2Dat's defaults and path checks, and the runs that must not write: a
// stopped run and a run whose output can't be written.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>

#include "dir2dat/dir2dat_support.h"

namespace kavrin::test {
namespace {

class Dir2DatChecks : public Dir2DatTest {
protected:
    // Messages carry canonical paths, which can differ from dir.path() when a link lies on the
    // way. The temp folder alone is made canonical, so relative may name something that does not
    // exist.
    std::string at(const std::string& relative) const { return (fs::canonical(dir.path()) / relative).string(); }
};

TEST_F(Dir2DatChecks, FreshObjectDefaults) {
    Dir2Dat d(std::make_shared<Settings>());
    EXPECT_EQ(d.threads, "auto");
    EXPECT_EQ(d.containerTypes, (std::set<int>{2, 3, 4, 5}));
    // Comparing the whole set of names catches a flag that is wrongly on as well as one that is
    // wrongly off.
    std::set<std::string> on;
    for (const auto& [name, member] : dir2DatFlags())
        if (d.*member) on.insert(name);
    EXPECT_EQ(on, (std::set<std::string>{"r", "lo", "as", "ay", "am", "af", "sf", "ah"}));
    EXPECT_FALSE(d.cancelHandler->isCancelled());
}

TEST_F(Dir2DatChecks, PathChecksStopAtTheFirstProblem) {
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "outdir");
    writeFile(dir / "file.bin", "f");
    writeFile(dir / "match.xml", "<datafile/>");
    struct Case {
        std::string input;
        std::string output;
        std::string match;
        std::string message;  // empty: the check passes
    };
    // Rows with two faults show the order of the checks. In ./sub/../match.xml the folder sub does
    // not exist, yet the path must still come out as match.xml.
    const std::vector<Case> cases{
        // The output is looked at first.
        {"", "", "", "dir2dat destination is missing"},
        {"nothing", "", "", "dir2dat destination is missing"},
        {"nothing", "out.xml", "", "dir2dat source " + at("") + "nothing does not exist"},
        {"file.bin", "out.xml", "", "dir2dat source " + at("file.bin") + " is not a folder"},
        {"in", "outdir", "", "dir2dat destination " + at("outdir") + " is a folder"},
        {"in", "nofolder/out.xml", "", "dir2dat destination folder " + at("") + "nofolder does not exist"},
        {"in", "file.bin/out.xml", "", "dir2dat destination folder " + at("file.bin") + " is not a folder"},
        {"in", "match.xml", "match.xml", "dir2dat destination " + at("match.xml") + " is the match datfile"},
        {"in", "./sub/../match.xml", "match.xml", "dir2dat destination " + at("match.xml") + " is the match datfile"},
        // An existing output file is replaced; a match datfile that names nothing shows up in the run.
        {"in", "file.bin", "", ""},
        {"in/", "outdir/out.xml", "missing.xml", ""},
    };
    for (const auto& c : cases) {
        log.sink->clear();
        Dir2Dat d(std::make_shared<Settings>());
        d.setLogger(log.logger);
        // Has to come before setPaths, which compares the output with the match datfile.
        if (!c.match.empty()) d.setMatchDatFile(c.match);
        // Relative paths are taken against the start folder, not the current one.
        fs::current_path("/");
        EXPECT_EQ(d.setPaths(c.input, c.output, dir.path()), c.message.empty()) << c.input << " " << c.output;
        // The whole list is compared, not searched, which proves that the check stops after one
        // message.
        const auto errors = log.sink->texts(spdlog::level::err);
        if (c.message.empty())
            EXPECT_TRUE(errors.empty()) << c.input << " " << c.output;
        else
            EXPECT_EQ(errors, std::vector<std::string>{c.message});
    }
    std::error_code ec;
    // The loop moved the process to /, so the folder held in previous is put back; with ec a
    // failure does not throw.
    fs::current_path(previous, ec);

    // A link to the match datfile is the match datfile.
    fs::create_symlink(dir / "match.xml", dir / "link.xml");
    log.sink->clear();
    Dir2Dat d(std::make_shared<Settings>());
    d.setLogger(log.logger);
    d.setMatchDatFile("match.xml");
    // The two names differ as text, so refusing this output takes following the link.
    EXPECT_FALSE(d.setPaths("in", "link.xml", dir.path()));
    fs::current_path(previous, ec);
}

// Stops the run once the first file has been handled.
class StopAfterFirstStep final : public ProgressBar {
public:
    // This must be the same handler the run polls; cancelling a separate one would stop nothing.
    explicit StopAfterFirstStep(std::shared_ptr<CancelHandler> cancel) : cancel_(std::move(cancel)) {}
    void step(const std::string&) override { cancel_->cancel(); }
    void setText(const std::string&) override {}
    void init(std::uint64_t) override {}
    void setMarquee(bool, const std::string&) override {}

private:
    std::shared_ptr<CancelHandler> cancel_;
};

TEST_F(Dir2DatChecks, StoppedAndFailedRunsLeaveTheOutputAsItWas) {
    // Twenty files leave work to do after the first step, so the second kind of stop arrives in
    // the middle of the run.
    for (int i = 0; i < 20; ++i) writeFile(dir / ("in/f" + std::to_string(i) + ".bin"), std::to_string(i));
    const std::string before = "<datafile><machine name=\"old\"/></datafile>";
    writeFile(dir / "out.xml", before);

    // A stop during the walk, and a stop while the entries are built.
    for (bool duringWalk : {true, false}) {
        auto d = make("r");
        auto cancel = std::make_shared<CancelFlag>();
        d->cancelHandler = cancel;
        // Cancelled here, the flag is already up at the first poll; otherwise the progress bar
        // raises it from its first step.
        if (duringWalk) cancel->cancel();
        else d->setProgressBar(std::make_shared<StopAfterFirstStep>(cancel));
        ASSERT_TRUE(d->setPaths("in", "out.xml", dir.path()));
        log.sink->clear();
        const pugi::xml_document result = d->run();
        EXPECT_FALSE(result.first_child()) << duringWalk;
        EXPECT_FALSE(d->outputWritten());
        EXPECT_EQ(readFile(dir / "out.xml"), before);
        // A stopped run has to end before the stage that generates the datfile, so neither message
        // may appear.
        for (const auto& record : log.sink->records()) {
            EXPECT_EQ(record.text.find("dir2dat end"), std::string::npos);
            EXPECT_EQ(record.text.find("generating datfile"), std::string::npos);
        }
    }
    std::error_code ec;
    fs::current_path(previous, ec);
    // Nothing was left beside the output either.
    std::set<std::string> names;
    // A leftover would be a name such as .out.xml.123; out.xml itself has no leading dot and
    // passes.
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    for (const auto& name : names) EXPECT_FALSE(name.starts_with(".out.xml.")) << name;

    // The output's folder turned into a file after the check: the write fails and is said.
    fs::create_directories(dir / "gone");
    auto d = make("r");
    ASSERT_TRUE(d->setPaths("in", "gone/out.xml", dir.path()));
    fs::remove(dir / "gone");
    writeFile(dir / "gone", "now a file");
    log.sink->clear();
    d->run();
    fs::current_path(previous, ec);
    EXPECT_FALSE(d->outputWritten());
    // canonical is applied to the temp folder alone; on the whole path it would throw, since gone
    // is a file by now.
    EXPECT_TRUE(log.sink->contains(spdlog::level::err, "can't write " + (fs::canonical(dir.path()) / "gone/out.xml").string() +
                                                                 " due to Not a directory"));
    for (const auto& record : log.sink->records()) EXPECT_EQ(record.text.find("dir2dat end"), std::string::npos);
    EXPECT_EQ(readFile(dir / "gone"), "now a file");
}

// Removes a path at a chosen moment of the run: when the run starts, when
// the walk polls for a stop the first time, or when the walk is over.
class VanishAt final : public ProgressBar, public CancelHandler {
public:
    // Start is tied to setMarquee(true), Walk to isCancelled and Listed to init. One object acts
    // as both progress bar and cancel handler so that it receives all three calls.
    enum class Moment { Start, Walk, Listed };
    VanishAt(Moment moment, fs::path victim) : moment_(moment), victim_(std::move(victim)) {}
    void step(const std::string&) override {}
    void setText(const std::string&) override {}
    void init(std::uint64_t) override { vanish(Moment::Listed); }
    void setMarquee(bool on, const std::string&) override {
        if (on) vanish(Moment::Start);
    }
    void cancel() override {}
    void reset() override {}
    bool isCancelled() const override {
        // The method is const but the removal changes the object; the cast is allowed because the
        // instance is created non-const. Returning false keeps the run going, so it meets missing
        // input and not a stop.
        const_cast<VanishAt*>(this)->vanish(Moment::Walk);
        return false;
    }

private:
    void vanish(Moment now) {
        // The moment is compared first, so calls for other moments do not use up the flag, and
        // exchange lets a single caller through even when several threads poll at once. With
        // Listed, setMarquee(true) and the polls return here, and the first init removes the
        // victim.
        if (now != moment_ || done_.exchange(true)) return;
        std::error_code ec;
        // remove_all takes a file as well as a folder, and the error code keeps a failed removal
        // from throwing into the run.
        fs::remove_all(victim_, ec);
    }
    Moment moment_;
    fs::path victim_;
    std::atomic<bool> done_{false};
};

// Input that vanishes during the run fails the run: the old output stays,
// and both the vanished path and the kept output are named.
TEST_F(Dir2DatChecks, InputThatVanishesLeavesTheOutputAsItWas) {
    const std::string before = "<datafile><machine name=\"old\"/></datafile>";
    struct Case {
        const char* title;
        VanishAt::Moment moment;
        std::string victim;
    };
    const Case cases[] = {
        {"a file, listed and gone before it is read", VanishAt::Moment::Listed, "in/sub/x.bin"},
        {"a folder, gone while the walk goes on", VanishAt::Moment::Walk, "in/sub"},
        {"the input folder, gone when the run starts", VanishAt::Moment::Start, "in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Written anew in each round, because the round before lost its victim and then the whole
        // in folder.
        writeFile(dir / "in/a.bin", "a");
        writeFile(dir / "in/sub/x.bin", "x");
        writeFile(dir / "out.xml", before);
        auto d = make("r");
        d->threads = "1";
        // The hook has to be installed in both roles below; without the cancel handler role the
        // Walk case would remove nothing.
        auto hook = std::make_shared<VanishAt>(c.moment, dir / c.victim);
        d->setProgressBar(hook);
        d->cancelHandler = hook;
        ASSERT_TRUE(d->setPaths("in", "out.xml", dir.path()));
        log.sink->clear();
        const pugi::xml_document result = d->run();
        std::error_code ec;
        fs::current_path(previous, ec);
        EXPECT_FALSE(d->outputWritten());
        EXPECT_FALSE(result.first_child());
        EXPECT_EQ(readFile(dir / "out.xml"), before);
        const auto errors = log.sink->texts(spdlog::level::err);
        // Both ends of the text are matched and the middle is left open. any_of allows further
        // errors, such as the one about the output checked next.
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& text) {
            return text.starts_with("analyzing " + at(c.victim)) && text.ends_with(" failed due to it is no longer there");
        })) << testing::PrintToString(errors);
        EXPECT_TRUE(log.sink->contains(spdlog::level::err, "can't write " + at("out.xml") +
                                                               " due to files of the source vanished during the run"))
            << testing::PrintToString(errors);
        fs::remove_all(dir / "in");
    }
}

// Ends the process as Ctrl-C does, once the first file has been handled.
class SignalOnStep final : public ProgressBar {
public:
    void step(const std::string&) override {
        kill(getpid(), SIGINT);
        // The signal may be handled on another thread, so kill can return here. The endless pause
        // keeps this step from returning, and the run cannot finish before the process ends.
        for (;;) pause();
    }
    void setText(const std::string&) override {}
    void init(std::uint64_t) override {}
    void setMarquee(bool, const std::string&) override {}
};

TEST_F(Dir2DatChecks, AStopSignalSaysSoAndLeavesTheOutputAsItWas) {
    // In this style the test program is started anew for the child, which runs this test from the
    // top and gets a temp folder of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again and finds the parent's folder here.
    if (!std::getenv("KAVRIN_DIR2DAT_STOP_DIR")) setenv("KAVRIN_DIR2DAT_STOP_DIR", dir.path().c_str(), 1);
    // In the parent this is its own folder. In the child the variable is already set, so both work
    // on the same files and the parent can check out.xml after the child has died.
    const fs::path shared = std::getenv("KAVRIN_DIR2DAT_STOP_DIR");
    const std::string before = "<datafile><machine name=\"old\"/></datafile>";
    writeFile(shared / "in/a.bin", "a");
    writeFile(shared / "in/b.bin", "b");
    writeFile(shared / "out.xml", before);
    // The pattern is matched against the child's stderr, hence the stderr logger. Exit codes 3 and
    // 4 mean refused paths and a run that came to its end; either fails the test, which demands
    // death by SIGINT.
    EXPECT_EXIT(
        {
            auto d = make("r");
            d->setLogger(makeLogger("stop", {std::make_shared<spdlog::sinks::stderr_sink_mt>()}));
            d->setProgressBar(std::make_shared<SignalOnStep>());
            if (!d->setPaths((shared / "in").string(), (shared / "out.xml").string(), shared)) std::_Exit(3);
            d->run();
            std::_Exit(4);
        },
        ::testing::KilledBySignal(SIGINT), "dir2dat stopped, cleaning up...");
    EXPECT_EQ(readFile(shared / "out.xml"), before);
    // If the variable stayed set, repeating the test in the same process would pick up the folder
    // of the earlier round.
    unsetenv("KAVRIN_DIR2DAT_STOP_DIR");
}

TEST_F(Dir2DatChecks, MemberNamesNeverClimbOutOfTheirSet) {
    makeArchiveAsGiven(dir / "in/evil.zip", {{"../up.bin", "u"}, {"ok/../../twice.bin", "t"}, {"fine/x.bin", "x"}});
    // With these flags the folders stay in the name, and .. parts are dropped, not resolved:
    // ok/../../twice.bin becomes ok/twice.bin, where resolving would give ../twice.bin.
    EXPECT_EQ(summaryOf("sb"), (std::vector<std::string>{"evil description=evil rom:fine/x.bin rom:ok/twice.bin "
                                                         "rom:up.bin"}));
    // Read before the second summaryOf below, so that the warnings are those of the first run
    // alone.
    const auto warnings = log.sink->texts(spdlog::level::warn);
    const std::string archive = (fs::canonical(dir.path()) / "in/evil.zip").string();
    EXPECT_EQ(warnings, (std::vector<std::string>{"member ../up.bin of " + archive + " is written as up.bin",
                                                  "member ok/../../twice.bin of " + archive +
                                                      " is written as ok/twice.bin"}) );
    // Without flags just the last part of each member name remains.
    EXPECT_EQ(summaryOf(""), (std::vector<std::string>{"evil description=evil rom:twice.bin rom:up.bin rom:x.bin"}));
}

TEST_F(Dir2DatChecks, PipesArePassedOverNotRead) {
    writeFile(dir / "in/set/a.bin", "a");
    // Opening a pipe for reading normally blocks until a writer appears, so a run that tried would
    // hang here. The .zip ending makes it look like an archive by name.
    ASSERT_EQ(::mkfifo((dir / "in/set/pipe.zip").c_str(), 0600), 0);
    EXPECT_EQ(summaryOf("r"), std::vector<std::string>{"set description=set rom:a.bin"});
    EXPECT_EQ(log.sink->texts(spdlog::level::warn).size(), 1u);
}

TEST_F(Dir2DatChecks, LargeArchivesAreHashedInOnePassWithAMessage) {
    Members many;
    // 150 members bring up the message and the two of small.zip do not; where the limit lies
    // between them is not fixed here.
    for (int i = 0; i < 150; ++i) many.emplace_back("m" + std::to_string(i) + ".bin", "content " + std::to_string(i));
    makeZip(dir / "in/big.zip", many);
    makeZip(dir / "in/small.zip", {{"a.bin", "a"}, {"b.bin", "b"}});
    makeZip(dir / "in/single.zip", {{"s.bin", "s"}});
    auto d = make("as");
    const auto written = runInto(*d);
    const std::string big = (fs::canonical(dir.path()) / "in/big.zip").string();
    std::vector<std::string> hashMessages;
    for (const auto& text : log.sink->texts(spdlog::level::info))
        if (text.starts_with("getting hash values")) hashMessages.push_back(text);
    EXPECT_EQ(hashMessages, std::vector<std::string>{"getting hash values for 150 files in " + big +
                                                      ", please be patient"});
    // single.zip is not in this set, yet its hash must still be written, as the last check shows.
    EXPECT_EQ(d->hashedArchives, (std::set<std::string>{big, (fs::canonical(dir.path()) / "in/small.zip").string()}));
    // A member from among the 150 shows that each hash has to land on its own entry: m7.bin must
    // carry the hash of "content 7".
    const auto m7 = written.select_node("//machine[@name='big']/rom[@name='m7.bin']").node();
    EXPECT_EQ(std::string(m7.attribute("sha1").value()), sha1Text("content 7"));
    const auto s = written.select_node("//machine[@name='single']/rom").node();
    EXPECT_EQ(std::string(s.attribute("sha1").value()), sha1Text("s"));
}

}  // namespace
}  // namespace kavrin::test
