#pragma once
// The layout controller of a page: controls follow named areas computed from
// four key windows, two splitter bars move those key windows within minimum
// sizes, and three key windows' rectangles are stored in the settings.
#include <optional>
#include <string>
#include <vector>

#include <QPoint>
#include <QSize>

#include "foundation/settings/settings.h"

class QWidget;

namespace kavrin {

class DialogPage;

// Axis codes of an anchor.
enum AnchorAxes : int { AxisHorizontal = 0, AxisVertical = 1, AxisBoth = 2, AxisNeither = 3 };
// Orientation of a splitter: a vertical bar moves left and right.
enum SplitterOrientation : int { SplitterVertical = 0, SplitterHorizontal = 1 };

struct ControlAnchor {
    int controlId = 0;
    int areaId = 0;
    int moveAxes = AxisNeither;
    int stretchAxes = AxisNeither;
    int width = 0;
    int height = 0;
    int leftOffset = 0;
    int topOffset = 0;
    int rightOffset = 0;
    int bottomOffset = 0;
    Rect areaRect;
};

struct SplitterBar {
    bool dragging = false;
    int grabOffset = 0;
    int id = 0;
    int orientation = SplitterVertical;
    Rect lastRect;
};

class UIController {
public:
    explicit UIController(DialogPage* page);
    virtual ~UIController();
    UIController(const UIController&) = delete;
    UIController& operator=(const UIController&) = delete;

    virtual Rect getSplitterRect(int splitterId) const = 0;
    virtual Rect getAreaRect(int areaId) const = 0;
    // dx and dy: how far the bar moves left or up (negative: right or down).
    virtual void moveSplitter(const SplitterBar& splitter, int dx, int dy) = 0;
    virtual void saveLayout() = 0;
    virtual void restoreLayout() = 0;

    void addControl(int controlId, int areaId, int moveAxes, int stretchAxes);
    void addSplitter(int splitterId, int orientation);
    void captureLayout();
    // mode = 3 x row + column; column 1 keeps left offsets, 2 right offsets,
    // row 1 top offsets, 2 bottom offsets, 0 leaves the axis alone.
    void updateLayout(int mode);
    // Points in screen coordinates.
    void onLButton(QPoint point, bool down);
    bool onMouseMove(QPoint point);

    const std::vector<SplitterBar>& splitters() const { return splitters_; }
    DialogPage* page() const { return page_; }

protected:
    DialogPage* page_;
    std::vector<ControlAnchor> anchors_;
    std::vector<SplitterBar> splitters_;
};

// Ids and keys of one tool page's layout.
struct PageLayout {
    int leftColumn;  // C: the settings group box (or the Profiler's folder tree)
    int rightView;   // V: the result tree (or the Profiler's profile list)
    int button;      // B: the start button
    int logList;     // L
    int verticalBar;
    int horizontalBar;
    int firstArea;       // id of the log band; the page's areas follow it
    bool hasViewEdge;    // the line at the view's left edge exists
    const char* viewKey;
    const char* leftKey;
    const char* buttonKey;
};

extern const PageLayout ScannerLayout;
extern const PageLayout RebuilderLayout;
extern const PageLayout Dir2DatLayout;
extern const PageLayout ProfilerLayout;

// Area numbers relative to a page's first area.
enum PageArea : int {
    AreaLogBand = 0,
    AreaRightView = 1,
    AreaProgressBand = 2,
    AreaRightEdge = 3,
    AreaLeftColumn = 4,
    AreaViewEdge = 5,
};

class ToolPageUIController : public UIController {
public:
    ToolPageUIController(DialogPage* page, SettingsPtr settings, const PageLayout& layout);

    Rect getSplitterRect(int splitterId) const override;
    Rect getAreaRect(int areaId) const override;
    void moveSplitter(const SplitterBar& splitter, int dx, int dy) override;
    void saveLayout() override;
    void restoreLayout() override;

    const PageLayout& layout() const { return layout_; }
    int area(PageArea which) const { return layout_.firstArea + which; }

private:
    SettingsPtr settings_;
    const PageLayout& layout_;
};

class ScannerUIController final : public ToolPageUIController {
public:
    ScannerUIController(DialogPage* page, SettingsPtr settings)
        : ToolPageUIController(page, std::move(settings), ScannerLayout) {}
};
class RebuilderUIController final : public ToolPageUIController {
public:
    RebuilderUIController(DialogPage* page, SettingsPtr settings)
        : ToolPageUIController(page, std::move(settings), RebuilderLayout) {}
};
class Dir2DatUIController final : public ToolPageUIController {
public:
    Dir2DatUIController(DialogPage* page, SettingsPtr settings)
        : ToolPageUIController(page, std::move(settings), Dir2DatLayout) {}
};
class ProfilerUIController final : public ToolPageUIController {
public:
    ProfilerUIController(DialogPage* page, SettingsPtr settings)
        : ToolPageUIController(page, std::move(settings), ProfilerLayout) {}
};

// Controls of an option sub-page that follow the tool page's hidden
// settings group box (area 0); no splitters, nothing stored.
class SubPropertySheetUIController final : public UIController {
public:
    SubPropertySheetUIController(DialogPage* page, QWidget* groupBox, SettingsPtr settings);
    // captureLayout against area 0 as if it had the given size at its
    // current place: the controls stand where the template put them, while
    // the area may not have its template size yet (a sub-page in a scroll
    // area that has not been laid out).
    void captureLayoutAt(QSize areaSize);
    Rect getSplitterRect(int) const override { return {}; }
    Rect getAreaRect(int areaId) const override;
    void moveSplitter(const SplitterBar&, int, int) override {}
    void saveLayout() override {}
    void restoreLayout() override {}

private:
    QWidget* groupBox_;
    SettingsPtr settings_;
    std::optional<Rect> captureArea_;
};

}  // namespace kavrin
