#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>

#include "gui/dir2dat/dir2dat_page.h"
#include "gui/rebuilder/rebuilder_page.h"
#include "gui/scanner/option_pages.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/frame.h"
#include "gui/shell/pages.h"
#include "gui/shell/status_line.h"
#include "gui/shell/ui_controller.h"
#include "gui_support.h"
#include "profiler_support.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

// The Scanner page of a started frame with its layout's key windows.
struct ScannerLayoutRun {
    TempDir dir;
    StartedFrame run{dir / "settings.xml"};
    ToolPage* page = theApp.scannerPage;
    UIController* controller = page->controller();
    QWidget* left = page->item(ScannerLayout.leftColumn);
    QWidget* view = page->item(ScannerLayout.rightView);
    QWidget* button = page->item(ScannerLayout.button);

    Rect bar(int id) const { return controller->getSplitterRect(id); }
    QPoint middle(const Rect& rect) const { return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2}; }

    void send(QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(page->mapFromGlobal(global)), QPointF(global), button, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(page, &event);
    }

    // Presses inside the bar, moves by (dx, dy) in small steps as a hand
    // would, releases; all through the page's mouse events.
    void drag(int id, int dx, int dy) {
        const QPoint point = middle(bar(id));
        send(QEvent::MouseButtonPress, point, Qt::LeftButton, Qt::LeftButton);
        const int steps = std::max(std::abs(dx), std::abs(dy)) / 5;
        for (int i = 1; i <= steps; ++i)
            send(QEvent::MouseMove, point + QPoint(dx * i / steps, dy * i / steps), Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, point + QPoint(dx, dy), Qt::LeftButton, Qt::NoButton);
    }
};

}  // namespace

TEST(Layout, VerticalBarStopsAtTheMinimumWidthsOfBothSides) {
    ScannerLayoutRun layout;
    ASSERT_TRUE(layout.run.started());
    const int leftWidth = layout.left->width();
    layout.drag(ScannerLayout.verticalBar, 40, 0);
    EXPECT_EQ(layout.left->width(), leftWidth + 40);
    // The other controls follow the bar: the Misc sheet over the group box, the tree's left edge.
    EXPECT_EQ(layout.page->settingsSheet()->geometry(), layout.left->geometry());
    EXPECT_EQ(windowRect(layout.view).left - windowRect(layout.left).right, layout.page->units().x(6));

    layout.drag(ScannerLayout.verticalBar, -2000, 0);
    EXPECT_GT(layout.left->width(), scaledByDpi(255));
    EXPECT_LE(layout.left->width(), scaledByDpi(255) + 5);
    layout.drag(ScannerLayout.verticalBar, 4000, 0);
    EXPECT_GT(layout.view->width(), scaledByDpi(160));
    EXPECT_LE(layout.view->width(), scaledByDpi(160) + 5);
}

TEST(Layout, HorizontalBarKeepsTheButtonAboveTheBottomAndBelowItsMinimum) {
    ScannerLayoutRun layout;
    ASSERT_TRUE(layout.run.started());
    const QRect page = layout.page->rect();
    layout.drag(ScannerLayout.horizontalBar, 0, 4000);
    const int bottom = layout.button->geometry().bottom() + 1;
    EXPECT_LT(bottom, page.bottom() + 1 - scaledByDpi(64));
    EXPECT_GE(bottom, page.bottom() + 1 - scaledByDpi(64) - 5);
    // The tree ends where the button row begins, the log list below the button.
    EXPECT_LT(layout.view->geometry().bottom(), layout.button->geometry().top());
    EXPECT_GT(layout.page->item(ScannerLayout.logList)->geometry().top(), layout.button->geometry().bottom());

    layout.drag(ScannerLayout.horizontalBar, 0, -4000);
    const int top = layout.button->geometry().bottom() + 1;
    EXPECT_GT(top, scaledByDpi(460));
    EXPECT_LE(top, scaledByDpi(460) + 5);
}

