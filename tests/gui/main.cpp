// The GUI tests run offscreen, in one application object for all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <QApplication>
#include <QElapsedTimer>

#include "foundation/run/stop_signals.h"
#include "gui/shell/ui_controller.h"
#include "gui_support.h"
#include "support/partner_wait.h"

namespace kavrin::test {

namespace {
std::shared_ptr<StubMessageBoxes> stubBoxes = std::make_shared<StubMessageBoxes>();
std::shared_ptr<StubFilePickers> stubPickers = std::make_shared<StubFilePickers>();
}  // namespace

StubMessageBoxes& messageBoxes() { return *stubBoxes; }
StubFilePickers& filePickers() { return *stubPickers; }

CFastListCtrl* logListOf(const ToolPage* page) {
    auto* controller = dynamic_cast<ToolPageUIController*>(page->controller());
    return controller ? dynamic_cast<CFastListCtrl*>(page->item(controller->layout().logList)) : nullptr;
}

std::vector<std::string> logMessages(const CFastListCtrl* list) {
    std::vector<std::string> texts;
    for (int i = 0; list && i < list->topLevelItemCount(); ++i)
        texts.push_back(fromQ(list->topLevelItem(i)->text(LogMessage)));
    return texts;
}

bool logHas(const CFastListCtrl* list, const std::string& text) {
    const auto texts = logMessages(list);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool logHasStart(const CFastListCtrl* list, const std::string& start) {
    for (const auto& line : logMessages(list))
        if (line.starts_with(start)) return true;
    return false;
}

bool logHasRunEnd(const CFastListCtrl* list) {
    for (const char* ending : {"Done, overall time", "Refused, overall time", "Failed, overall time",
                              "Cancelled, overall time"})
        if (logHasStart(list, ending)) return true;
    return false;
}

void processEvents() { QApplication::processEvents(QEventLoop::AllEvents, 50); }

bool processUntil(const std::function<bool()>& condition) {
    // A hang guard only: a whole run of the program may be what is awaited,
    // on a machine as busy as it gets.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRunLimit).count();
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit) {
            ADD_FAILURE() << "the awaited state of the windows was not reached " << withinLimit(kRunLimit);
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

StartedFrame::StartedFrame(const std::filesystem::path& settingsFile, bool libraryLoads) {
    theApp.settingsPath = settingsFile;
    theApp.loadLibrary = [libraryLoads](std::string*) { return libraryLoads; };
    started_ = theApp.InitInstance();
    if (!started_) return;
    frame()->onStartUpFinished = [this] { finished_ = true; };
    started_ = processUntil([this] { return finished_; });
}

StartedFrame::~StartedFrame() {
    if (theApp.frame() && theApp.frame()->isVisible()) {
        // Let any test-made running flag go so that the close is accepted.
        for (ToolPage* page : {theApp.scannerPage, theApp.rebuilderPage, theApp.dir2datPage})
            if (page) page->running = false;
        theApp.frame()->close();
    }
    theApp.closeFrame();
}

bool StartedFrame::close() {
    theApp.frame()->close();
    processEvents();
    return !theApp.frame()->isVisible();
}

}  // namespace kavrin::test

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" KAVRIN_OFFSCREEN_CONFIG);
    // As the program's main does, before Qt starts a thread: the stop signals
    // go to the watcher only (the death tests of a stop signal rely on it).
    kavrin::takeStopSignals();
    // A listing of the tests (ctest asks for one before it runs them) needs
    // no screen: starting one costs more than the listing.
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    QApplication application(argc, argv);
    kavrin::useProgramStyle();
    kavrin::uiServices().messageBoxes = kavrin::test::stubBoxes;
    kavrin::uiServices().filePickers = kavrin::test::stubPickers;
    return RUN_ALL_TESTS();
}
