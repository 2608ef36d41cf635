#pragma once
// What the GUI tests share: the offscreen application, stubbed dialogs, and
// a started frame over a settings file in a test folder.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>

#include "gui/shell/app.h"
#include "gui/shell/bridges.h"
#include "gui/shell/frame.h"
#include "gui/shell/pages.h"
#include "gui/shell/ui_support.h"
#include "support/temp_dir.h"

namespace kavrin::test {

class StubMessageBoxes final : public MessageBoxes {
public:
    std::vector<std::string> shown;
    bool answer = true;
    // Done while a question is open, as a user or another program would.
    std::function<void()> whileAsked;
    void showError(const std::string& caption, const std::string& text) override { shown.push_back(text); }
    bool askYesNo(const std::string& caption, const std::string& text) override {
        shown.push_back(text);
        if (whileAsked) std::exchange(whileAsked, nullptr)();
        return answer;
    }
};

class StubFilePickers final : public FilePickers {
public:
    std::optional<std::string> file;
    std::vector<std::string> folders;
    std::string lastStart;
    bool lastMultiple = false;
    std::optional<std::string> openFile(const std::string& startFile, const std::string& filter,
                                        const std::string&) override {
        lastStart = startFile;
        lastFilter = filter;
        return file;
    }
    // What openFiles answers, and the filter it was last asked with.
    std::vector<std::string> files;
    std::string lastFilter;
    std::vector<std::string> openFiles(const std::string& startFolder, const std::string& filter,
                                       const std::string&) override {
        lastStart = startFolder;
        lastFilter = filter;
        return files;
    }
    std::optional<std::string> saveFile(const std::string& startFile, const std::string&,
                                        const std::string&) override {
        lastStart = startFile;
        ++saves;
        return file;
    }
    int saves = 0;
    std::vector<std::string> pickFolders(const std::string& startFolder, bool multiple) override {
        lastStart = startFolder;
        lastMultiple = multiple;
        return folders;
    }
};

// A datfile of one set with one rom "a.bin" holding "abc".
inline constexpr const char* TinyDat = R"(<?xml version="1.0"?>
<mame build="test">
  <machine name="game"><description>Game</description>
    <rom name="a.bin" size="3" crc="352441c2" sha1="a9993e364706816aba3e25717850c26c9cd0d89d"/>
  </machine>
</mame>
)";

// The services the tests installed (main.cpp does it before any test).
StubMessageBoxes& messageBoxes();
StubFilePickers& filePickers();

// Runs the event loop until the condition holds; false, with a failure,
// when it never did within the runs' limit (a hang, not a measurement).
bool processUntil(const std::function<bool()>& condition);
void processEvents();

// The log list of a tool page.
CFastListCtrl* logListOf(const ToolPage* page);
// The message of each row of a log list (none for a null list); whether a
// row's message is text, or starts with it.
std::vector<std::string> logMessages(const CFastListCtrl* list);
bool logHas(const CFastListCtrl* list, const std::string& text);
bool logHasStart(const CFastListCtrl* list, const std::string& start);
// Whether the list holds a run's closing line ("Done, overall time ...",
// "Cancelled" for a stopped run, or "Refused" or "Failed" for a run that failed).
bool logHasRunEnd(const CFastListCtrl* list);

// The pages made while it lives keep "scans", "fixdats" and "exports" there.
struct ProgramFolderAt {
    explicit ProgramFolderAt(const std::filesystem::path& folder) { theApp.programFolder = folder; }
    ~ProgramFolderAt() { theApp.programFolder.clear(); }
    ProgramFolderAt(const ProgramFolderAt&) = delete;
    ProgramFolderAt& operator=(const ProgramFolderAt&) = delete;
};

// One run of the program: settings in the test's folder, a loadable
// library, the frame started and its start-up finished.
class StartedFrame {
public:
    explicit StartedFrame(const std::filesystem::path& settingsFile, bool libraryLoads = true);
    ~StartedFrame();
    bool started() const { return started_; }
    KavrinUIFrame* frame() const { return theApp.frame(); }
    // Closes the window as the user would; true when it closed.
    bool close();

private:
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace kavrin::test
