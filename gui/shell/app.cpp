/*
 * Owns the program's start, its settings and its end. Start-up loads the archive library, locks
 * the settings file against a second program, reads it and only then builds the window. Later
 * changes in the widgets restart a one-shot timer, and its timeout stores the idle pages and
 * writes the file. At the end the pages are saved one by one, the file is written a last time, and
 * the frame goes before the lock is released. The page pointers are borrowed from the frame's
 * sheet and are null outside its life.
 */
#include "gui/shell/app.h"

#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMetaObject>
#include <QSettings>
#include <QTabWidget>
#include <QTimer>

#include "foundation/archives/sevenzip/library.h"
#include "foundation/common/strings.h"
#include "foundation/files/program_folders.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/frame.h"
#include "gui/shell/pages.h"
#include "gui/shell/ui_controller.h"
#include "gui/shell/ui_support.h"

namespace kavrin {

SettingsPtr globalSettings;
double dpiFactor = 1.0;
KavrinUIApp theApp;

int scaledByDpi(double value) { return static_cast<int>(value * dpiFactor + 0.5); }

KavrinUIApp::KavrinUIApp() : loadLibrary([](std::string* error) { return loadSevenZipLibrary(error); }) {}

KavrinUIApp::~KavrinUIApp() { unlockSettings(); }

std::filesystem::path KavrinUIApp::settingsFile() const {
    if (!settingsPath.empty()) return settingsPath;
    return programFolders().settingsFile;
}

std::filesystem::path KavrinUIApp::settingsLockFile() const {
    std::filesystem::path lock = settingsFile();
    // The += appends to the name without a separator, so settings.xml is locked through
    // settings.xml.lock in the same folder.
    lock += ".lock";
    return lock;
}

// True means that the program may go on, even where no lock could be taken and the user was told
// so. False is kept for one case: another holder has the lock.
bool KavrinUIApp::lockSettings() {
    // flock belongs to the open file, not the process, so a lock still held from an earlier call
    // would make this one refuse itself.
    unlockSettings();
    const std::filesystem::path lockFile = settingsLockFile();
    // Where no lock can be taken the settings can't be written either: the
    // program runs, but says that nothing keeps a second one off them.
    auto tell = [&lockFile](int error) {
        uiServices().messageBoxes->showError(
            "kavrinUI", "can't lock " + pathText(lockFile) + " due to " +
                            std::error_code(error, std::generic_category()).message() +
                            "; another kavrinUI on these settings is not kept off, and they may not be saved");
        return true;
    };
    // On a first start in the user's folders the settings' folder is not
    // there yet; without it the lock could not be taken.
    std::error_code ec;
    // The error is not looked at, as a folder that could not be made shows up in the open below.
    if (lockFile.has_parent_path()) std::filesystem::create_directories(lockFile.parent_path(), ec);
    // O_NOFOLLOW refuses a symbolic link in place of the lock file. O_CLOEXEC keeps the descriptor
    // out of programs started from here, which would otherwise hold the lock after this one has
    // ended.
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tell(errno);
    int result;
    do result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? false : tell(error);
    }
    settingsLock_ = fd;
    return true;
}

// Closing the descriptor gives the lock up; the file itself stays on disk. The -1 lets
// lockSettings, closeFrame and the destructor all call this without closing twice.
void KavrinUIApp::unlockSettings() {
    if (settingsLock_ < 0) return;
    ::close(settingsLock_);
    settingsLock_ = -1;
}

bool KavrinUIApp::loadLibrariesAndSettings() {
    if (!loadLibrary(nullptr)) {
        uiServices().messageBoxes->showError("kavrinUI", LibraryLoadMessage);
        return false;
    }
    // Two programs on one settings file would each write it at close, the
    // last one over the other's: the second one says so and ends.
    if (!lockSettings()) {
        uiServices().messageBoxes->showError(
            "kavrinUI", std::string(AnotherRunningMessage) + " (" + pathText(settingsFile()) +
                            "); close it first, as only one may use these settings");
        return false;
    }
    globalSettings = makeSettings();
    globalSettings->load(settingsFile());
    return true;
}

