// On a real X server (this program runs under xvfb-run with the xcb
// platform): what the offscreen platform hides, such as fields laid out
// before their sub-page had its final size, shows here.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTextEdit>
#include <QWindow>

#include "gui/shell/frame.h"
#include "gui/shell/pages.h"
#include "xcb_support.h"

using namespace kavrin;
using namespace kavrin::test;

namespace {

bool isInput(const QWidget* widget) {
    if (qobject_cast<const QHeaderView*>(widget)) return false;
    if (qobject_cast<const QLineEdit*>(widget)) return !qobject_cast<const QComboBox*>(widget->parentWidget());
    return qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractButton*>(widget) ||
           qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QAbstractItemView*>(widget) ||
           qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QTextEdit*>(widget);
}

// The dialog page a widget belongs to: its nearest page ancestor.
const DialogPage* pageOf(const QWidget* widget) {
    for (const QWidget* at = widget->parentWidget(); at; at = at->parentWidget())
        if (auto* page = dynamic_cast<const DialogPage*>(at)) return page;
    return nullptr;
}

bool insideTabBar(const QWidget* widget) {
    for (const QWidget* at = widget->parentWidget(); at; at = at->parentWidget())
        if (qobject_cast<const QTabBar*>(at)) return true;
    return false;
}

// How the user tells the widget: its text, or the caption of its label.
std::string nameOf(const QWidget* widget) {
    QString name;
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) name = button->text();
    for (const QLabel* label : widget->parentWidget()->findChildren<const QLabel*>(Qt::FindDirectChildrenOnly))
        if (label->buddy() == widget) name = label->text();
    if (name.isEmpty()) name = widget->toolTip().left(30);
    return std::string(widget->metaObject()->className()) + " \"" + fromQ(name) + "\"";
}

// The widget's rectangle in its window, and the part of it that its
// ancestors (scroll-area viewports, tab pages) leave visible.
QRect inWindow(const QWidget* widget) { return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size()); }
QRect visiblePart(const QWidget* widget) {
    QRect visible = inWindow(widget);
    for (const QWidget* at = widget->parentWidget(); at && !at->isWindow(); at = at->parentWidget())
        visible &= inWindow(at);
    return visible;
}

// Scrolls the whole widget into view where it fits, as a user would
// (ensureWidgetVisible shows only an edit field's cursor).
void scrollIntoView(QScrollArea* scroller, const QWidget* widget) {
    const QRect rect(widget->mapTo(scroller->widget(), QPoint(0, 0)), widget->size());
    auto show = [](QScrollBar* bar, int start, int end, int view) {
        if (start < bar->value())
            bar->setValue(start);
        else if (end > bar->value() + view)
            bar->setValue(end - view);
    };
    show(scroller->horizontalScrollBar(), rect.left(), rect.right() + 1, scroller->viewport()->width());
    show(scroller->verticalScrollBar(), rect.top(), rect.bottom() + 1, scroller->viewport()->height());
}

// The size below which the widget is not drawn whole: its minimum size
// hint, but for a push button the room its caption needs (the style's hint
// asks 80 pixels of any button with a text, the small symbol buttons
// beside the fields included).
QSize leastSize(QWidget* widget) {
    auto* button = qobject_cast<QPushButton*>(widget);
    if (!button) return widget->minimumSizeHint();
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    const QSize caption = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
    return button->size() - contents.size() + caption;
}

// What is wrong with each input of the page as it is shown now.
std::vector<std::string> faultsOf(const DialogPage* page) {
    std::vector<std::string> faults;
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        // Controls a page hides on purpose take no focus and no input.
        if (!isInput(widget) || widget->window() != page->window() || pageOf(widget) != page || insideTabBar(widget) ||
            widget->isHidden())
            continue;
        for (QWidget* at = widget->parentWidget(); at; at = at->parentWidget())
            if (auto* scroller = qobject_cast<QScrollArea*>(at)) scrollIntoView(scroller, widget);
        processEvents();
        const std::string name = nameOf(widget);
        if (!widget->isVisible()) {
            faults.push_back(name + " not visible");
            continue;
        }
        const QSize least = leastSize(widget);
        if (widget->width() < least.width() || widget->height() < least.height())
            faults.push_back(name + " smaller than it can be drawn: " + rectText(widget->rect()) + " < " +
                             std::to_string(least.width()) + "x" + std::to_string(least.height()));
        else if (visiblePart(widget) != inWindow(widget))
            faults.push_back(name + " at " + rectText(inWindow(widget)) + " shows only " + rectText(visiblePart(widget)));
    }
    return faults;
}

class FieldsOnX : public ShownFrameTest {};

}  // namespace

TEST_F(FieldsOnX, EveryInputOfEveryPageIsDrawnWholeAtEveryWindowSize) {
    const QSize initial = frame->size();
    const QSize screen = frame->screen()->availableGeometry().size();
    const QSize large(std::max(initial.width(), screen.width() - 40), std::max(initial.height(), screen.height() - 40));
    // The window's sizes in the order a user might take them.
    const std::pair<const char*, QSize> sizes[] = {
        {"default", initial},           {"smallest", frame->minimumSize()}, {"large", large},
        {"default after large", initial}, {"smallest after large", frame->minimumSize()}, {"large again", large},
    };
    for (const auto& [sizeName, size] : sizes) {
        frame->resize(size);
        ASSERT_TRUE(processUntil([&, size = size] { return frame->size() == size; })) << sizeName;
        for (DialogPage* page : frame->sheet()->tabPages()) {
            frame->sheet()->showPage(page);
            auto* toolPage = dynamic_cast<ToolPage*>(page);
            const int subPages = toolPage && toolPage->settingsSheet() ? toolPage->settingsSheet()->count() : 0;
            for (int tab = 0; tab < std::max(1, subPages); ++tab) {
                std::string where = std::string(sizeName) + ": " + fromQ(page->caption());
                std::vector<std::string> faults;
                if (subPages > 0) {
                    toolPage->settingsSheet()->setCurrentIndex(tab);
                    processEvents();
                    auto* scroller = qobject_cast<QScrollArea*>(toolPage->settingsSheet()->currentWidget());
                    ASSERT_NE(scroller, nullptr);
                    auto* subPage = dynamic_cast<DialogPage*>(scroller->widget());
                    ASSERT_NE(subPage, nullptr);
                    where += " / " + fromQ(subPage->caption());
                    faults = faultsOf(subPage);
                }
                processEvents();
                if (tab == 0)
                    for (const auto& fault : faultsOf(page)) faults.push_back(fault);
                EXPECT_EQ(faults, std::vector<std::string>{}) << where;
            }
        }
    }
}
