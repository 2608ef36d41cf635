/*
 * Keeps a page's controls in place while its key windows are resized or dragged apart. Controls
 * and bars are registered first, then captureLayout measures each control's distances to the edges
 * of its area, and updateLayout later replays those distances against the areas as they are now.
 * Bars and areas are computed from the key windows on each request, so moving a key window is what
 * moves them. A drag runs from onLButton through onMouseMove to moveSplitter and then
 * updateLayout. Settings hold just the key windows' rectangles.
 */
#include "gui/shell/ui_controller.h"

#include <QComboBox>
#include <QLineEdit>
#include <QWidget>

#include "gui/shell/pages.h"
#include "gui/shell/ui_support.h"

namespace kavrin {

// The bar ids are unique across the four layouts. Area ids run in blocks of six from firstArea: 1
// to 6 here, then from 7, 13 and 19, with 0 left for the page itself.
const PageLayout ScannerLayout{1057, 1036, 1032, 1033, 0, 1, 1, true,
                               "Scanner/UI/window/uicTree", "Scanner/UI/window/uicSettings",
                               "Scanner/UI/window/uicScanBt"};
const PageLayout RebuilderLayout{1090, 1099, 15014, 15000, 2, 3, 7, true,
                                 "Rebuilder/UI/window/uicTree", "Rebuilder/UI/window/uicSettings",
                                 "Rebuilder/UI/window/uicRebuildBt"};
const PageLayout Dir2DatLayout{1126, 1127, 1130, 1131, 6, 7, 13, true,
                               "Dir2Dat/UI/window/uicTree", "Dir2Dat/UI/window/uicSettings",
                               "Dir2Dat/UI/window/uicRebuildBt"};
// With hasViewEdge false, the last id of this block, 24, yields an empty rectangle.
const PageLayout ProfilerLayout{1063, 1062, 1072, 1071, 4, 5, 19, false,
                                "Profiler/UI/window/uicListProfiles", "Profiler/UI/window/uicTreeProfiles",
                                "Profiler/UI/window/uicRefreshBt"};

namespace {

// The edges themselves do not count, so a bar whose gap has closed to zero width cannot be hit.
bool strictlyInside(const Rect& rect, QPoint point) {
    return point.x() > rect.left && point.x() < rect.right && point.y() > rect.top && point.y() < rect.bottom;
}

int width(const Rect& rect) { return rect.right - rect.left; }

// The axis codes are plain numbers, not bit flags: horizontal is 0 and both is 2, so they must be
// compared, not masked.
bool horizontal(int axes) { return axes == AxisHorizontal || axes == AxisBoth; }
bool vertical(int axes) { return axes == AxisVertical || axes == AxisBoth; }

// One axis of a control: keep is 1 to hold its start offset, 2 its end
// offset, 0 to leave the axis alone; a moved control keeps its size, a
// stretched one both offsets.
void placeOnAxis(int& start, int& end, int areaStart, int areaEnd, int startOffset, int endOffset, int size,
                 int keep, bool move, bool stretch) {
    if (keep == 0) return;
    if (move) {
        if (keep == 1) {
            start = areaStart + startOffset;
            end = start + size;
        } else {
            // With an area ending at 500, an end offset of 20 and a size of 100, the control lands
            // at 380 to 480.
            end = areaEnd - endOffset;
            start = end - size;
        }
    }
    // Stretching comes last and overrides a move on the same axis. It ignores the captured size,
    // and which offset keep names makes no difference here.
    if (stretch) {
        start = areaStart + startOffset;
        end = areaEnd - endOffset;
    }
}

}  // namespace

UIController::UIController(DialogPage* page) : page_(page) {}

UIController::~UIController() = default;

// The offsets and size stay zero until captureLayout runs, so an updateLayout before it would
// collapse the control onto its area's edge.
void UIController::addControl(int controlId, int areaId, int moveAxes, int stretchAxes) {
    ControlAnchor anchor;
    anchor.controlId = controlId;
    anchor.areaId = areaId;
    anchor.moveAxes = moveAxes;
    anchor.stretchAxes = stretchAxes;
    anchors_.push_back(anchor);
}

void UIController::addSplitter(int splitterId, int orientation) {
    SplitterBar splitter;
    splitter.id = splitterId;
    splitter.orientation = orientation;
    splitters_.push_back(splitter);
}

// Call this while controls and areas stand in their intended relation, since updateLayout
// reproduces whatever is measured here. End offsets count inwards: an area ending at 500 and a
// control ending at 480 give 20, and a control reaching past the edge gives a negative offset.
void UIController::captureLayout() {
    for (auto& splitter : splitters_) splitter.lastRect = getSplitterRect(splitter.id);
    for (auto& anchor : anchors_) {
        QWidget* control = page_->item(anchor.controlId);
        if (!control) continue;
        const Rect rect = windowRect(control);
        const Rect area = getAreaRect(anchor.areaId);
        anchor.areaRect = area;
        anchor.leftOffset = rect.left - area.left;
        anchor.topOffset = rect.top - area.top;
        anchor.rightOffset = area.right - rect.right;
        anchor.bottomOffset = area.bottom - rect.bottom;
        anchor.width = rect.right - rect.left;
        anchor.height = rect.bottom - rect.top;
    }
}

// Mode 5 splits into column 2 and row 1: right offsets across, top offsets down. Modes 1 and 3
// touch one axis each.
void UIController::updateLayout(int mode) {
    const int column = mode % 3;
    const int row = mode / 3;
    for (auto& anchor : anchors_) {
        // The area is read anew for each anchor, so a control that is itself a key window affects
        // the areas of anchors added after it.
        const Rect area = getAreaRect(anchor.areaId);
        anchor.areaRect = area;
        QWidget* control = page_->item(anchor.controlId);
        if (!control) continue;
        Rect rect = windowRect(control);
        placeOnAxis(rect.left, rect.right, area.left, area.right, anchor.leftOffset, anchor.rightOffset, anchor.width,
                    column, horizontal(anchor.moveAxes), horizontal(anchor.stretchAxes));
        placeOnAxis(rect.top, rect.bottom, area.top, area.bottom, anchor.topOffset, anchor.bottomOffset, anchor.height,
                    row, vertical(anchor.moveAxes), vertical(anchor.stretchAxes));
        moveWindow(control, rect);
        // An editable combo ends up with no text selected after being placed; lineEdit() is null
        // for one that is not editable.
        if (auto* combo = qobject_cast<QComboBox*>(control); combo && combo->lineEdit())
            combo->lineEdit()->deselect();
    }
}

// A release ends the drag of every bar wherever the pointer is, so a button let go outside the bar
// leaves none dragging.
void UIController::onLButton(QPoint point, bool down) {
    if (!down) {
        for (auto& splitter : splitters_) {
            splitter.dragging = false;
            splitter.grabOffset = 0;
        }
        page_->update();
        return;
    }
    for (auto& splitter : splitters_) {
        const Rect rect = getSplitterRect(splitter.id);
        if (!strictlyInside(rect, point)) continue;
        splitter.dragging = true;
        // The distance from the bar's far edge is kept so that the bar does not jump to the
        // pointer. Pressing at 302 on a bar from 300 to 306 stores -4.
        splitter.grabOffset =
            splitter.orientation == SplitterVertical ? point.x() - rect.right : point.y() - rect.bottom;
    }
}

bool UIController::onMouseMove(QPoint point) {
    Qt::CursorShape cursor = Qt::ArrowCursor;
    bool dragged = false;
    for (auto& splitter : splitters_) {
        const Rect rect = getSplitterRect(splitter.id);
        const bool isVertical = splitter.orientation == SplitterVertical;
        if (strictlyInside(rect, point)) cursor = isVertical ? Qt::SizeHorCursor : Qt::SizeVerCursor;
        if (!splitter.dragging) continue;
        dragged = true;
        if (isVertical) {
            // Continuing that example, a pointer at 310 gives -4 + 306 - 310 = -8, which moves the
            // bar 8 to the right. The delta is taken from the bar's present place, so a refused
            // move adds no lasting error.
            moveSplitter(splitter, splitter.grabOffset + rect.right - point.x(), 0);
            // The key windows have just changed, so the anchored controls must follow, here along
            // the horizontal axis alone.
            updateLayout(1);
            cursor = Qt::SizeHorCursor;
        } else {
            moveSplitter(splitter, 0, splitter.grabOffset + rect.bottom - point.y());
            updateLayout(3);
            cursor = Qt::SizeVerCursor;
        }
    }
    page_->setCursor(cursor);
    return dragged;
}

// ---- tool pages --------------------------------------------------------------

ToolPageUIController::ToolPageUIController(DialogPage* page, SettingsPtr settings, const PageLayout& layout)
    : UIController(page), settings_(std::move(settings)), layout_(layout) {}

namespace {

// A missing control gives a default rectangle, so callers can compute with it without a null
// check.
Rect keyRect(const DialogPage* page, int id) {
    QWidget* widget = page->item(id);
    return widget ? windowRect(widget) : Rect{};
}

// A child's rectangle in the page's coordinates, and back.
Rect clientRect(const DialogPage* page, const QWidget* widget) {
    return toRect(QRect(widget->mapTo(page, QPoint(0, 0)), widget->size()));
}

}  // namespace

// A bar is no widget but the gap between key windows: a left column ending at 300 and a view
// starting at 306 make a vertical bar from 300 to 306.
Rect ToolPageUIController::getSplitterRect(int splitterId) const {
    const Rect c = keyRect(page_, layout_.leftColumn);
    const Rect v = keyRect(page_, layout_.rightView);
    const Rect b = keyRect(page_, layout_.button);
    if (splitterId == layout_.verticalBar) return {c.right, v.top, v.left, v.bottom};
    if (splitterId == layout_.horizontalBar) return {c.left, v.bottom, v.right, b.top};
    return {};
}

Rect ToolPageUIController::getAreaRect(int areaId) const {
    const Rect p = windowRect(page_);
    if (areaId == 0) return p;
    const Rect c = keyRect(page_, layout_.leftColumn);
    const Rect v = keyRect(page_, layout_.rightView);
    const Rect b = keyRect(page_, layout_.button);
    const Rect l = keyRect(page_, layout_.logList);
    // For the Rebuilder, area 9 minus its first area 7 is 2, the progress band.
    switch (areaId - layout_.firstArea) {
        case AreaLogBand:
            return {p.left, b.bottom, p.right, p.bottom};
        case AreaRightView:
            return {c.right, p.top, p.right, b.top};
        case AreaProgressBand:
            return {p.left, v.bottom, b.left, l.top};
        case AreaRightEdge:
            // This area has no width; it serves as a line, and both horizontal offsets are
            // measured from the same x.
            return {p.right, v.bottom, p.right, l.top};
        case AreaLeftColumn:
            // It reaches to the view's left edge, while the right view's area starts at the
            // column's right edge, so the two overlap across the vertical bar.
            return {p.left, p.top, v.left, b.top};
        case AreaViewEdge:
            if (layout_.hasViewEdge) return {v.left, p.top, v.left, c.bottom};
            return {};
        default:
            return {};
    }
}

void ToolPageUIController::moveSplitter(const SplitterBar& splitter, int dx, int dy) {
    QWidget* left = page_->item(layout_.leftColumn);
    QWidget* view = page_->item(layout_.rightView);
    QWidget* button = page_->item(layout_.button);
    if (!left || !view || !button) return;
    Rect c = windowRect(left);
    Rect v = windowRect(view);
    Rect b = windowRect(button);
    const Rect p = windowRect(page_);
    if (splitter.id == layout_.verticalBar) {
        // Both facing edges shift by the same amount, which keeps the bar's width.
        c.right -= dx;
        v.left -= dx;
    } else if (splitter.id == layout_.horizontalBar) {
        v.bottom -= dy;
        b.top -= dy;
        // Top and bottom shift together, so the button keeps its height.
        b.bottom -= dy;
    }
    // A move past a minimum width is dropped, not clamped: the windows stay at their last accepted
    // place. The limits are scaled to the screen's DPI.
    if (width(v) > scaledByDpi(160) && width(c) > scaledByDpi(255)) {
        moveWindow(view, v);
        moveWindow(left, c);
    }
    if (b.bottom < p.bottom - scaledByDpi(64) && b.bottom - p.top > scaledByDpi(460)) moveWindow(button, b);
}

void ToolPageUIController::saveLayout() {
    const std::pair<int, const char*> keys[] = {
        {layout_.rightView, layout_.viewKey}, {layout_.leftColumn, layout_.leftKey}, {layout_.button, layout_.buttonKey}};
    // Page coordinates are stored, so the result does not depend on where the window is on the
    // screen.
    for (const auto& [id, key] : keys)
        if (QWidget* widget = page_->item(id)) settings_->setRect(key, clientRect(page_, widget), dpiFactor);
}

// A key with no stored rectangle leaves its widget alone. Anchored controls are not repositioned
// here; that takes an updateLayout.
void ToolPageUIController::restoreLayout() {
    const std::pair<int, const char*> keys[] = {
        {layout_.rightView, layout_.viewKey}, {layout_.leftColumn, layout_.leftKey}, {layout_.button, layout_.buttonKey}};
    for (const auto& [id, key] : keys) {
        QWidget* widget = page_->item(id);
        Rect rect;
        if (!widget || !settings_->getRect(key, rect, dpiFactor)) continue;
        QRect target = toQRect(rect);
        // setGeometry expects the parent's coordinates, but page coordinates were stored. With the
        // parent at 150, 40 in the page, a stored corner of 200, 100 becomes 50, 60; the size
        // needs no conversion.
        if (widget->parentWidget() != page_)
            target.moveTopLeft(widget->parentWidget()->mapFrom(page_, target.topLeft()));
        widget->setGeometry(target);
    }
}

// ---- option sub-pages -----------------------------------------------------------

SubPropertySheetUIController::SubPropertySheetUIController(DialogPage* page, QWidget* groupBox,
                                                           SettingsPtr settings)
    : UIController(page), groupBox_(groupBox), settings_(std::move(settings)) {}

void SubPropertySheetUIController::captureLayoutAt(QSize areaSize) {
    const Rect shown = groupBox_ ? windowRect(groupBox_) : Rect{};
    // For a box at 20, 30 and a size of 400 by 300, the area ends at 420, 330 whatever the box
    // measures now; a control ending at x 400 then gets a right offset of 20.
    captureArea_ = Rect{shown.left, shown.top, shown.left + areaSize.width(), shown.top + areaSize.height()};
    captureLayout();
    captureArea_.reset();
}

Rect SubPropertySheetUIController::getAreaRect(int areaId) const {
    if (areaId != 0 || !groupBox_) return {};
    return captureArea_ ? *captureArea_ : windowRect(groupBox_);
}

}  // namespace kavrin