TEST(Layout, AClickOutsideTheBarsDragsNothing) {
    ScannerLayoutRun layout;
    ASSERT_TRUE(layout.run.started());
    const Rect bar = layout.bar(ScannerLayout.verticalBar);
    const QRect left = layout.left->geometry();
    for (QPoint point : {QPoint(bar.left, bar.top + 50), QPoint(bar.right, bar.top + 50), QPoint(bar.left - 30, bar.top + 50)}) {
        layout.controller->onLButton(point, true);
        EXPECT_FALSE(layout.controller->onMouseMove(point - QPoint(50, 0)));
        layout.controller->onLButton(point, false);
    }
    EXPECT_EQ(layout.left->geometry(), left);
    EXPECT_EQ(layout.page->cursor().shape(), Qt::ArrowCursor);
    layout.controller->onMouseMove(layout.middle(bar));
    EXPECT_EQ(layout.page->cursor().shape(), Qt::SizeHorCursor);
}

TEST(Layout, ShrinkingTheWindowMovesTheBarsOfTheScannerAndRebuilder) {
    ScannerLayoutRun layout;
    ASSERT_TRUE(layout.run.started());
    KavrinUIFrame* frame = layout.run.frame();
    frame->resize(frame->size() + QSize(200, 200));
    processEvents();
    const int leftWidth = layout.left->width();
    const int viewBottom = windowRect(layout.view).bottom;
    // Narrower at the right edge and lower at the bottom edge by 30.
    frame->resize(frame->size() - QSize(30, 30));
    processEvents();
    EXPECT_EQ(layout.left->width(), leftWidth - 30);
    EXPECT_EQ(windowRect(layout.view).bottom, viewBottom - 30);
    // Growing moves no bar.
    frame->resize(frame->size() + QSize(30, 0));
    processEvents();
    EXPECT_EQ(layout.left->width(), leftWidth - 30);
}

TEST(Layout, DraggedBarsAreStoredUnscaledAndRestored) {
    TempDir dir;
    QRect left;
    QRect view;
    QRect button;
    {
        StartedFrame run(dir / "settings.xml");
        ASSERT_TRUE(run.started());
        ToolPage* page = theApp.scannerPage;
        UIController* controller = page->controller();
        const Rect bar = controller->getSplitterRect(ScannerLayout.verticalBar);
        const QPoint point((bar.left + bar.right) / 2, bar.top + 40);
        controller->onLButton(point, true);
        controller->onMouseMove(point + QPoint(25, 0));
        controller->onLButton(point, false);
        left = page->item(ScannerLayout.leftColumn)->geometry();
        view = page->item(ScannerLayout.rightView)->geometry();
        button = page->item(ScannerLayout.button)->geometry();
        ASSERT_TRUE(run.close());
        Rect stored;
        ASSERT_TRUE(globalSettings->getRect("Scanner/UI/window/uicSettings", stored));
        EXPECT_EQ(stored, toRect(left));
    }
    StartedFrame again(dir / "settings.xml");
    ASSERT_TRUE(again.started());
    EXPECT_EQ(theApp.scannerPage->item(ScannerLayout.leftColumn)->geometry(), left);
    EXPECT_EQ(theApp.scannerPage->item(ScannerLayout.rightView)->geometry(), view);
    EXPECT_EQ(theApp.scannerPage->item(ScannerLayout.button)->geometry(), button);
}

