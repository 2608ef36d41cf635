#pragma once
// The main window: one tab sheet over its whole client area with the tool
// pages and the About page; restores and stores its rectangle and active
// tab, and passes the close to the application.
#include <functional>
#include <vector>

#include <QMargins>
#include <QTabWidget>
#include <QWidget>

#include "foundation/settings/settings.h"

class QLabel;
class QScreen;
class QTimer;

namespace kavrin {

class AboutDlg;
class DialogPage;
class ToolPage;

class MainPropertySheet final : public QTabWidget {
public:
    explicit MainPropertySheet(QWidget* parent = nullptr);

    // Built but never added to the tabs (null until the page exists).
    ToolPage* profilerPage = nullptr;
    ToolPage* scannerPage = nullptr;
    ToolPage* rebuilderPage = nullptr;
    ToolPage* dir2datPage = nullptr;
    AboutDlg* aboutPage = nullptr;

    // The pages on the tabs, in tab order.
    std::vector<DialogPage*> tabPages() const;
    // The tab that holds the page (each page scrolls inside its tab).
    void showPage(QWidget* page);
    DialogPage* currentPage() const;
    // The most room a page's tab asks for: a page larger than that scrolls.
    void capPageRoom(QSize room);
};

class KavrinUIFrame final : public QWidget {
public:
    KavrinUIFrame();
    ~KavrinUIFrame() override;

    MainPropertySheet* sheet() const { return sheet_; }
    QSize minimumFrameSize() const { return minimumSize_; }
    // Once shown, with its title bar and borders known: the whole window
    // moved and cut into its screen's work area, as far as its minimum size allows.
    void keepOnScreen();
    // The window's minimum: the pages' size, but no more than the screen's
    // work area leaves inside the window's border; pages that don't fit scroll.
    void fitMinimumToScreen(QScreen* screen);
    // The border the window manager draws (a guess until the window is shown).
    QMargins windowBorder() const;

    // A close refused while a page's worker runs: every tab says so, and
    // where only a restore of stored results ran, the window closes by
    // itself once it stopped.
    bool closePending() const { return closePending_; }

    // Posted by the last page to finish its start-up: a linked page follows
    // the active page's datfile source.
    void syncLinkedSource(QWidget* page);
    // Called once the start-up has finished (after the sync).
    std::function<void()> onStartUpFinished;

    // Stores the window's rectangle and active tab into the settings.
    void storeWindowState();

    // Moves the splitters of the Scanner and Rebuilder pages by the amount the
    // window shrank between the two rectangles.
    void adjustSplittersForShrink(const Rect& before, const Rect& after);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // While a close waits: closes once no page runs, or says that the user
    // must close again.
    void followPendingClose();
    // The notice of the waiting close; false once no page runs.
    bool showCloseNotice();

    MainPropertySheet* sheet_;
    QLabel* closeNotice_;
    QTimer* closeWatch_;
    bool closePending_ = false;
    bool closeByItself_ = false;
    bool screenWatched_ = false;
    QSize minimumSize_;
    Rect lastRect_;
    // The least window size at which no page scrolls.
    QSize unscrolledSize_;
};

// The rectangle at which the window opens: the stored one, moved and cut
// with the window's border (title bar and edges) into the work area of the
// screen nearest to it, when it meets that area; else the computed one.
// Both rectangles are the inner area, without the border.
Rect chooseStartRect(const Rect& computed, const Rect* stored, const QMargins& border);
// The inner rectangle moved and cut so that the window with its border lies in the area.
Rect fitWindowIntoArea(const Rect& inner, const QMargins& border, const Rect& area);
// The rectangle moved into the area, and cut to the area's size where it is larger.
Rect fitIntoArea(const Rect& rect, const Rect& area);

}  // namespace kavrin
