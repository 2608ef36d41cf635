/*
 * Checks how a source text becomes a datfile an emulator writes: the text is split into an
 * executable and a parameter, the emulator runs, and its output is kept only if its root element
 * fits. Shell scripts written to a temporary folder play the emulators, so each case sets what is
 * printed, the exit code and the running time. The export test builds on its own steps: one good
 * export is made first and stays, so a later count of 1 shows that a refused run left nothing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/run/progress.h"
#include "gui/source/source_command.h"
#include "gui_support.h"
#include "support/capture_sink.h"
#include "support/partner_wait.h"

using namespace kavrin;
using namespace kavrin::test;

TEST(SourceCommand, TextsSplitIntoExecutableAndParameter) {
    // Both parts empty means the text is no command, as for a path ending in ".xml" or the
    // upper-case ".EXE". After ".exe" only one blank and one plain option pass. An empty text
    // still gets the default "-listxml", so a filled parameter alone does not prove a command.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/usr/games/mame -listxml", "/usr/games/mame", "-listxml"},
        {"/usr/games/mame", "/usr/games/mame", "-listxml"},
        {"/usr/games/mame -listsoftware", "/usr/games/mame", "-listsoftware"},
        {"/opt/my mame/mame -listsoftware", "/opt/my mame/mame", "-listsoftware"},
        {"/opt/mame/mame.exe -listxml", "/opt/mame/mame.exe", "-listxml"},
        {"/dats/arcade.xml", "", ""},
        {"/dats/arcade.xml -listxml", "", ""},
        {"/opt/MAME.EXE", "", ""},
        {"/opt/mame/mame.exe -listxml extra", "", ""},
        {"/opt/mame/mame.exe -list-xml", "", ""},
        {"/opt/mame/mame.exe  -listxml", "", ""},
        // Without an extension the whole text is the executable; the callers'
        // test that such a file exists decides.
        {"/usr/games/mame -list-xml", "/usr/games/mame -list-xml", "-listxml"},
        {"/roms", "/roms", "-listxml"},
        {"", "", "-listxml"},
    };
    for (const auto& [text, executable, parameter] : cases) {
        SCOPED_TRACE(text);
        const SourceCommand command = parseSourceCommand(text);
        EXPECT_EQ(command.executable, executable);
        EXPECT_EQ(command.parameter, parameter);
    }
}

TEST(SourceCommand, RootOfAnXmlFileSkipsItsPrologue) {
    TempDir dir;
    // The DOCTYPE holds a declaration with its own ">", so skipping to the first ">" would end
    // inside the prologue. The roots are left unclosed: the start tag alone decides.
    const std::pair<std::string, std::string> cases[] = {
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE mame [\n<!ELEMENT mame (machine+)>\n]>\n<!-- c -->\n<mame build=\"x\">",
         "mame"},
        {"<softwarelists><softwarelist/>", "softwarelists"},
        {"not xml at all", ""},
        {"", ""},
    };
    for (const auto& [text, root] : cases) {
        writeFile(dir / "f.xml", text);
        EXPECT_EQ(xmlRootOf(dir / "f.xml"), root) << text;
    }
}

namespace {

// The scripts live in "emu", apart from "exports", so they never count as exports. Mode 0644 has
// no execute bit for anyone.
std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body, bool executable = true) {
    const auto path = dir / ("emu/" + name);
    writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
}

size_t exportsIn(const TempDir& dir) {
    // A directory_iterator throws on a missing folder, and there is none before the first export.
    if (!std::filesystem::exists(dir / "exports")) return 0;
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(dir / "exports"), std::filesystem::directory_iterator()));
}

}  // namespace

TEST(SourceCommand, ExportsAreAcceptedOnlyWhenSound) {
    TempDir dir;
    CapturedLogger log;
    ExportRun run{dir.path()};
    // The runs' hang guard, so a loaded machine never times out a sound
    // export; only the slow emulator below runs against a short limit.
    const std::chrono::milliseconds generous = kRunLimit;
    run.timeLimit = generous;
    bool fresh = true;

    const auto good = script(dir, "good", "echo '<mame><machine name=\"a\"/></mame>'\n");
    auto exported = createXmlExport({good.string(), "-listxml"}, log.logger, fresh, run);
    ASSERT_FALSE(exported.empty());
    EXPECT_TRUE(fresh);
    EXPECT_EQ(xmlRootOf(exported), "mame");
    // The same command again gives the same path without a new run, which fresh tells the caller.
    EXPECT_EQ(createXmlExport({good.string(), "-listxml"}, log.logger, fresh, run), exported);
    EXPECT_FALSE(fresh);
    EXPECT_TRUE(log.sink->contains(spdlog::level::info, "using already existing xml export"));
    EXPECT_EQ(exportsIn(dir), 1u);

    // Except for "wrongroot", the bodies print a root that would pass, so only the reason named
    // beside each row can refuse it.
    const std::tuple<std::string, std::string, std::string> refused[] = {
        {"failing", "echo '<mame/>'\nexit 3\n", "-listxml"},                     // exit code
        {"wrongroot", "echo '<softwarelists/>'\n", "-listxml"},                  // not a machine list
        {"slow", "sleep 20\necho '<mame/>'\n", "-listxml"},                      // time limit
        {"good2", "echo '<mame/>'\n", "-verifyroms"},                            // parameter never run
    };
    for (const auto& [name, body, parameter] : refused) {
        SCOPED_TRACE(name);
        const auto emulator = script(dir, name, body);
        run.timeLimit = name == "slow" ? std::chrono::milliseconds(300) : generous;
        EXPECT_TRUE(createXmlExport({emulator.string(), parameter}, log.logger, fresh, run).empty());
        EXPECT_FALSE(fresh);
        EXPECT_EQ(exportsIn(dir), 1u);  // no export and no temporary file left behind
    }
    const auto plain = script(dir, "plain", "echo '<mame/>'\n", false);
    EXPECT_TRUE(createXmlExport({plain.string(), "-listxml"}, log.logger, fresh, run).empty());
    // A folder exists and usually carries execute bits, so neither test alone would turn it away.
    EXPECT_TRUE(createXmlExport({(dir / "emu").string(), "-listxml"}, log.logger, fresh, run).empty());

    // A stop request ends the emulator.
    CancelFlag cancel;
    cancel.cancel();
    run.cancel = &cancel;
    // The limit is back at the generous one after the loop's last row, so the stop request, set
    // before the start, is what ends this sleep.
    const auto slow = script(dir, "slow2", "sleep 20\necho '<mame/>'\n");
    EXPECT_TRUE(createXmlExport({slow.string(), "-listxml"}, log.logger, fresh, run).empty());
    EXPECT_EQ(exportsIn(dir), 1u);

    // The emulator runs in its own folder; the program's current folder stays.
    const auto before = std::filesystem::current_path();
    const auto where = script(dir, "where", "echo \"<mame dir=\\\"$(pwd)\\\"/>\"\n");
    // The flag stays set once cancelled; left in place, it would end this run too.
    run.cancel = nullptr;
    exported = createXmlExport({where.string(), "-listxml"}, log.logger, fresh, run);
    ASSERT_FALSE(exported.empty());
    // The script prints its working folder into the root's dir attribute, so the export itself
    // shows where it ran.
    EXPECT_NE(readFile(exported).find((dir / "emu").string()), std::string::npos);
    EXPECT_EQ(std::filesystem::current_path(), before);
}