TEST(Layout, AreasOfEveryPageFollowTheirKeyWindows) {
    ScannerLayoutRun layout;
    ASSERT_TRUE(layout.run.started());
    for (ToolPage* page : {theApp.scannerPage, theApp.rebuilderPage, theApp.dir2datPage}) {
        auto* controller = dynamic_cast<ToolPageUIController*>(page->controller());
        ASSERT_NE(controller, nullptr);
        const PageLayout& keys = controller->layout();
        const Rect p = windowRect(page);
        const Rect c = windowRect(page->item(keys.leftColumn));
        const Rect v = windowRect(page->item(keys.rightView));
        const Rect b = windowRect(page->item(keys.button));
        const Rect l = windowRect(page->item(keys.logList));
        EXPECT_EQ(controller->getAreaRect(0), p);
        EXPECT_EQ(controller->getAreaRect(controller->area(AreaLogBand)), (Rect{p.left, b.bottom, p.right, p.bottom}));
        EXPECT_EQ(controller->getAreaRect(controller->area(AreaRightView)), (Rect{c.right, p.top, p.right, b.top}));
        EXPECT_EQ(controller->getAreaRect(controller->area(AreaProgressBand)), (Rect{p.left, v.bottom, b.left, l.top}));
        EXPECT_EQ(controller->getAreaRect(controller->area(AreaViewEdge)), (Rect{v.left, p.top, v.left, c.bottom}));
        EXPECT_EQ(controller->getAreaRect(99), Rect{});
        EXPECT_EQ(controller->getSplitterRect(keys.verticalBar), (Rect{c.right, v.top, v.left, v.bottom}));
        EXPECT_EQ(controller->getSplitterRect(keys.horizontalBar), (Rect{c.left, v.bottom, v.right, b.top}));
        EXPECT_EQ(controller->getSplitterRect(42), Rect{});
    }
}

TEST(Layout, StoredRectanglesAreDividedByTheDisplayScale) {
    ScannerLayoutRun layout;
    ASSERT_TRUE(layout.run.started());
    const double saved = dpiFactor;
    dpiFactor = 1.5;
    const QRect view = layout.view->geometry();
    layout.controller->saveLayout();
    Rect unscaled;
    ASSERT_TRUE(globalSettings->getRect("Scanner/UI/window/uicTree", unscaled));
    EXPECT_NEAR(unscaled.left, view.left() / 1.5, 0.5);
    EXPECT_NEAR(unscaled.right, (view.right() + 1) / 1.5, 0.5);
    layout.view->setGeometry(0, 0, 10, 10);
    layout.controller->restoreLayout();
    const QRect back = layout.view->geometry();
    EXPECT_LE(std::abs(back.left() - view.left()), 1);
    EXPECT_LE(std::abs(back.right() - view.right()), 1);
    EXPECT_LE(std::abs(back.bottom() - view.bottom()), 1);
    dpiFactor = saved;
}

namespace {

// "text: width < needed" of each caption or switch on the pages narrower than its text.
std::vector<std::string> cutTexts(QWidget* frame) {
    std::vector<std::string> cut;
    for (QWidget* widget : frame->findChildren<QWidget*>()) {
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget))
            text = label->text();
        else if (qobject_cast<QCheckBox*>(widget) || qobject_cast<QRadioButton*>(widget))
            text = static_cast<QAbstractButton*>(widget)->text();
        if (text.isEmpty() || widget->width() >= widget->sizeHint().width()) continue;
        cut.push_back(fromQ(text) + ": " + std::to_string(widget->width()) + " < " +
                      std::to_string(widget->sizeHint().width()));
    }
    return cut;
}

// What faults answers of a frame started at the default font and at one
// and a half times its size (as at one and a half the DPI): none at either.
void expectNoFaultsAtTwoFontSizes(const std::function<std::vector<std::string>(KavrinUIFrame*)>& faults) {
    const QFont font = QApplication::font();
    for (const double factor : {1.0, 1.5}) {
        SCOPED_TRACE(factor);
        QFont scaled = font;
        scaled.setPointSizeF(font.pointSizeF() * factor);
        QApplication::setFont(scaled);
        {
            TempDir dir;
            StartedFrame run(dir / "settings.xml");
            EXPECT_TRUE(run.started());
            if (run.started()) {
                EXPECT_EQ(faults(run.frame()), std::vector<std::string>{});
            }
        }
        QApplication::setFont(font);
    }
}

}  // namespace

TEST(Layout, EveryCaptionShowsWholeAtTheDefaultSizeAndAtOneAndAHalfTheDpi) {
    expectNoFaultsAtTwoFontSizes(cutTexts);
}

