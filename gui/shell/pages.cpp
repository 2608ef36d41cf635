/*
 * Places template controls in pixels and drives the start-up of the tool pages. buildSettingsSheet
 * puts the sub-pages into scrolling tabs and creates them; SubPage's OnInitDialog then starts a
 * timer whose report is queued to the owning tool page. The report that brings pendingSubPages_ to
 * zero restores the layout, runs deferredInit and sets initialised_. From then on a resize goes to
 * the layout controller, and the settings sheet is fitted again over its hidden group box, as it
 * is after a splitter drag.
 */
#include "gui/shell/pages.h"

#include <algorithm>
#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QRadioButton>
#include <QScrollArea>
#include <QTimer>

#include "foundation/common/strings.h"
#include "gui/shell/app.h"
#include "gui/shell/bridges.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/ui_controller.h"

namespace kavrin {

DialogPage::DialogPage(const QString& caption, int widthUnits, int heightUnits, QWidget* parent)
    : QWidget(parent), caption_(caption), units_(QApplication::font()) {
    templateSize_ = QSize(units_.x(widthUnits), units_.y(heightUnits));
    resize(templateSize_);
}

DialogPage::~DialogPage() = default;

QWidget* DialogPage::item(int id) const {
    auto found = items_.find(id);
    return found == items_.end() ? nullptr : found->second;
}

void DialogPage::place(int id, QWidget* widget, int x, int y, int width, int height) {
    widget->setParent(this);
    QRect rect = units_.rect(x, y, width, height);
    // A template's combo box height includes its drop-down list; the field
    // itself takes the height its font needs.
    if (qobject_cast<QComboBox*>(widget)) rect.setHeight(widget->sizeHint().height());
    // A template's texts were measured with another font: a caption or a
    // switch gets at least the width its text needs, growing away from the
    // side its text is bound to.
    if (qobject_cast<QLabel*>(widget) || qobject_cast<QCheckBox*>(widget) || qobject_cast<QRadioButton*>(widget)) {
        const int needed = widget->sizeHint().width();
        if (needed > rect.width()) {
            // QRect::right() is the last pixel inside, hence the + 1. With left 100, width 50 and
            // 70 needed, right is 149, left becomes 80 and the right edge stays where it was.
            if (widget->layoutDirection() == Qt::RightToLeft)
                rect.setLeft(rect.right() + 1 - needed);
            else
                rect.setWidth(needed);
        }
    }
    // A switch also gets the height its box and focus frame need, centred on its row.
    if (qobject_cast<QCheckBox*>(widget) || qobject_cast<QRadioButton*>(widget)) {
        const int needed = widget->sizeHint().height();
        if (needed > rect.height()) {
            // The shift is worked out from the old height, so it comes before setHeight. A row 12
            // high that needs 17 moves up by 2, since (17 - 12) / 2 is cut to a whole number.
            rect.moveTop(rect.top() - (needed - rect.height()) / 2);
            rect.setHeight(needed);
        }
    }
    widget->setGeometry(rect);
    // Id 0 stands for a control that is not looked up, so several controls may use it. A nonzero
    // id given twice finds the later widget.
    if (id != 0) items_[id] = widget;
}

void DialogPage::createWindow() {
    if (created_) return;
    // Set before OnInitDialog runs, so that a nested call returns at once and windowCreated
    // already answers true inside it.
    created_ = true;
    OnInitDialog();
}

QCheckBox* makeRightAlignedCheckBox(const QString& text) {
    auto* box = new QCheckBox(text);
    box->setLayoutDirection(Qt::RightToLeft);
    return box;
}

SubPropertySheet::SubPropertySheet(QWidget* parent) : QTabWidget(parent) {}

void SubPropertySheet::addPage(DialogPage* page) {
    // A page smaller than its fields scrolls to them.
    auto* scroller = new QScrollArea;
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setFocusPolicy(Qt::NoFocus);
    scroller->setWidgetResizable(true);
    // Measured from the children present now, so a page needs its controls before it is added. The
    // minimum size below leaves 4 dialog units beyond the outermost fields; smaller tabs scroll.
    const QRect fields = page->childrenRect();
    page->setMinimumSize(fields.right() + 1 + page->units().x(4), fields.bottom() + 1 + page->units().y(4));
    scroller->setWidget(page);
    addTab(scroller, page->caption());
}

void SubPage::OnInitDialog() {
    // Fires once the event loop runs, so the tool page sees all its sub-pages complete.
    QTimer::singleShot(10, this, [this] {
        // A sub-page without an owner reports to nobody, and no count goes down for it.
        if (owner_) owner_->postPageInitialised(this);
    });
}

StretchingSubPage::StretchingSubPage(const QString& caption, int widthUnits, int heightUnits, ToolPage* owner)
    : SubPage(caption, widthUnits, heightUnits, owner),
      controller_(std::make_unique<SubPropertySheetUIController>(this, this, globalSettings)) {
    setOwner(owner);
}

StretchingSubPage::~StretchingSubPage() = default;

void StretchingSubPage::anchor(int id, int moveAxes, int stretchAxes) {
    controller_->addControl(id, 0, moveAxes, stretchAxes);
}

void StretchingSubPage::OnInitDialog() {
    // The offsets are those of the template; the page's size now is whatever
    // its scroll area had before it was laid out.
    controller_->captureLayoutAt(templateSize());
    controller_->updateLayout(2);
    SubPage::OnInitDialog();
}

void StretchingSubPage::resizeEvent(QResizeEvent* event) {
    SubPage::resizeEvent(event);
    // A resize before createWindow comes before the controls' places are captured, so there is
    // nothing to lay out from yet.
    if (windowCreated()) controller_->updateLayout(2);
}

ToolPage::ToolPage(const QString& caption, int widthUnits, int heightUnits, QWidget* parent)
    : DialogPage(caption, widthUnits, heightUnits, parent) {
    // The splitter cursors show on hover, not only while a button is held.
    setMouseTracking(true);
}

ToolPage::~ToolPage() {
    // Workers may still hold the logger; rows for the dying list are dropped.
    if (auto sink = listSinkOf(logger_)) sink->detach();
}

void ToolPage::postPageInitialised(QWidget* subPage) {
    // Queued, the call runs from the event loop and not inside the sub-page's timer handler. It is
    // bound to this page, so it is dropped if the page is destroyed first.
    QMetaObject::invokeMethod(this, [this, subPage] { onPageInitialised(subPage); }, Qt::QueuedConnection);
}

void ToolPage::onPageInitialised(QWidget*) {
    // With three sub-pages the first two reports leave 2 and 1 and return, and the third leaves 0
    // and goes on. Each sub-page must therefore report exactly once.
    if (--pendingSubPages_ > 0) return;
    if (controller_) {
        controller_->restoreLayout();
        controller_->updateLayout(4);
    }
    fitSettingsSheet();
    // initialised_ is still false here, so a resize during the deferred initialisation does not
    // reach the controller.
    deferredInit();
    initialised_ = true;
    update();
}

void ToolPage::finishPageStartUp() { theApp.pageStartUpFinished(this); }

// cancel may be null, in which case the request is only logged. The layout is not saved while the
// worker runs.
bool ToolPage::stopWorkerOrSaveLayout(CancelFlag* cancel) {
    if (running.load()) {
        if (cancel) cancel->cancel();
        logStopRequested(logger_);
        return false;
    }
    if (controller_) controller_->saveLayout();
    return true;
}

void ToolPage::offerSourceToLinkedPage(ToolPage* partner, const std::string& source, const std::string& busyMessage) {
    if (!globalSettings || !globalSettings->getBool("Kavrin/UI/linkScannerRebuilder") || !partner) return;
    // A busy partner keeps its source, and the warning goes to this page's own log.
    if (partner->isRunning()) {
        logger_->warn("{}", busyMessage);
        return;
    }
    partner->followSource(source);
}

void ToolPage::followSource(const std::string& source) {
    storeCurrentSourceSettings();
    // The box and the current source change only when the page answers that it applied the
    // source's values. The default answers false, so a page without its own version stays as it
    // is.
    if (applySourceSettings(source)) {
        if (sourceBox()) sourceBox()->select(source, false);
        setCurrentSource(source);
    }
}

// Call this only once globalSettings is set and buildSettingsSheet has made the sheet.
void ToolPage::saveSourceControls(const std::string& prefix, CComboBoxStorage* sourceBox, const CFastListCtrl* log) {
    globalSettings->setValue(prefix + "/activeTab", std::to_string(settingsSheet()->currentIndex()));
    globalSettings->setList(prefix + "/xml", sourceBox->getState());
    saveLogColumns(log, prefix + "/log/colwidth");
}

void ToolPage::fitSettingsSheet() {
    if (!settingsSheet_ || !settingsGroup_) return;
    // The group's corner is mapped into this page's coordinates because the sheet is a direct
    // child of the page, while the group's own position is relative to its parent.
    settingsSheet_->setGeometry(QRect(settingsGroup_->mapTo(this, QPoint(0, 0)), settingsGroup_->size()));
}

void ToolPage::buildSettingsSheet(QWidget* groupBox, const std::vector<SubPage*>& subPages,
                                  const std::string& activeTabKey) {
    settingsGroup_ = groupBox;
    settingsSheet_ = new SubPropertySheet(this);
    for (SubPage* subPage : subPages) {
        // The owner is kept as a separate pointer because addPage moves the sub-page under a
        // scroll area, and its parent is then no longer the tool page.
        subPage->setOwner(this);
        settingsSheet_->addPage(subPage);
    }
    settingsSheet_->show();
    fitSettingsSheet();
    // Set before the sub-pages are created, so the count is complete when the first report
    // arrives. subPages must not be empty, as the start-up goes on from a report.
    pendingSubPages_ = settingsSheet_->count();
    for (SubPage* subPage : subPages) subPage->createWindow();
    settingsSheet_->setCurrentIndex(
        storedTabIndex(globalSettings ? globalSettings->getValue(activeTabKey) : std::string(), settingsSheet_->count()));
    orderTabStops();
}

namespace {

// The children of a page that take focus by Tab, in reading order.
std::vector<QWidget*> tabStopsOf(const QWidget* page, const std::function<bool(const QWidget*)>& take) {
    std::vector<QWidget*> stops;
    for (QObject* child : page->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && !widget->isWindow() && (widget->focusPolicy() & Qt::TabFocus) && take(widget))
            stops.push_back(widget);
    }
    // Rows go by the exact top pixel: a widget at y 40, x 10 comes before one at y 60, x 5. Stable
    // sorting keeps widgets at the same position in child order.
    std::stable_sort(stops.begin(), stops.end(), [](const QWidget* a, const QWidget* b) {
        return std::pair(a->y(), a->x()) < std::pair(b->y(), b->x());
    });
    return stops;
}

}  // namespace

