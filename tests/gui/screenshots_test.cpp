// Not a check: the README's pictures, made from the example collection that
// scripts/make_example.py writes. Run on an X server (QT_QPA_PLATFORM=xcb
// under xvfb-run) with --gtest_also_run_disabled_tests, KAVRIN_EXAMPLE naming
// the collection's folder and KAVRIN_SCREENSHOTS the folder for the pictures.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

#include "foundation/archives/sevenzip/library.h"
#include "gui/dir2dat/dir2dat_page.h"
#include "gui/dir2dat/option_pages.h"
#include "gui/rebuilder/rebuilder_page.h"
#include "gui/scanner/option_pages.h"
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
    // What the X server shows of the window, once it has drawn it; other
    // platforms have no screen to take it from.
    auto shoot = [&](QWidget* page, const char* name) {
        frame->sheet()->showPage(page);
        QElapsedTimer drawn;
        drawn.start();
        while (drawn.elapsed() < 500) processEvents();
        const QPixmap picture = QGuiApplication::platformName() == QStringLiteral("xcb")
                                    ? frame->screen()->grabWindow(frame->winId())
                                    : frame->grab();
        // The smallest file PNG gives.
        EXPECT_TRUE(picture.save(toQ((pictures / name).string()), "PNG", 0));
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
    // The Modifiers fields with a filter and an unneeded mask that leave every example set in.
    scanner->modifiers_->filter->setEntries({"^ex.*"}, 0);
    scanner->modifiers_->unneededMask->setEntries({"^.*/\\.DS_Store$"}, 0);
    scanner->settingsSheet()->setCurrentIndex(1);
    shoot(scanner, "kavrinUI-main.png");
    scanner->settingsSheet()->setCurrentIndex(0);
    // The tree's switches as the program starts with them: complete sets hidden.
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
    dir2dat->header_->fields[4]->setEntries({"The example collection"}, 0);  // description
    dir2dat->header_->fields[9]->setEntries({"1.0"}, 0);  // version
    dir2dat->header_->fields[0]->setEntries({"kavrin"}, 0);  // author
    dir2dat->settingsSheet()->setCurrentIndex(1);
    dir2dat->onButtonClicked(Dir2DatUIDlg::IdStart);
    ASSERT_TRUE(processUntil([&] { return !dir2dat->running.load(); }));
    shoot(dir2dat, "kavrinUI-dir2dat.png");
}
