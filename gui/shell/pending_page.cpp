/*
 * Builds a tool page for an operation that is not offered yet from a constant description of its
 * ids, texts and settings keys. The constructor places the controls and makes the logger,
 * OnInitDialog hands the controls to a layout controller and builds the settings sheet, and
 * deferredInit fills the lists and ends the start-up. A start button only writes a warning to the
 * log. saveState puts the layout, the log columns and the active tab into the settings.
 */
#include "gui/shell/pending_page.h"

#include <thread>
#include <vector>

#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "gui/shell/bridges.h"
#include "gui/shell/misc_about.h"
#include "gui/shell/pages.h"
#include "gui/shell/tree_ctrl.h"
#include "gui/shell/ui_controller.h"

namespace kavrin {

namespace {

// x is in dialog units; the row and the size are the same for each button.
struct StartButton {
    int id;
    const char* text;
    int x;
};

// The layout is held by reference and the texts as bare pointers, so what they refer to must live
// as long as the description.
struct PendingDescription {
    const char* caption;
    const PageLayout& layout;
    int statusId;
    int progressId;
    int progressWidth;
    std::vector<StartButton> buttons;
    const char* loggerName;
    const char* autoscrollKey;
    const char* columnsKey;
    const char* activeTabKey;
    const char* operation;
};

class PendingToolPage final : public ToolPage {
public:
    PendingToolPage(const PendingDescription& description, QWidget* parent)
        : ToolPage(QString::fromUtf8(description.caption), 504, 382, parent), description_(description) {
        const PageLayout& layout = description.layout;
        auto* notice = add(0, new QLabel(QStringLiteral("The %1 operation is not available in this version yet.")
                                              .arg(QString::fromUtf8(description.operation))),
                           17, 17, 171, 40);
        notice->setWordWrap(true);
        // The group stays hidden and only marks the rectangle that the settings sheet is laid
        // over.
        settingsGroup_ = add(layout.leftColumn, new QGroupBox(QStringLiteral("Settings")), 7, 138, 191, 134);
        settingsGroup_->hide();
        tree_ = add(layout.rightView, new CFastTreeCtrl, 204, 11, 293, 260);
        status_ = add(description.statusId, new QLabel(QStringLiteral("0%")), 7, 273, description.progressWidth, 8);
        status_->setAlignment(Qt::AlignCenter);
        progress_ = add(description.progressId, new QProgressBar, 7, 285, description.progressWidth, 8);
        progress_->setRange(0, 100);
        progress_->setTextVisible(false);
        for (const auto& button : description.buttons) {
            auto* push = add(button.id, new QPushButton(QString::fromUtf8(button.text)), button.x, 276, 64, 17);
            connect(push, &QPushButton::clicked, this, [this] {
                // No worker is started, and running keeps its value.
                logger_->warn("{} is not available in this version yet", description_.operation);
            });
        }
        log_ = add(layout.logList, new CFastListCtrl, 7, 299, 490, 75);
        log_->setToolTip(QStringLiteral("Logging information is shown here."));
        // The log list has to exist by now, since the logger is handed it.
        logger_ = makePageLogger(description.loggerName, log_, description.autoscrollKey);
        misc_ = new MiscDlgOptions(this);
        // Until the sheet takes it in OnInitDialog, the sub-page is a plain child of this page and
        // would show over the other controls.
        misc_->hide();
    }

    bool saveState() override {
        if (running.load()) {
            logStopRequested(logger_);
            return false;
        }
        // The controller and the sheet exist only after OnInitDialog, so a page closed before that
        // saves just its column widths.
        if (controller_) controller_->saveLayout();
        saveLogColumns(log_, description_.columnsKey);
        if (globalSettings && settingsSheet())
            globalSettings->setValue(description_.activeTabKey, std::to_string(settingsSheet()->currentIndex()));
        return true;
    }

protected:
    void OnInitDialog() override {
        const PageLayout& layout = description_.layout;
        // controller_ is a pointer to the base class, so the page sets the controller up through
        // this local of the concrete type and moves it over when done.
        auto controller = std::make_unique<ToolPageUIController>(this, globalSettings, layout);
        controller->addSplitter(layout.verticalBar, SplitterVertical);
        controller->addSplitter(layout.horizontalBar, SplitterHorizontal);
        // The last two arguments are the axes a control moves on and those it stretches on. The
        // tree keeps its place and grows both ways; a start button keeps its size and moves both
        // ways.
        controller->addControl(layout.rightView, controller->area(AreaRightView), AxisNeither, AxisBoth);
        for (const auto& button : description_.buttons)
            controller->addControl(button.id, controller->area(AreaRightEdge), AxisBoth, AxisNeither);
        controller->addControl(layout.logList, controller->area(AreaLogBand), AxisNeither, AxisBoth);
        controller->addControl(description_.progressId, controller->area(AreaProgressBand), AxisVertical,
                               AxisHorizontal);
        controller->addControl(description_.statusId, controller->area(AreaProgressBand), AxisVertical,
                               AxisHorizontal);
        controller->addControl(layout.leftColumn, controller->area(AreaLeftColumn), AxisNeither, AxisBoth);
        // Taken once the controls are registered and while they still stand at their template
        // places.
        controller->captureLayout();
        controller_ = std::move(controller);
        // misc_ is the only sub-page, so its single report ends the countdown and leads to
        // deferredInit.
        buildSettingsSheet(settingsGroup_, {misc_}, description_.activeTabKey);
    }

    void deferredInit() override {
        // hardware_concurrency answers 0 when the number cannot be told, so fillDefaults may be
        // given 0.
        misc_->fillDefaults(std::thread::hardware_concurrency());
        log_->deleteAllItems();
        tree_->deleteAllItems();
        setupLogColumns(log_, description_.columnsKey);
        finishPageStartUp();
    }

private:
    // This is a reference and not a copy, so the description must outlive the page, as a constant
    // at namespace scope does.
    const PendingDescription& description_;
    // The base class has a private pointer of the same name, which buildSettingsSheet sets; this
    // one is the page's own.
    QGroupBox* settingsGroup_;
    CFastTreeCtrl* tree_;
    QLabel* status_;
    QProgressBar* progress_;
    CFastListCtrl* log_;
    MiscDlgOptions* misc_;
};

// The values follow the member order of PendingDescription. The & makes Alt+T the button's
// shortcut, and the last text must fit both the notice and the warning, as in "rebuilding is not
// available in this version yet".
const PendingDescription RebuilderDescription{"Rebuilder",
                                              RebuilderLayout,
                                              1003,
                                              15011,
                                              419,
                                              {{15014, "S&tart", 433}},
                                              "ListControlLoggerRebuilder",
                                              "Rebuilder/UI/log/autoscroll",
                                              "Rebuilder/UI/log/colwidth",
                                              "Rebuilder/UI/activeTab",
                                              "rebuilding"};
}  // namespace

ToolPage* makeRebuilderPage(QWidget* parent) { return new PendingToolPage(RebuilderDescription, parent); }

}  // namespace kavrin