namespace {

// The fields that a titled group box's frame line, as drawn, runs through:
// "group: field" for each label or check box within the box's width that
// the line crosses.
std::vector<std::string> fieldsCrossedByFrames(KavrinUIFrame* frame) {
    std::vector<std::string> crossed;
    for (DialogPage* page : frame->sheet()->tabPages()) {
        frame->sheet()->showPage(page);
        processEvents();
        for (QGroupBox* box : page->findChildren<QGroupBox*>()) {
            if (!box->isVisible() || box->title().isEmpty()) continue;
            // The first row that differs from the background, a little in
            // from the right edge (the title stands at the left).
            const QImage image = box->grab().toImage();
            const int x = image.width() - 12;
            int line = 0;
            while (line + 1 < image.height() && image.pixel(x, line) == image.pixel(x, 0)) ++line;
            const int lineY = box->mapTo(page, QPoint(0, line)).y();
            const QRect boxRect(box->mapTo(page, QPoint(0, 0)), box->size());
            for (QWidget* field : page->findChildren<QWidget*>()) {
                if (!field->isVisible() || (!qobject_cast<QLabel*>(field) && !qobject_cast<QCheckBox*>(field)))
                    continue;
                const QRect at(field->mapTo(page, QPoint(0, 0)), field->size());
                if (at.left() < boxRect.left() || at.right() > boxRect.right()) continue;
                if (at.top() < lineY && lineY < at.bottom()) {
                    const QString text = qobject_cast<QLabel*>(field) ? qobject_cast<QLabel*>(field)->text()
                                                                      : qobject_cast<QCheckBox*>(field)->text();
                    crossed.push_back(fromQ(box->title()) + ": " + fromQ(text));
                }
            }
        }
    }
    return crossed;
}

}  // namespace

// A group box's title stands on its frame's top line, as the pages' fields
// are placed: the line runs through none of them (it ran through the first
// label of each group, "XML / EXE*" and "Rom Paths*" among them).
TEST(Layout, AGroupsFrameLineRunsThroughNoneOfItsFields) { expectNoFaultsAtTwoFontSizes(fieldsCrossedByFrames); }

TEST(Layout, ASubPageSmallerThanItsFieldsScrolls) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    auto* page = theApp.dir2datPage;
    run.frame()->sheet()->showPage(page);
    page->settingsSheet()->setCurrentIndex(1);  // the Header fields
    processEvents();
    auto* scroller = qobject_cast<QScrollArea*>(page->settingsSheet()->currentWidget());
    ASSERT_NE(scroller, nullptr);
    QWidget* header = scroller->widget();
    // Every field lies inside the scrolled page, and the page reaches them.
    for (QWidget* field : header->findChildren<QWidget*>())
        if (field->parentWidget() == header) {
            EXPECT_LE(field->geometry().bottom(), header->height()) << fromQ(field->objectName());
        }
    if (header->height() > scroller->viewport()->height()) {
        EXPECT_GT(scroller->verticalScrollBar()->maximum(), 0);
    }
}

namespace {

// The letter after a single "&", lower case; none without one.
QChar mnemonicOf(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&') continue;
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        return text[i + 1].toLower();
    }
    return {};
}

// Mnemonics used more than once by the visible controls of the page (a
// label's only with a buddy, a button's, a group box's, a tab's): "letter: texts".
std::vector<std::string> mnemonicClashes(QWidget* page) {
    std::map<QChar, std::vector<std::string>> seen;
    auto note = [&](const QString& text) {
        const QChar letter = mnemonicOf(text);
        if (!letter.isNull()) seen[letter].push_back(fromQ(text));
    };
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        if (!widget->isVisible()) continue;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (label->buddy()) note(label->text());
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            note(button->text());
        } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
            note(group->title());
        } else if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
            for (int tab = 0; tab < tabs->count(); ++tab)
                if (tabs->isTabVisible(tab)) note(tabs->tabText(tab));
        }
    }
    std::vector<std::string> clashes;
    for (const auto& [letter, texts] : seen) {
        if (texts.size() < 2) continue;
        std::string line = fromQ(QString(letter)) + ":";
        for (const auto& text : texts) line += " " + text;
        clashes.push_back(line);
    }
    return clashes;
}

