#include "gui/shell/frame.h"

#include <algorithm>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "gui/dir2dat/dir2dat_page.h"
#include "gui/rebuilder/rebuilder_page.h"
#include "gui/scanner/scanner_page.h"
#include "gui/shell/app.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui/shell/pages.h"
#include "gui/shell/ui_controller.h"
#include "gui/shell/ui_support.h"

namespace kavrin {

namespace {

// A tab's scroll area: it asks for its page's whole size, up to the room
// the screen leaves; a page larger than the tab scrolls.
class PageScroller final : public QScrollArea {
public:
    explicit PageScroller(DialogPage* page) {
        setFrameShape(QFrame::NoFrame);
        setFocusPolicy(Qt::NoFocus);
        setWidgetResizable(true);
        setWidget(page);
    }
    void setRoom(QSize room) {
        room_ = room;
        updateGeometry();
    }
    QSize minimumSizeHint() const override {
        const QSize page = widget()->minimumSize();
        QSize wanted = page.boundedTo(room_);
        // A scroll bar along one side takes room from the other.
        if (wanted.height() < page.height()) wanted.rwidth() += verticalScrollBar()->sizeHint().width();
        if (wanted.width() < page.width()) wanted.rheight() += horizontalScrollBar()->sizeHint().height();
        return wanted.boundedTo(room_);
    }
    QSize sizeHint() const override { return minimumSizeHint(); }

private:
    QSize room_{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
};

// Alt with a letter is a button's key (S&top while a run goes); one that no
// button takes types nothing into the field that has the focus.
class AltKeysTypeNothing final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !qobject_cast<QWidget*>(watched)) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const auto modifiers = key->modifiers();
        if (!(modifiers & Qt::AltModifier) || (modifiers & Qt::ControlModifier)) return false;
        // Alt+Down (a list's drop-down) and the like type nothing anyway.
        return !key->text().isEmpty() && key->text().front().isPrint();
    }
};

}  // namespace

MainPropertySheet::MainPropertySheet(QWidget* parent) : QTabWidget(parent) {
    scannerPage = new ScannerUIDlg(this);
    rebuilderPage = new RebuilderUIDlg(this);
    dir2datPage = new Dir2DatUIDlg(this);
    aboutPage = new AboutDlg(this);
    for (DialogPage* page : tabPages()) {
        // A page is never laid out smaller than its template: where the
        // window is smaller, the page scrolls in its tab.
        page->setMinimumSize(page->templateSize());
        addTab(new PageScroller(page), page->caption());
    }
}

std::vector<DialogPage*> MainPropertySheet::tabPages() const {
    return {scannerPage, rebuilderPage, dir2datPage, aboutPage};
}

void MainPropertySheet::showPage(QWidget* page) {
    for (int i = 0; i < count(); ++i)
        if (auto* scroller = qobject_cast<QScrollArea*>(widget(i)); scroller && scroller->widget() == page)
            setCurrentIndex(i);
}

DialogPage* MainPropertySheet::currentPage() const {
    auto* scroller = qobject_cast<QScrollArea*>(currentWidget());
    return scroller ? dynamic_cast<DialogPage*>(scroller->widget()) : nullptr;
}

void MainPropertySheet::capPageRoom(QSize room) {
    for (int i = 0; i < count(); ++i)
        if (auto* scroller = dynamic_cast<PageScroller*>(widget(i))) scroller->setRoom(room);
}

namespace {

// Area of the overlap of two rectangles (0 when apart).
long long overlap(const QRect& a, const QRect& b) {
    const QRect common = a.intersected(b);
    return common.isEmpty() ? 0 : static_cast<long long>(common.width()) * common.height();
}

long long distanceSquared(const QRect& a, const QRect& b) {
    const long long dx = std::max({0, b.left() - a.right(), a.left() - b.right()});
    const long long dy = std::max({0, b.top() - a.bottom(), a.top() - b.bottom()});
    return dx * dx + dy * dy;
}

}  // namespace