bool KavrinUIApp::InitInstance() {
    scannerPage = rebuilderPage = profilerPage = dir2datPage = nullptr;
    saved = {};
    pendingPageCount = 0;
    currentProfileId.clear();
    settingsWritten = false;
    globalSettings.reset();
    if (!loadLibrariesAndSettings()) {
        // No page exists yet and globalSettings is null, so nothing is stored or written here; the
        // call serves to release the archive library.
        saveAllPages();
        return false;
    }
    // Qt's file dialogs keep the folders they visited in "QtProject.conf":
    // a copy that keeps its files beside itself keeps that one there too.
    if (!settingsPath.empty() || programFolders().besideProgram) {
        // Done before the frame is made, since setPath has no effect on QSettings objects that
        // already exist.
        const QString folder = toQ(pathText(settingsFile().parent_path()));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    }
    frame_ = std::make_unique<KavrinUIFrame>();
    settingsTimer_ = new QTimer(frame_.get());
    settingsTimer_->setSingleShot(true);
    settingsTimer_->setInterval(SettingsWritePause);
    QObject::connect(settingsTimer_, &QTimer::timeout, frame_.get(), [this] {
        // Not while the user types into a box: taking the typed text in
        // would refill the box under the cursor.
        const auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        const auto* box = edit ? dynamic_cast<CComboBoxStorage*>(edit->parentWidget()) : nullptr;
        // Text that matches no entry of the box counts as still being typed: the timer starts
        // again and the write waits for another pause.
        if (box && box->selectedIndex() < 0 && !edit->text().trimmed().isEmpty()) {
            settingsTimer_->start();
            return;
        }
        writeSettingsNow();
    });
    MainPropertySheet* sheet = frame_->sheet();
    scannerPage = sheet->scannerPage;
    rebuilderPage = sheet->rebuilderPage;
    profilerPage = sheet->profilerPage;
    dir2datPage = sheet->dir2datPage;
    frame_->show();
    frame_->keepOnScreen();
    frame_->setWindowIcon(programIcon());
    return true;
}

void KavrinUIApp::closeFrame() {
    // The frame owns the timer and the pages, so the pointers are cleared before it is destroyed.
    settingsTimer_ = nullptr;
    scannerPage = rebuilderPage = profilerPage = dir2datPage = nullptr;
    frame_.reset();
    unlockSettings();
}

// Can be called again after a false: pages that were stored are marked in saved and skipped. If
// only the second page refuses, the next call asks that page alone, and the file is written once
// it agrees.
bool KavrinUIApp::saveAllPages() {
    ToolPage* pages[] = {scannerPage, rebuilderPage, profilerPage, dir2datPage};
    // The open profile's values first, while the Scanner and Rebuilder pages
    // still show them: storing their state may move them to another source.
    if (profilerPage) profilerPage->saveProfileSettings();
    bool allSaved = true;
    for (std::size_t i = 0; i < 4; ++i) {
        if (saved[i]) continue;
        ToolPage* page = pages[i];
        // A page that does not exist or never finished its start-up has nothing to store.
        const bool result = !page || !page->isInitialised() || page->saveState();
        saved[i] = result;
        allSaved = allSaved && result;
    }
    if (!allSaved) return false;
    Logger logger;
    for (ToolPage* page : pages) {
        if (page && page->getLogger()) {
            logger = page->getLogger();
            break;
        }
    }
    saveSettings(logger);
    return true;
}

bool writeSettingsFile(const Settings& settings, const std::filesystem::path& path, const Logger& logger) {
    std::string reason;
    // The user's configuration folder may not be there yet.
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (settings.save(path, reason)) return true;
    const std::string message = "can't write " + pathText(path) + " due to " + reason;
    std::fprintf(stderr, "%s\n", message.c_str());
    if (logger) logger->error("{}", message);
    return false;
}

void KavrinUIApp::writeSettingsNow() {
    if (!globalSettings || !frame_ || storingSettings_) return;
    if (settingsTimer_) settingsTimer_->stop();
    // Storing can change widgets, and their signals lead to settingsChanged; the flag keeps them
    // from starting the timer again and this method from being entered twice.
    storingSettings_ = true;
    frame_->storeWindowState();
    Logger logger;
    for (ToolPage* page : {scannerPage, rebuilderPage, profilerPage, dir2datPage}) {
        if (!page || !page->isInitialised()) continue;
        if (!logger) logger = page->getLogger();
        // A running page keeps the values it stored last, but its logger, taken just above, can
        // still report a failed write.
        if (page->isRunning()) continue;
        if (page->controller()) page->controller()->saveLayout();
        page->storeState();
    }
    storingSettings_ = false;
    const std::filesystem::path path = settingsFile();
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::string reason;
    settingsWritten = globalSettings->save(path, reason);
    // A lasting failure is told once: the first one is logged, the following ones are silent, and
    // a good write clears the flag so that a later failure is told again.
    if (settingsWritten || settingsWriteFailed_) {
        settingsWriteFailed_ = !settingsWritten;
        return;
    }
    settingsWriteFailed_ = true;
    const std::string message = "can't write " + pathText(path) + " due to " + reason;
    std::fprintf(stderr, "%s\n", message.c_str());
    if (logger) logger->error("{}", message);
}