// Each sub-page of the page shown in turn: its clashes with what else the page shows.
void expectNoMnemonicClashes(DialogPage* page, const std::string& state) {
    auto* tool = dynamic_cast<ToolPage*>(page);
    const int subPages = tool && tool->settingsSheet() ? tool->settingsSheet()->count() : 1;
    for (int tab = 0; tab < subPages; ++tab) {
        std::string where = fromQ(page->caption());
        if (tool && tool->settingsSheet()) {
            tool->settingsSheet()->setCurrentIndex(tab);
            where += " / " + fromQ(tool->settingsSheet()->tabText(tab));
        }
        SCOPED_TRACE(where + ", " + state);
        EXPECT_EQ(mnemonicClashes(page), std::vector<std::string>{});
    }
}

}  // namespace

// Alt and a letter reach one control of the page: the letters are looked at
// on every page and sub-page, at rest and while a run shows its Stop button.
TEST(Layout, EachPagesMnemonicsAreUniqueWithinWhatIsVisible) {
    TempDir dir;
    ProgramFolderAt folder(dir.path());
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    for (DialogPage* page : run.frame()->sheet()->tabPages()) {
        run.frame()->sheet()->showPage(page);
        processEvents();
        expectNoMnemonicClashes(page, "at rest");
    }

    writeFile(dir / "dats/tiny.xml", "<?xml version=\"1.0\"?>\n<mame build=\"t\"></mame>\n");
    for (const char* folderName : {"roms", "in", "out", "backup"}) std::filesystem::create_directories(dir / folderName);
    auto* scanner = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    auto* rebuilder = dynamic_cast<RebuilderUIDlg*>(theApp.rebuilderPage);
    auto* dir2dat = dynamic_cast<Dir2DatUIDlg*>(theApp.dir2datPage);
    ASSERT_TRUE(scanner && rebuilder && dir2dat);
    scanner->programFolder = rebuilder->programFolder = dir2dat->programFolder = dir.path();
    scanner->source_->addEntry((dir / "dats/tiny.xml").string());
    scanner->onSourceChanged();
    scanner->romPaths_->setEntries({(dir / "roms").string()}, 0);
    scanner->backup_->setEntries({(dir / "backup").string()}, 0);
    rebuilder->source_->addEntry((dir / "dats/tiny.xml").string());
    rebuilder->onSourceChanged();
    rebuilder->input_->setEntries({(dir / "in").string()}, 0);
    rebuilder->output_->setEntries({(dir / "out").string()}, 0);
    rebuilder->backup_->setEntries({(dir / "backup").string()}, 0);
    dir2dat->profile_->addEntry("p");
    dir2dat->onProfileChanged();
    dir2dat->input_->setEntries({(dir / "in").string()}, 0);
    dir2dat->output_->setEntries({(dir / "out/p.xml").string()}, 0);
    const std::pair<RunPage*, int> starts[] = {{scanner, ScannerUIDlg::IdNewScan},
                                               {scanner, ScannerUIDlg::IdScan},
                                               {rebuilder, RebuilderUIDlg::IdStart},
                                               {dir2dat, Dir2DatUIDlg::IdStart}};
    for (const auto& [page, id] : starts) {
        run.frame()->sheet()->showPage(page);
        processEvents();
        auto* button = qobject_cast<QAbstractButton*>(page->item(id));
        ASSERT_NE(button, nullptr);
        button->click();
        // Looked at before the event loop turns again: the run's end comes
        // through it, so the page still shows the run.
        ASSERT_TRUE(page->running.load());
        expectNoMnemonicClashes(page, "while running, " + fromQ(button->text()));
        ASSERT_TRUE(processUntil([page = page] { return !page->running.load(); }));
    }
}