Rect fitWindowIntoArea(const Rect& inner, const QMargins& border, const Rect& area) {
    const QRect outer = toQRect(fitIntoArea(toRect(toQRect(inner).marginsAdded(border)), area));
    return toRect(outer.marginsRemoved(border));
}

Rect chooseStartRect(const Rect& computed, const Rect* stored, const QMargins& border) {
    if (!stored) return computed;
    const QRect candidate = toQRect(*stored);
    if (candidate.isEmpty()) return computed;
    // The screen nearest to the candidate: the most overlap, else the least distance.
    QScreen* nearest = nullptr;
    long long bestOverlap = -1;
    long long bestDistance = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const long long area = overlap(candidate, screen->geometry());
        const long long distance = distanceSquared(candidate, screen->geometry());
        if (!nearest || area > bestOverlap || (area == 0 && bestOverlap == 0 && distance < bestDistance)) {
            nearest = screen;
            bestOverlap = area;
            bestDistance = distance;
        }
    }
    if (!nearest || !candidate.intersects(nearest->availableGeometry())) return computed;
    // A rectangle saved on a larger screen, or at a smaller scale, would
    // leave the buttons or the title bar out of reach.
    return fitWindowIntoArea(*stored, border, toRect(nearest->availableGeometry()));
}

Rect fitIntoArea(const Rect& rect, const Rect& area) {
    const int width = std::min(rect.right - rect.left, area.right - area.left);
    const int height = std::min(rect.bottom - rect.top, area.bottom - area.top);
    const int left = std::clamp(rect.left, area.left, area.right - width);
    const int top = std::clamp(rect.top, area.top, area.bottom - height);
    return {left, top, left + width, top + height};
}

KavrinUIFrame::KavrinUIFrame() {
    setWindowTitle(QStringLiteral("kavrinUI"));
    QCoreApplication::instance()->installEventFilter(new AltKeysTypeNothing(this));
    sheet_ = new MainPropertySheet(this);
    // Seen on every tab while a close waits for a worker.
    closeNotice_ = new QLabel;
    closeNotice_->setObjectName(QStringLiteral("closeNotice"));
    closeNotice_->setStyleSheet(QStringLiteral("QLabel { color: #b00000; font-weight: bold; padding: 0 6px; }"));
    closeNotice_->hide();
    sheet_->setCornerWidget(closeNotice_, Qt::TopRightCorner);
    closeWatch_ = new QTimer(this);
    closeWatch_->setInterval(100);
    connect(closeWatch_, &QTimer::timeout, this, [this] { followPendingClose(); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sheet_);

    // Centred in the primary screen's work area first.
    QScreen* primary = QGuiApplication::primaryScreen();
    const QRect work = primary ? primary->availableGeometry() : QRect(0, 0, 1024, 768);
    setGeometry(QRect(work.center() - QPoint(250, 200), QSize(500, 400)));

    dpiFactor = logicalDpiX() > 0 ? logicalDpiX() / 96.0 : 1.0;
    theApp.pendingPageCount = static_cast<std::int64_t>(sheet_->tabPages().size());

    // The window's size is the page's, and it cannot be made smaller, as
    // far as the screen has room.
    fitMinimumToScreen(primary);
    // Centred with its frame: the title bar lies above the inner area.
    const QMargins border = windowBorder();
    const QSize outer = minimumSize_.grownBy(border);
    const QRect centred(work.center() - QPoint(outer.width() / 2, outer.height() / 2), outer);
    setGeometry(toQRect(fitWindowIntoArea(toRect(centred.marginsRemoved(border)), border, toRect(work))));

    Rect stored;
    const bool hasStored = globalSettings && globalSettings->getRect("Kavrin/UI/window/uicMain", stored, dpiFactor);
    const Rect start = chooseStartRect(toRect(geometry()), hasStored ? &stored : nullptr, border);
    // A stored rectangle may lie on another screen.
    if (QScreen* at = QGuiApplication::screenAt(toQRect(start).center()); at && at != primary) fitMinimumToScreen(at);
    setGeometry(toQRect(start));

    for (DialogPage* page : sheet_->tabPages()) page->createWindow();
    const std::string active = globalSettings ? globalSettings->getValue("Kavrin/UI/activeTab") : std::string();
    sheet_->setCurrentIndex(storedTabIndex(active, sheet_->count()));
}

KavrinUIFrame::~KavrinUIFrame() = default;

QMargins KavrinUIFrame::windowBorder() const {
    if (const QWindow* window = windowHandle(); window && isVisible()) {
        const QMargins drawn = window->frameMargins();
        if (!drawn.isNull()) return drawn;
    }
    // Not framed yet (or by no window manager): room for a title bar and edges.
    // Wide enough for the edges window managers draw (openbox: 5 at the bottom).
    const int edge = 8;
    const int title = std::max(style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this), 2 * fontMetrics().height());
    return {edge, title + edge, edge, edge};
}

