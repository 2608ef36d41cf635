#include "gui/shell/frame.h"

#include <algorithm>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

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

MainPropertySheet::MainPropertySheet(QWidget* parent) : QTabWidget(parent) {
    scannerPage = new ScannerUIDlg(this);
    rebuilderPage = new RebuilderUIDlg(this);
    dir2datPage = new Dir2DatUIDlg(this);
    aboutPage = new AboutDlg(this);
    for (DialogPage* page : tabPages()) {
        // The frame cannot become smaller than a page's template.
        page->setMinimumSize(page->templateSize());
        addTab(page, page->caption());
    }
}

std::vector<DialogPage*> MainPropertySheet::tabPages() const {
    return {scannerPage, rebuilderPage, dir2datPage, aboutPage};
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

Rect chooseStartRect(const Rect& computed, const Rect* stored) {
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
    // A rectangle saved on a larger screen would leave the buttons out of reach.
    return fitIntoArea(*stored, toRect(nearest->availableGeometry()));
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
    sheet_ = new MainPropertySheet(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sheet_);

    // Centred in the primary screen's work area first.
    const QRect work = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                        : QRect(0, 0, 1024, 768);
    setGeometry(QRect(work.center() - QPoint(250, 200), QSize(500, 400)));

    dpiFactor = logicalDpiX() > 0 ? logicalDpiX() / 96.0 : 1.0;
    theApp.pendingPageCount = static_cast<std::int64_t>(sheet_->tabPages().size());

    // The window's size is the page's, and it cannot be made smaller.
    minimumSize_ = minimumSizeHint();
    setMinimumSize(minimumSize_);
    setGeometry(QRect(work.center() - QPoint(minimumSize_.width() / 2, minimumSize_.height() / 2), minimumSize_));

    Rect stored;
    const bool hasStored = globalSettings && globalSettings->getRect("Kavrin/UI/window/uicMain", stored, dpiFactor);
    const Rect start = chooseStartRect(toRect(geometry()), hasStored ? &stored : nullptr);
    setGeometry(toQRect(start));

    for (DialogPage* page : sheet_->tabPages()) page->createWindow();
    const std::string active = globalSettings ? globalSettings->getValue("Kavrin/UI/activeTab") : std::string();
    sheet_->setCurrentIndex(storedTabIndex(active, sheet_->count()));
}

KavrinUIFrame::~KavrinUIFrame() = default;

void KavrinUIFrame::keepOnScreen() {
    if (!screen()) return;
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    const QMargins border(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                          outer.bottom() - inner.bottom());
    const QRect fitted = toQRect(fitIntoArea(toRect(outer), toRect(screen()->availableGeometry()))).marginsRemoved(border);
    if (fitted != inner) setGeometry(fitted);
}

void KavrinUIFrame::closeEvent(QCloseEvent* event) {
    if (globalSettings) {
        globalSettings->setRect("Kavrin/UI/window/uicMain", toRect(geometry()), dpiFactor);
        globalSettings->setValue("Kavrin/UI/activeTab", std::to_string(sheet_->currentIndex()));
    }
    if (theApp.saveAllPages())
        event->accept();
    else
        event->ignore();
}

void KavrinUIFrame::adjustSplittersForShrink(const Rect& before, const Rect& after) {
    auto shrink = [](int oldStart, int oldEnd, int newStart, int newEnd) {
        if (newEnd - newStart == oldEnd - oldStart) return 0;
        if (newStart > oldStart) return newStart - oldStart;
        if (newStart == oldStart && newEnd < oldEnd) return oldEnd - newEnd;
        return 0;
    };
    const int dx = shrink(before.left, before.right, after.left, after.right);
    const int dy = shrink(before.top, before.bottom, after.top, after.bottom);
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
        if (!active || sheet_->currentWidget() != active || !active->sourceBox()) return;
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
    if (onStartUpFinished) onStartUpFinished();
}

}  // namespace kavrin