void ToolPage::orderTabStops() {
    if (!settingsSheet_ || !settingsGroup_) return;
    // The column reaches from the page's top left corner to the group box's lower right one, so it
    // also takes in the controls above the group. A widget belongs to it when its centre lies
    // inside.
    const QRect column(0, 0, settingsGroup_->geometry().right() + 1, settingsGroup_->geometry().bottom() + 1);
    auto inColumn = [&](const QWidget* widget) {
        return widget != settingsSheet_ && column.contains(widget->geometry().center());
    };
    std::vector<QWidget*> order = tabStopsOf(this, inColumn);
    order.push_back(settingsSheet_);
    for (int i = 0; i < settingsSheet_->count(); ++i) {
        QWidget* tab = settingsSheet_->widget(i);
        auto* scroller = qobject_cast<QScrollArea*>(tab);
        // addPage wraps each page in a scroll area, so the fields are children of the widget
        // inside it and not of the tab itself.
        const QWidget* subPage = scroller ? scroller->widget() : tab;
        for (QWidget* stop : tabStopsOf(subPage, [](const QWidget*) { return true; })) order.push_back(stop);
    }
    for (QWidget* stop : tabStopsOf(this, [&](const QWidget* widget) { return widget != settingsSheet_ && !inColumn(widget); }))
        order.push_back(stop);
    // setTabOrder links two widgets at a time, so a list A, B, C is chained as A to B, then B to
    // C.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);
}

void ToolPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!initialised_) return;
    if (controller_) controller_->updateLayout(4);
    fitSettingsSheet();
}

void ToolPage::mousePressEvent(QMouseEvent* event) {
    if (controller_ && event->button() == Qt::LeftButton)
        controller_->onLButton(event->globalPosition().toPoint(), true);
    QWidget::mousePressEvent(event);
}

void ToolPage::mouseReleaseEvent(QMouseEvent* event) {
    if (controller_ && event->button() == Qt::LeftButton)
        controller_->onLButton(event->globalPosition().toPoint(), false);
    QWidget::mouseReleaseEvent(event);
}

void ToolPage::mouseMoveEvent(QMouseEvent* event) {
    if (controller_ && controller_->onMouseMove(event->globalPosition().toPoint())) fitSettingsSheet();
    QWidget::mouseMoveEvent(event);
}

// With count 3, "2" gives 2, while "3", "-1" and a text that is no number give 0.
int storedTabIndex(const std::string& text, int count) {
    int index = 0;
    if (!textToInt(text, index)) return 0;
    return index < 0 || index >= count ? 0 : index;
}

}  // namespace kavrin