void KavrinUIFrame::fitMinimumToScreen(QScreen* screen) {
    QSize largestPage;
    for (const DialogPage* page : sheet_->tabPages()) largestPage = largestPage.expandedTo(page->minimumSize());
    QSize room(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    auto wanted = [&] {
        sheet_->capPageRoom(room);
        sheet_->updateGeometry();
        layout()->invalidate();
        return minimumSizeHint();
    };
    QSize least = wanted();
    unscrolledSize_ = least;
    if (screen) {
        const QSize area = screen->availableGeometry().marginsRemoved(windowBorder()).size();
        // A page's least size can't go below this: the tabs and a few rows stay usable.
        const QSize floor(320, 240);
        // A cut along one side adds a scroll bar along the other: a few rounds.
        for (int round = 0; round < 3 && (least.width() > area.width() || least.height() > area.height()); ++round) {
            if (least.width() > area.width())
                room.setWidth(std::max(floor.width(), std::min(room.width(), largestPage.width()) - (least.width() - area.width())));
            if (least.height() > area.height())
                room.setHeight(
                    std::max(floor.height(), std::min(room.height(), largestPage.height()) - (least.height() - area.height())));
            least = wanted();
        }
    }
    minimumSize_ = least;
    setMinimumSize(minimumSize_);
}

void KavrinUIFrame::keepOnScreen() {
    if (!screen()) return;
    // The border is known now (where a window manager draws one).
    fitMinimumToScreen(screen());
    const QRect inner = geometry();
    const QRect fitted = toQRect(fitWindowIntoArea(toRect(inner), windowBorder(), toRect(screen()->availableGeometry())));
    if (fitted != inner) setGeometry(fitted);
}

void KavrinUIFrame::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (screenWatched_ || !windowHandle()) return;
    screenWatched_ = true;
    // Moved onto another screen: the least size follows that screen's room.
    connect(windowHandle(), &QWindow::screenChanged, this, [this](QScreen* screen) { fitMinimumToScreen(screen); });
}

void KavrinUIFrame::storeWindowState() {
    if (!globalSettings) return;
    globalSettings->setRect("Kavrin/UI/window/uicMain", toRect(geometry()), dpiFactor);
    globalSettings->setValue("Kavrin/UI/activeTab", std::to_string(sheet_->currentIndex()));
}

void KavrinUIFrame::closeEvent(QCloseEvent* event) {
    storeWindowState();
    if (theApp.saveAllPages()) {
        closePending_ = false;
        closeWatch_->stop();
        closeNotice_->hide();
        event->accept();
        return;
    }
    event->ignore();
    // Only a restore of stored results keeps the window: nothing the user
    // started is cut short, so the window closes by itself once it stopped.
    closePending_ = true;
    closeByItself_ = true;
    showCloseNotice();
    closeWatch_->start();
}

