// Not a check: the README's pictures, made from the example collection that
// scripts/make_example.py writes. Run with --gtest_also_run_disabled_tests,
// KAVRIN_EXAMPLE naming the collection's folder and KAVRIN_SCREENSHOTS the
// folder for the pictures.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>

#include "foundation/sevenzip/library.h"
#include "gui/dir2dat/dir2dat_page.h"
#include "gui/dir2dat/option_pages.h"
#include "gui/rebuilder/rebuilder_page.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/tree_ctrl.h"
#include "gui_support.h"

using namespace kavrin;
using namespace kavrin::test;
namespace fs = std::filesystem;

TEST(Screenshots, DISABLED_OfTheExampleCollection) {
    const fs::path example = fromQ(qEnvironmentVariable("KAVRIN_EXAMPLE"));
    const fs::path pictures = fromQ(qEnvironmentVariable("KAVRIN_SCREENSHOTS"));
    if (example.empty() || pictures.empty()) GTEST_SKIP() << "KAVRIN_EXAMPLE and KAVRIN_SCREENSHOTS name the folders";
    // The program's own folder ("settings.xml", "scans") beside the collection.
    const fs::path program = example / "kavrin";
    fs::create_directories(program);
    ProgramFolderAt folder(program);
    // As the program itself has it: the 7-Zip library reads the collection's 7z sets.
    ASSERT_TRUE(loadSevenZipLibrary());
    StartedFrame run(program / "settings.xml");
    ASSERT_TRUE(run.started());
    KavrinUIFrame* frame = run.frame();
    auto shoot = [&](QWidget* page, const char* name) {
        frame->sheet()->setCurrentWidget(page);
        processEvents();
        EXPECT_TRUE(frame->grab().save(toQ((pictures / name).string())));
    };
    auto expandTop = [](CFastTreeCtrl* tree) {
        if (tree->topLevelItemCount() > 0) tree->topLevelItem(0)->setExpanded(true);
    };

    auto* scanner = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    ASSERT_NE(scanner, nullptr);
    scanner->source_->addEntry((example / "example.xml").string());
    scanner->onSourceChanged();
    scanner->romPaths_->setEntries({(example / "roms").string()}, 0);
    scanner->samplePaths_->setEntries({(example / "samples").string()}, 0);
    scanner->backup_->setEntries({(example / "backup").string()}, 0);
    shoot(scanner, "kavrinUI-main.png");
    scanner->filterMap[32797].second = true;  // complete sets too
    scanner->onButtonClicked(ScannerUIDlg::IdNewScan);
    ASSERT_TRUE(processUntil([&] { return !scanner->running.load(); }));
    expandTop(scanner->tree_);
    shoot(scanner, "kavrinUI-scanner.png");

    // The clone's files, found loose in "incoming", rebuilt into "rebuilt".
    fs::create_directories(example / "incoming");
    for (const auto& entry : fs::directory_iterator(example / "roms/exgamej"))
        fs::copy_file(entry.path(), example / "incoming" / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
    auto* rebuilder = dynamic_cast<RebuilderUIDlg*>(theApp.rebuilderPage);
    ASSERT_NE(rebuilder, nullptr);
    rebuilder->source_->addEntry((example / "example.xml").string());
    rebuilder->onSourceChanged();
    rebuilder->input_->setEntries({(example / "incoming").string()}, 0);
    rebuilder->output_->setEntries({(example / "rebuilt").string()}, 0);
    rebuilder->backup_->setEntries({(example / "backup").string()}, 0);
    rebuilder->filterMap[32807].second = true;  // auto expand
    rebuilder->onButtonClicked(RebuilderUIDlg::IdStart);
    ASSERT_TRUE(processUntil([&] { return !rebuilder->running.load(); }));
    shoot(rebuilder, "kavrinUI-rebuilder.png");

    auto* dir2dat = dynamic_cast<Dir2DatUIDlg*>(theApp.dir2datPage);
    ASSERT_NE(dir2dat, nullptr);
    dir2dat->profile_->addEntry("example");
    dir2dat->onProfileChanged();
    dir2dat->input_->setEntries({(example / "roms").string()}, 0);
    dir2dat->output_->setEntries({(example / "roms-dir2dat.xml").string()}, 0);
    dir2dat->recursive_->setChecked(true);
    dir2dat->header_->addHeader->setChecked(true);
    dir2dat->header_->fields[7]->setEntries({"example roms"}, 0);  // name
    dir2dat->onButtonClicked(Dir2DatUIDlg::IdStart);
    ASSERT_TRUE(processUntil([&] { return !dir2dat->running.load(); }));
    shoot(dir2dat, "kavrinUI-dir2dat.png");
}
