#pragma once
// Pages built from dialog templates, the option sub-pages and the tool pages
// with their start-up protocol: a tool page fills itself from the settings
// only after all its sub-pages have reported, and the last main page to
// finish tells the frame.
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QTabWidget>
#include <QWidget>

#include "foundation/common/logging.h"
#include "gui/shell/ui_support.h"

class QCheckBox;

namespace kavrin {

class CancelFlag;
class CComboBoxStorage;
class CFastListCtrl;
class SubPropertySheetUIController;
class UIController;
class ToolPage;

// A window laid out like a dialog template: children at dialog-unit
// positions, found again by their control ids.
class DialogPage : public QWidget {
public:
    DialogPage(const QString& caption, int widthUnits, int heightUnits, QWidget* parent = nullptr);
    ~DialogPage() override;

    const QString& caption() const { return caption_; }
    const DialogUnits& units() const { return units_; }
    // The template's size in pixels.
    QSize templateSize() const { return templateSize_; }

    // The control with the id, or null.
    QWidget* item(int id) const;
    template <class Widget>
    Widget* add(int id, Widget* widget, int x, int y, int width, int height) {
        place(id, widget, x, y, width, height);
        return widget;
    }

    // Runs OnInitDialog once; from then on the page counts as created.
    void createWindow();
    bool windowCreated() const { return created_; }

protected:
    virtual void OnInitDialog() {}

private:
    void place(int id, QWidget* widget, int x, int y, int width, int height);

    QString caption_;
    DialogUnits units_;
    QSize templateSize_;
    std::map<int, QWidget*> items_;
    bool created_ = false;
};

// The nested tab sheet of a tool page, and the main sheet of the frame.
// A check box with its box on the right, bound to its right edge (placed
// like that, a longer text grows it to the left).
QCheckBox* makeRightAlignedCheckBox(const QString& text);

class SubPropertySheet : public QTabWidget {
public:
    explicit SubPropertySheet(QWidget* parent = nullptr);
    void addPage(DialogPage* page);
};

// An option sub-page: once the event loop runs, a 10 ms timer reports its
// start-up to the tool page that holds it.
class SubPage : public DialogPage {
public:
    using DialogPage::DialogPage;
    void setOwner(ToolPage* owner) { owner_ = owner; }
    ToolPage* owner() const { return owner_; }

protected:
    void OnInitDialog() override;

private:
    ToolPage* owner_ = nullptr;
};

// An option sub-page whose controls keep their distance to its right edge,
// which the settings sheet keeps over the owner's hidden "Settings" group box.
class StretchingSubPage : public SubPage {
public:
    // owner: the page reported to.
    StretchingSubPage(const QString& caption, int widthUnits, int heightUnits, ToolPage* owner);
    ~StretchingSubPage() override;

protected:
    // A control that moves or stretches with the right edge; given before
    // this class's OnInitDialog takes the controls' places.
    void anchor(int id, int moveAxes, int stretchAxes);
    void OnInitDialog() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::unique_ptr<SubPropertySheetUIController> controller_;
};

// A tab of the main sheet that runs an engine operation: it owns its layout
// controller, its settings sheet over a hidden group box, its logger and
// the shared flags of its worker.
class ToolPage : public DialogPage {
public:
    ToolPage(const QString& caption, int widthUnits, int heightUnits, QWidget* parent = nullptr);
    ~ToolPage() override;

    // A sub-page reports its start-up (queued, as a posted message would be).
    void postPageInitialised(QWidget* subPage);
    // Counts the sub-pages down; the last one restores the layout and runs
    // the deferred initialisation.
    virtual void onPageInitialised(QWidget* subPage);
    // Stores the page's state into the settings at close; false (with a stop
    // requested) while its worker runs.
    virtual bool saveState() { return true; }
    // Stores the page's state into the settings as saveState does, without a
    // stop: what the settings file is written with at the start of each run
    // and after each change, so that a kill keeps what was typed.
    virtual void storeState() {}
    virtual Logger getLogger() const { return logger_; }
    virtual bool isRunning() const { return running.load(); }
    // The datfile source box and the switch of the linked pages (Scanner and
    // Rebuilder only).
    virtual CComboBoxStorage* sourceBox() { return nullptr; }
    virtual bool applySourceSettings(const std::string&) { return false; }
    virtual void setCurrentSource(const std::string&) {}
    // Stores the controls' values under the current source, before a linked
    // page switches this page to another source.
    virtual void storeCurrentSourceSettings() {}
    // A linked page's switch: this page stores its values under its current
    // source and, when it keeps values for `source`, shows them and selects it.
    void followSource(const std::string& source);
    // The folders a running operation uses (absolute), for the other page's
    // shared-folder test.
    virtual std::set<std::string> usedFolderSet() const { return {}; }
    // Per-profile settings written at close (Profiler only).
    virtual void saveProfileSettings() {}

    UIController* controller() const { return controller_.get(); }
    bool isInitialised() const { return initialised_; }
    int pendingSubPages() const { return pendingSubPages_; }
    SubPropertySheet* settingsSheet() const { return settingsSheet_; }

    std::atomic<bool> running{false};
    // Set with running while the worker only shows stored results (a
    // restore or a rebuilt tree): a close cuts nothing short that the user started.
    std::atomic<bool> restoring{false};
    bool isRestoring() const { return restoring.load(); }

    // Moves the settings sheet onto the hidden "Settings" group box.
    void fitSettingsSheet();

protected:
    // Fills the page from the settings; ends with finishPageStartUp.
    virtual void deferredInit() { finishPageStartUp(); }
    // Counts this main page as started; the last one posts the sync to the frame.
    void finishPageStartUp();
    // Creates the settings sheet over the group box with the sub-pages, creates
    // every sub-page and shows the tab stored under activeTabKey.
    void buildSettingsSheet(QWidget* groupBox, const std::vector<SubPage*>& subPages,
                            const std::string& activeTabKey);
    // Tab goes through the page as it is read: the settings column from the
    // top, the settings sheet with its sub-pages, then the rest (the view,
    // the start buttons, the log) from the top, each row from the left.
    void orderTabStops();
    // The first step of saveState: while the worker runs, asks it to stop,
    // logs the request and answers false; otherwise saves the layout and
    // answers true.
    bool stopWorkerOrSaveLayout(CancelFlag* cancel);
    // With the pages linked, the partner follows to `source`, first storing
    // its own unsaved values under its current source; never while it runs.
    void offerSourceToLinkedPage(ToolPage* partner, const std::string& source, const std::string& busyMessage);
    // Writes the active settings tab, the source box and the log's column
    // widths under the page's settings-key prefix (such as "Scanner/UI").
    void saveSourceControls(const std::string& prefix, CComboBoxStorage* sourceBox, const CFastListCtrl* log);

    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

    std::unique_ptr<UIController> controller_;
    Logger logger_;

private:
    QWidget* settingsGroup_ = nullptr;
    SubPropertySheet* settingsSheet_ = nullptr;
    int pendingSubPages_ = 0;
    bool initialised_ = false;
};

// The stored active tab of a sheet: a whole decimal index below count, else 0.
int storedTabIndex(const std::string& text, int count);

}  // namespace kavrin