bool KavrinUIFrame::showCloseNotice() {
    bool running = false;
    for (ToolPage* page : {sheet_->scannerPage, sheet_->rebuilderPage, sheet_->dir2datPage}) {
        if (!page || !page->isRunning()) continue;
        running = true;
        if (!page->isRestoring()) closeByItself_ = false;
    }
    if (running)
        closeNotice_->setText(closeByItself_ ? QStringLiteral("Closing once the restore has stopped...")
                                             : QStringLiteral("Stop requested, close again once stopped"));
    closeNotice_->show();
    return running;
}

void KavrinUIFrame::followPendingClose() {
    if (showCloseNotice()) return;
    closeWatch_->stop();
    if (closeByItself_) {
        close();
        return;
    }
    closePending_ = false;
    closeNotice_->setText(QStringLiteral("Stopped, close again to end"));
    closeNotice_->show();
}

void KavrinUIFrame::adjustSplittersForShrink(const Rect& before, const Rect& after) {
    auto shrink = [](int oldStart, int oldEnd, int newStart, int newEnd) {
        if (newEnd - newStart == oldEnd - oldStart) return 0;
        if (newStart > oldStart) return newStart - oldStart;
        if (newStart == oldStart && newEnd < oldEnd) return oldEnd - newEnd;
        return 0;
    };
    // Below the pages' whole size the pages scroll instead of shrinking:
    // only the shrink above that size moves a splitter.
    auto pageShrink = [](int shrunk, int oldSize, int newSize, int whole) {
        return shrunk == 0 ? 0 : std::clamp(std::max(oldSize, whole) - std::max(newSize, whole), 0, shrunk);
    };
    const int dx = pageShrink(shrink(before.left, before.right, after.left, after.right), before.right - before.left,
                              after.right - after.left, unscrolledSize_.width());
    const int dy = pageShrink(shrink(before.top, before.bottom, after.top, after.bottom), before.bottom - before.top,
                              after.bottom - after.top, unscrolledSize_.height());
    if (dx == 0 && dy == 0) return;
    for (ToolPage* page : {sheet_->scannerPage, sheet_->rebuilderPage}) {
        if (!page || !page->isInitialised() || !page->controller()) continue;
        UIController* controller = page->controller();
        for (const SplitterBar& splitter : controller->splitters()) {
            if (splitter.orientation == SplitterVertical)
                controller->moveSplitter(splitter, dx, 0);
            else
                controller->moveSplitter(splitter, 0, dy);
        }
        // The pages have laid out for the new size already; follow the moved bars.
        controller->updateLayout(4);
        page->fitSettingsSheet();
    }
}

void KavrinUIFrame::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const Rect now = toRect(geometry());
    if (lastRect_ != Rect{}) adjustSplittersForShrink(lastRect_, now);
    lastRect_ = now;
}

void KavrinUIFrame::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // A move alone is no shrink: the next resize compares with the moved rectangle.
    lastRect_ = toRect(geometry());
}

void KavrinUIFrame::syncLinkedSource(QWidget*) {
    const bool linked = globalSettings && globalSettings->getBool("Kavrin/UI/linkScannerRebuilder");
    auto follow = [&](ToolPage* active, ToolPage* other, const char* refusal) {
        if (!active || sheet_->currentPage() != active || !active->sourceBox()) return;
        const std::string source = active->sourceBox()->getCurrent();
        if (!linked || !other) return;
        if (other->isRunning()) {
            if (auto logger = active->getLogger()) logger->warn(refusal);
            return;
        }
        other->followSource(source);
    };
    follow(theApp.scannerPage, theApp.rebuilderPage, "can't switch rebuilder's XML/EXE because rebuild is running");
    follow(theApp.rebuilderPage, theApp.scannerPage, "can't switch scanner's XML/EXE because scan is running");
    // From now on a change is the user's: the start-up itself writes nothing.
    theApp.watchSettingsChanges();
    if (onStartUpFinished) onStartUpFinished();
}

}  // namespace kavrin