TEST(Layout, TabGoesThroughTheSettingsBeforeTheStartButtonAndStopsOnlyWhereItIsSeen) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    run.frame()->activateWindow();
    ASSERT_TRUE(processUntil([&] { return run.frame()->isActiveWindow(); }));
    const std::pair<ToolPage*, int> pages[] = {{theApp.scannerPage, 1032}, {theApp.rebuilderPage, 15014},
                                               {theApp.dir2datPage, 1130}};
    for (const auto& [page, startButton] : pages) {
        SCOPED_TRACE(fromQ(page->caption()));
        run.frame()->sheet()->showPage(page);
        page->settingsSheet()->setCurrentIndex(0);
        processEvents();
        QWidget* first = page->settingsSheet()->tabBar();
        first->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(processUntil([&] { return QApplication::focusWidget() == first; }));
        std::vector<QWidget*> visited;
        for (int step = 0; step < 80; ++step) {
            QWidget* at = QApplication::focusWidget();
            QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QApplication::sendEvent(at, &tab);
            processEvents();
            QWidget* next = QApplication::focusWidget();
            if (next == first) break;
            ASSERT_NE(next, nullptr);
            EXPECT_TRUE(next->isVisible() && !next->visibleRegion().isEmpty())
                << next->metaObject()->className() << " " << fromQ(next->objectName());
            EXPECT_EQ(std::count(visited.begin(), visited.end(), next), 0) << next->metaObject()->className();
            visited.push_back(next);
        }
        // From the sheet's tabs: the current sub-page's controls, then the start button.
        const auto start = std::find(visited.begin(), visited.end(), page->item(startButton));
        ASSERT_NE(start, visited.end());
        QWidget* subPage = page->settingsSheet()->currentWidget();
        for (auto stop = start; stop != visited.end(); ++stop) EXPECT_FALSE(subPage->isAncestorOf(*stop));
        EXPECT_TRUE(start != visited.begin() && subPage->isAncestorOf(visited.front()));
    }
}

namespace {

// "page at width: columns c of viewport v, scroll range r" of each log whose
// columns do not fill its width exactly, each page shown in turn.
std::vector<std::string> logsNotFillingTheirWidth(KavrinUIFrame* frame) {
    std::vector<std::string> faults;
    for (ToolPage* page : {theApp.scannerPage, theApp.rebuilderPage, theApp.dir2datPage}) {
        frame->sheet()->showPage(page);
        processEvents();
        CFastListCtrl* log = logListOf(page);
        const int columns = log->columnWidth(0) + log->columnWidth(1) + log->columnWidth(2);
        if (columns != log->viewport()->width() || log->horizontalScrollBar()->maximum() != 0)
            faults.push_back(fromQ(page->caption()) + " at " + std::to_string(frame->width()) + ": columns " +
                             std::to_string(columns) + " of viewport " + std::to_string(log->viewport()->width()) +
                             ", scroll range " + std::to_string(log->horizontalScrollBar()->maximum()));
    }
    return faults;
}

}  // namespace

TEST(Layout, EachLogsLastColumnFollowsTheWindowAfterEveryResizeAndRestart) {
    TempDir dir;
    QSize initial;
    {
        StartedFrame run(dir / "settings.xml");
        ASSERT_TRUE(run.started());
        KavrinUIFrame* frame = run.frame();
        initial = frame->size();
        for (const QSize size : {initial + QSize(700, 300), initial, frame->minimumSize(), initial + QSize(300, 0),
                                 initial + QSize(700, 300)}) {
            frame->resize(size);
            processEvents();
            EXPECT_EQ(logsNotFillingTheirWidth(frame), std::vector<std::string>{});
        }
        ASSERT_TRUE(run.close());
    }
    // Started again, with the widths stored by the large window.
    StartedFrame again(dir / "settings.xml");
    ASSERT_TRUE(again.started());
    for (const QSize size : {initial, again.frame()->minimumSize()}) {
        again.frame()->resize(size);
        processEvents();
        EXPECT_EQ(logsNotFillingTheirWidth(again.frame()), std::vector<std::string>{});
    }
}

