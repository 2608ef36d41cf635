#pragma once
// The GUI application: loads the 7-Zip library and the settings before any
// window exists, creates the frame, counts the pages still starting, and at
// close decides whether the program may end, stores every page's state and
// writes "settings.xml".
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/common/logging.h"
#include "foundation/settings/settings.h"

class QTimer;
class QWidget;

namespace kavrin {

class KavrinUIFrame;
class ToolPage;

class KavrinUIApp {
public:
    KavrinUIApp();
    ~KavrinUIApp();

    // Loads the library and the settings and shows the frame; false (after a
    // message box) when the 7-Zip library cannot be loaded.
    bool InitInstance();
    bool loadLibrariesAndSettings();
    // Writes the open profile's settings, then asks every page to store its
    // state; false when a page's worker still runs.
    bool saveAllPages();
    // Removes the temporary folders, writes "settings.xml" and releases the
    // library; the logger may be empty.
    void saveSettings(const Logger& logger);
    // Stores the window's and every page's state as they stand and writes
    // "settings.xml" whole (see Settings::save), so that a kill, a crash or a
    // power cut keeps what was typed. A page whose run goes on keeps what it
    // was stored with as the run started. A failed write is told once, and
    // again only after a write that succeeded.
    void writeSettingsNow();
    // A setting changed: the file is written once the changes pause (the
    // user left the box typed into), with every change meanwhile.
    void settingsChanged();
    // Watches the frame's controls for changes (after the start-up).
    void watchSettingsChanges();
    // Whether a write after a change waits.
    bool settingsWritePending() const;
    // A main page (or the About page) finished its start-up; the last one
    // tells the frame.
    void pageStartUpFinished(QWidget* page);

    KavrinUIFrame* frame() const { return frame_.get(); }
    // Destroys the frame and forgets the pages (after the event loop).
    void closeFrame();

    ToolPage* scannerPage = nullptr;
    ToolPage* rebuilderPage = nullptr;
    ToolPage* profilerPage = nullptr;
    ToolPage* dir2datPage = nullptr;
    std::array<bool, 4> saved{};
    std::int64_t pendingPageCount = 0;
    std::string currentProfileId;

    // What tests replace: the library loader and the settings file's path
    // (empty: the one programFolders gives, the console program's too).
    std::function<bool(std::string*)> loadLibrary;
    std::filesystem::path settingsPath;
    // The folder of "scans", "fixdats" and "exports" for the pages made from
    // now on (empty: the data folder programFolders gives).
    std::filesystem::path programFolder;
    // Result of the last write of the settings file.
    bool settingsWritten = false;

    std::filesystem::path settingsFile() const;
    // The lock file beside the settings file that one running program holds.
    std::filesystem::path settingsLockFile() const;

private:
    // Takes the settings lock; false when another program holds it.
    bool lockSettings();
    void unlockSettings();

    std::unique_ptr<KavrinUIFrame> frame_;
    // The pause after a change before the write; owned by the frame.
    QTimer* settingsTimer_ = nullptr;
    // Storing the pages' state changes their controls: no change of the user's.
    bool storingSettings_ = false;
    bool settingsWriteFailed_ = false;
    // Descriptor of the held lock file, -1 when none; the system lets the
    // lock go with the process, so a crash leaves no stale lock.
    int settingsLock_ = -1;
};

extern KavrinUIApp theApp;

// The pause after a change of settings before they are written (ms).
inline constexpr int SettingsWritePause = 500;
// The message shown when the 7-Zip library cannot be loaded.
inline constexpr const char* LibraryLoadMessage = "can't load 7z.so";
// The start of the message shown when another program uses the settings file.
inline constexpr const char* AnotherRunningMessage = "another kavrinUI is running from this folder";

// Writes the settings (atomically, see Settings::save) and reports a failure
// on standard error and through the logger.
bool writeSettingsFile(const Settings& settings, const std::filesystem::path& path, const Logger& logger);

}  // namespace kavrin

class QApplication;

namespace kavrin {

// The program: Fusion style, start-up, the event loop, the end. With
// KAVRINUI_SCREENSHOT set to a file name, the window is saved there as an
// image once it has started, and closed; with KAVRINUI_QUIT_AFTER_START it
// is closed at once after the start-up (for smoke tests).
int runGuiProgram(QApplication& application);

}  // namespace kavrin