void KavrinUIApp::settingsChanged() {
    if (storingSettings_ || !settingsTimer_) return;
    // Starting an active timer begins its pause anew, so a burst of changes ends in one write
    // after the last of them.
    settingsTimer_->start();
}

bool KavrinUIApp::settingsWritePending() const { return settingsTimer_ && settingsTimer_->isActive(); }

// Reaches only the widgets that exist at the call, so it belongs after the pages are built. A
// second call would connect each of them twice.
void KavrinUIApp::watchSettingsChanges() {
    if (!frame_ || !settingsTimer_) return;
    // The connections end with the timer, which ends with the frame.
    QObject* context = settingsTimer_;
    auto changed = [this] { settingsChanged(); };
    for (QAbstractButton* button : frame_->findChildren<QAbstractButton*>())
        if (button->isCheckable()) QObject::connect(button, &QAbstractButton::toggled, context, changed);
    for (QComboBox* box : frame_->findChildren<QComboBox*>()) {
        QObject::connect(box, &QComboBox::currentIndexChanged, context, changed);
        if (QLineEdit* edit = box->lineEdit()) QObject::connect(edit, &QLineEdit::editingFinished, context, changed);
    }
    // The edit inside a combo box was connected with its box above and is passed over here.
    for (QLineEdit* edit : frame_->findChildren<QLineEdit*>())
        if (!qobject_cast<QComboBox*>(edit->parentWidget()))
            QObject::connect(edit, &QLineEdit::editingFinished, context, changed);
    for (QTabWidget* tabs : frame_->findChildren<QTabWidget*>())
        QObject::connect(tabs, &QTabWidget::currentChanged, context, changed);
}

void KavrinUIApp::saveSettings(const Logger& logger) {
    // The file is written below, so a write still waiting on the timer is dropped.
    if (settingsTimer_) settingsTimer_->stop();
    if (globalSettings) {
        globalSettings->removeTempFolder(ModuleScanner, logger);
        globalSettings->removeTempFolder(ModuleRebuilder, logger);
        settingsWritten = writeSettingsFile(*globalSettings, settingsFile(), logger);
    }
    releaseSevenZipLibrary();
}

void KavrinUIApp::pageStartUpFinished(QWidget* page) {
    // Only the page that brings the count to zero goes on. The call is queued, so it runs after
    // this page's start-up code has returned, and it is dropped if the frame is destroyed first.
    if (--pendingPageCount != 0 || !frame_) return;
    KavrinUIFrame* frame = frame_.get();
    QMetaObject::invokeMethod(frame, [frame, page] { frame->syncLinkedSource(page); }, Qt::QueuedConnection);
}

}  // namespace kavrin

namespace kavrin {

int runGuiProgram(QApplication& application) {
    useProgramStyle();
    if (!theApp.InitInstance()) return 1;
    KavrinUIFrame* frame = theApp.frame();
    const QString screenshot = qEnvironmentVariable("KAVRINUI_SCREENSHOT");
    const bool quitAfterStart = qEnvironmentVariableIsSet("KAVRINUI_QUIT_AFTER_START");
    if (!screenshot.isEmpty() || quitAfterStart) {
        frame->onStartUpFinished = [frame, screenshot] {
            QTimer::singleShot(300, frame, [frame, screenshot] {
                if (!screenshot.isEmpty() && !frame->grab().save(screenshot))
                    std::fprintf(stderr, "can't write %s\n", screenshot.toLocal8Bit().constData());
                frame->close();
            });
        };
    }
    const int code = application.exec();
    // theApp is a global and outlives the QApplication, so the widgets have to be destroyed here,
    // while the application object still exists.
    theApp.closeFrame();
    return code;
}

}  // namespace kavrin
