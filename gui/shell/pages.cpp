#include "gui/shell/pages.h"


#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>
#include <QTimer>

#include "foundation/strings.h"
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
    widget->setGeometry(rect);
    if (id != 0) items_[id] = widget;
}

void DialogPage::createWindow() {
    if (created_) return;
    created_ = true;
    OnInitDialog();
}

SubPropertySheet::SubPropertySheet(QWidget* parent) : QTabWidget(parent) {}

void SubPropertySheet::addPage(DialogPage* page) { addTab(page, page->caption()); }

void SubPage::OnInitDialog() {
    // Fires once the event loop runs, so the tool page sees all its sub-pages complete.
    QTimer::singleShot(10, this, [this] {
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
    controller_->captureLayout();
    SubPage::OnInitDialog();
}

void StretchingSubPage::resizeEvent(QResizeEvent* event) {
    SubPage::resizeEvent(event);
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
    QMetaObject::invokeMethod(this, [this, subPage] { onPageInitialised(subPage); }, Qt::QueuedConnection);
}

void ToolPage::onPageInitialised(QWidget*) {
    if (--pendingSubPages_ > 0) return;
    if (controller_) {
        controller_->restoreLayout();
        controller_->updateLayout(4);
    }
    fitSettingsSheet();
    deferredInit();
    initialised_ = true;
    update();
}

void ToolPage::finishPageStartUp() { theApp.pageStartUpFinished(this); }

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
    if (partner->isRunning()) {
        logger_->warn("{}", busyMessage);
        return;
    }
    partner->followSource(source);
}

void ToolPage::followSource(const std::string& source) {
    storeCurrentSourceSettings();
    if (applySourceSettings(source)) {
        if (sourceBox()) sourceBox()->select(source, false);
        setCurrentSource(source);
    }
}

void ToolPage::saveSourceControls(const std::string& prefix, CComboBoxStorage* sourceBox, const CFastListCtrl* log) {
    globalSettings->setValue(prefix + "/activeTab", std::to_string(settingsSheet()->currentIndex()));
    globalSettings->setList(prefix + "/xml", sourceBox->getState());
    saveLogColumns(log, prefix + "/log/colwidth");
}

void ToolPage::fitSettingsSheet() {
    if (!settingsSheet_ || !settingsGroup_) return;
    settingsSheet_->setGeometry(QRect(settingsGroup_->mapTo(this, QPoint(0, 0)), settingsGroup_->size()));
}

void ToolPage::buildSettingsSheet(QWidget* groupBox, const std::vector<SubPage*>& subPages,
                                  const std::string& activeTabKey) {
    settingsGroup_ = groupBox;
    settingsSheet_ = new SubPropertySheet(this);
    for (SubPage* subPage : subPages) {
        subPage->setOwner(this);
        settingsSheet_->addPage(subPage);
    }
    settingsSheet_->show();
    fitSettingsSheet();
    pendingSubPages_ = settingsSheet_->count();
    for (SubPage* subPage : subPages) subPage->createWindow();
    settingsSheet_->setCurrentIndex(
        storedTabIndex(globalSettings ? globalSettings->getValue(activeTabKey) : std::string(), settingsSheet_->count()));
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

int storedTabIndex(const std::string& text, int count) {
    int index = 0;
    if (!textToInt(text, index)) return 0;
    return index < 0 || index >= count ? 0 : index;
}

}  // namespace kavrin