// Ctrl+Tab turns the settings' tabs from a drop-down list (Mode, Filter
// Mode) as from any other field, which the list would take for a search;
// Alt with a letter that no button takes (Alt+T is S&top only while a run
// goes) types nothing into the field that has the focus.
TEST(Layout, CtrlTabLeavesADropDownListAndAnAltLetterTypesNothing) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    auto* page = dynamic_cast<ScannerUIDlg*>(theApp.scannerPage);
    ASSERT_NE(page, nullptr);
    run.frame()->sheet()->showPage(page);
    QTabWidget* sheet = page->settingsSheet();
    int tab = -1;
    for (int i = 0; i < sheet->count(); ++i)
        if (sheet->widget(i) == page->options_ || sheet->widget(i)->isAncestorOf(page->options_)) tab = i;
    ASSERT_GE(tab, 0);
    for (CComboBoxStorage* list : {page->options_->mode, page->options_->filterMode}) {
        sheet->setCurrentIndex(tab);
        processEvents();
        QKeyEvent ctrlTab(QEvent::KeyPress, Qt::Key_Tab, Qt::ControlModifier, QStringLiteral("\t"));
        QApplication::sendEvent(list, &ctrlTab);
        EXPECT_EQ(sheet->currentIndex(), (tab + 1) % sheet->count());
    }

    QLineEdit* field = page->romPaths_->lineEdit();
    ASSERT_NE(field, nullptr);
    field->setText(QStringLiteral("/roms"));
    QKeyEvent altT(QEvent::KeyPress, Qt::Key_T, Qt::AltModifier, QStringLiteral("t"));
    QApplication::sendEvent(field, &altT);
    EXPECT_EQ(fromQ(field->text()), "/roms");
    // Typed without Alt, the letter goes in.
    QKeyEvent t(QEvent::KeyPress, Qt::Key_T, Qt::NoModifier, QStringLiteral("t"));
    QApplication::sendEvent(field, &t);
    EXPECT_EQ(fromQ(field->text()), "/romst");
}

namespace {

// The status line of a page, told at its width: drawn from its left edge
// and cut at its end as a left-aligned label of the cut text is, with the
// whole line in its tip.
void expectCutAtItsEnd(QWidget* page, const QString& line) {
    std::vector<StatusLine*> lines;
    for (QLabel* label : page->findChildren<QLabel*>())
        if (auto* line = dynamic_cast<StatusLine*>(label)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    StatusLine* status = lines.front();
    status->setText(line);
    processEvents();
    EXPECT_EQ(status->text(), line);
    EXPECT_EQ(status->toolTip(), line);
    EXPECT_TRUE(status->alignment() & Qt::AlignLeft);
    const QString shown = status->shownText();
    ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << fromQ(shown);
    EXPECT_TRUE(line.startsWith(shown.chopped(1))) << fromQ(shown);
    // Drawn as a label of the cut text would be, in its place.
    auto* cut = new QLabel(shown, status->parentWidget());
    cut->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    cut->setGeometry(status->geometry());
    cut->show();
    EXPECT_EQ(status->grab().toImage(), cut->grab().toImage());
    delete cut;
    // A line that fits shows whole.
    status->setText(QStringLiteral("done"));
    EXPECT_EQ(status->shownText(), "done");
    EXPECT_EQ(status->toolTip(), "done");
}

}  // namespace

// A status line longer than its row (a stopped fix's line, in a language
// whose words are longer) shows its start, "cancelled: fix stopped before",
// and is cut at its end, on every page that has one; the tip shows it whole.
TEST(Layout, AStatusLineTooLongForItsRowIsCutAtItsEndWithTheWholeLineInItsTip) {
    TempDir dir;
    StartedFrame run{dir / "settings.xml"};
    ASSERT_TRUE(run.started());
    const QString line = QStringLiteral(
        "cancelled: fix stopped before its first removal: 12345 of 12345 backups done, the rest stays where it was, "
        "and the rest of a line longer than any window is wide");
    for (ToolPage* page : {theApp.scannerPage, theApp.rebuilderPage, theApp.dir2datPage}) {
        SCOPED_TRACE(fromQ(page->caption()));
        run.frame()->sheet()->showPage(page);
        expectCutAtItsEnd(page, line);
    }
    ProfilerRun profiler(dir.path());
    profiler.page->show();
    expectCutAtItsEnd(profiler.page.get(), line);
}
