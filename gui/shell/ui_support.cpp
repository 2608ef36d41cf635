/*
 * Turns the program's own terms (dialog units, UTF-8 text, filters split by bars, rectangles whose
 * right and bottom lie one past the last pixel) into Qt's and back, and draws the look the windows
 * share. ProgramStyle wraps Fusion and redraws titled group boxes. File dialogs take their filter
 * from qtFileFilter; when it names "*.exe", makeOpenFileDialog also puts a ProgramsFilter between
 * the dialog's file model and its views. Callers reach message boxes and pickers through the one
 * object uiServices returns; these run modal dialogs, so they belong on the UI thread.
 */
#include "gui/shell/ui_support.h"

#include <algorithm>
#include <map>

#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QImage>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QListView>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionGroupBox>
#include <QSortFilterProxyModel>
#include <QThread>
#include <QToolTip>
#include <QTreeView>
#include <QWidget>

#include "foundation/common/strings.h"

namespace kavrin {

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average width of the Latin letters, rounded, as dialog templates measure it.
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // There are 52 letters, so letters / 26 is twice the average width, and adding 1 before
    // halving rounds it: 390 pixels give 15, then 8. The floor of 1 keeps a font without usable
    // metrics from collapsing every position to 0.
    baseX_ = std::max(1, (letters / 26 + 1) / 2);
    baseY_ = std::max(1, metrics.height());
}

// Adding half the divisor rounds to the nearest pixel for units of 0 or more: with baseX_ 7, 50
// units are 352 / 4 = 88.
int DialogUnits::x(int units) const { return (units * baseX_ + 2) / 4; }
int DialogUnits::y(int units) const { return (units * baseY_ + 4) / 8; }

// Position and size are rounded apart, so the right edge can differ by a pixel from x(left +
// width): with baseX_ 5, x(1) + x(1) is 2 but x(2) is 3.
QRect DialogUnits::rect(int left, int top, int width, int height) const {
    return QRect(x(left), y(top), x(width), y(height));
}

QString nameToQ(const std::string& text) { return toQ(escapeControlCharacters(text)); }

// A null context runs the call at once on whatever thread asks. Without wait the call may run
// after the caller has returned, so it must not hold references to the caller's locals; it is
// dropped if the context is destroyed first.
void runOnUiThread(QObject* context, std::function<void()> call, bool wait) {
    // The direct call also prevents a deadlock: a blocking queued call to one's own thread would
    // wait for itself.
    if (!context || QThread::currentThread() == context->thread()) {
        call();
        return;
    }
    // With wait, the context's thread must be running its event loop and must not itself be
    // waiting for this thread.
    QMetaObject::invokeMethod(context, std::move(call),
                              wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

// Adds the width instead of using QRect::right(), which is the last pixel inside: QRect(10, 20,
// 100, 50) becomes 10, 20, 110, 70. toQRect undoes this exactly.
Rect toRect(const QRect& rect) { return {rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()}; }

QRect toQRect(const Rect& rect) { return QRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top); }

Rect windowRect(const QWidget* widget) {
    // A top-level widget's geometry is already in screen coordinates and leaves out the window
    // frame; a child's is relative to its parent, so it is mapped below.
    if (widget->isWindow()) return toRect(widget->geometry());
    return toRect(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()));
}

void moveWindow(QWidget* widget, const Rect& screenRect) {
    QRect target = toQRect(screenRect);
    // setGeometry reads a child's position in its parent's coordinates, so the corner is mapped
    // back; the size needs no change. This makes moveWindow the inverse of windowRect.
    if (!widget->isWindow() && widget->parentWidget())
        target.moveTopLeft(widget->parentWidget()->mapFromGlobal(target.topLeft()));
    widget->setGeometry(target);
}

bool openContextMenuOnShiftF10(QAbstractItemView* view, const QKeyEvent* event) {
    // The modifiers must be Shift alone; Ctrl+Shift+F10, for one, is left to other handlers.
    if (event->key() != Qt::Key_F10 || event->modifiers() != Qt::ShiftModifier) return false;
    // The event the Menu key makes: from the keyboard, at the current item.
    const QPoint at = view->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, view->mapToGlobal(at), event->modifiers());
    // sendEvent delivers before it returns, so the event may live on the stack. The result is true
    // even if the view opens no menu.
    QCoreApplication::sendEvent(view, &menu);
    return true;
}

// The event's position must be in viewport coordinates, as indexAt and visualRect use them. False
// means nothing was shown and the event is still the caller's to handle.
bool showCutCellText(QAbstractItemView* view, QHelpEvent* event) {
    const QModelIndex index = view->indexAt(event->pos());
    if (!index.isValid() || !index.data(Qt::ToolTipRole).toString().isEmpty()) return false;
    const QString text = index.data(Qt::DisplayRole).toString();
    const QRect cell = view->visualRect(index);
    // QRect::right() is the last pixel inside, hence the two "- 1". A cell at 100, 80 wide, in a
    // viewport 150 wide is visible up to 149; text needing 60 would end at 159 and counts as cut,
    // though the column itself is wide enough.
    const int visibleRight = std::min(cell.right(), view->viewport()->width() - 1);
    if (text.isEmpty() || cell.left() + view->sizeHintForIndex(index).width() - 1 <= visibleRight) return false;
    // Passing the cell's rectangle makes the tip go away once the mouse leaves that cell.
    QToolTip::showText(event->globalPos(), text, view->viewport(), cell);
    return true;
}

namespace {

// Only titled, unflat group boxes without a check box are changed; the rest goes to Fusion as it
// is. The base style asks for sub-control rectangles through this proxy, so the shifted title
// rectangle serves both the gap cut here and the text Fusion draws.
class ProgramStyle final : public QProxyStyle {
public:
    ProgramStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    // A frame's title stands a little in from its left edge, the line's
    // corner showing before it.
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                         const QWidget* widget) const override {
        QRect rect = QProxyStyle::subControlRect(control, option, part, widget);
        if (control == CC_GroupBox && part == SC_GroupBoxLabel && framedTitle(option)) rect.translate(TitleIndent, 0);
        return rect;
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        // box is null for an option of another type; framedTitle tests that too, so past this
        // branch it can be used freely.
        if (control != CC_GroupBox || !framedTitle(option)) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        // The frame's top line through the middle of the title, with a gap for it.
        const QRect title = subControlRect(control, option, SC_GroupBoxLabel, widget);
        if (box->subControls & SC_GroupBoxFrame) {
            QStyleOptionFrame frame;
            // Copies just the common part (rectangle, palette, state, font metrics); the frame's
            // own fields follow one by one.
            frame.QStyleOption::operator=(*box);
            frame.features = box->features;
            frame.lineWidth = box->lineWidth;
            frame.midLineWidth = box->midLineWidth;
            frame.rect = box->rect;
            // Raises the top so that the line Fusion draws lower down meets the title's middle:
            // with the centre at 8 and a drop of 19 the top becomes -11. setTop leaves the bottom
            // edge in place.
            frame.rect.setTop(title.center().y() - lineDrop(frame, widget));
            painter->save();
            // Cuts out the title with 2 pixels of air on either side, and keeps the raised frame
            // from painting above the box. The restore below lifts the clip, without which the
            // title could not be drawn.
            painter->setClipRegion(QRegion(box->rect).subtracted(QRegion(title.adjusted(-2, 0, 2, 0))));
            QProxyStyle::drawPrimitive(PE_FrameGroupBox, &frame, painter, widget);
            painter->restore();
        }
        QStyleOptionGroupBox label(*box);
        // With the frame's bit removed the base style draws the text alone; otherwise its own line
        // would appear a second time, lower down.
        label.subControls = box->subControls & SC_GroupBoxLabel;
        QProxyStyle::drawComplexControl(control, &label, painter, widget);
    }

private:
    static constexpr int TitleIndent = 8;

    // Both overrides decide by this one test, so a title is indented exactly when its frame is
    // drawn with the gap.
    static bool framedTitle(const QStyleOptionComplex* option) {
        const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        return box && !box->text.isEmpty() && !(box->subControls & SC_GroupBoxCheckBox) &&
               !(box->features & QStyleOptionFrame::Flat);
    }

    // How far below the top of its rectangle Fusion draws a titled frame's
    // top line (it leaves the title a line of its own above it), seen by
    // drawing one.
    int lineDrop(const QStyleOptionFrame& frame, const QWidget* widget) const {
        const int height = frame.fontMetrics.height();
        // The result is kept by font height, so the probe is drawn once for each height and not at
        // every repaint.
        if (auto known = drops_.find(height); known != drops_.end()) return known->second;
        // Tall enough for the line to lie well inside: a font 16 high gives 96 rows.
        QImage probe(32, 4 * height + 32, QImage::Format_ARGB32_Premultiplied);
        probe.fill(Qt::transparent);
        QStyleOptionFrame sample(frame);
        sample.rect = probe.rect();
        {
            // The inner block ends the painter before the image's pixels are read.
            QPainter painter(&probe);
            QProxyStyle::drawPrimitive(PE_FrameGroupBox, &sample, &painter, widget);
        }
        // Walks down the middle column, clear of the corners, to the first pixel that is not fully
        // transparent. If nothing was drawn it stops at the last row instead of reading past the
        // image.
        int drop = 0;
        while (drop + 1 < probe.height() && qAlpha(probe.pixel(probe.width() / 2, drop)) == 0) ++drop;
        drops_[height] = drop;
        return drop;
    }

    // Mutable because the drawing methods are const. It has no lock, so painting with this style
    // must stay on the UI thread.
    mutable std::map<int, int> drops_;
};

}  // namespace

// QApplication takes ownership of the style, and the style owns the Fusion style it wraps.
void useProgramStyle() { QApplication::setStyle(new ProgramStyle); }

// Needs a running QApplication, since it paints on pixmaps. The shapes are fractions of the size,
// so each pixmap is drawn sharply for itself and not scaled from another.
QIcon programIcon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // A disc on a board: a collection's media and its chips.
        painter.setBrush(QColor(40, 70, 150));
        painter.drawRoundedRect(QRectF(0.5, 0.5, size - 1.0, size - 1.0), size * 0.18, size * 0.18);
        painter.setBrush(QColor(235, 190, 60));
        // Margins of 0.18 around a width of 0.64 centre the disc; the hole below, 0.41 and 0.18,
        // is centred likewise and painted in the board's colour.
        painter.drawEllipse(QRectF(size * 0.18, size * 0.18, size * 0.64, size * 0.64));
        painter.setBrush(QColor(40, 70, 150));
        painter.drawEllipse(QRectF(size * 0.41, size * 0.41, size * 0.18, size * 0.18));
        // The painter must let go of the pixmap before the icon takes its copy.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// One missing character is enough for the fallback. Going by UCS-4 tests a character outside the
// basic plane as one, not as two surrogates; an empty symbol is returned as it is.
QString symbolCaption(const QWidget* widget, const QString& symbol, const QString& fallback) {
    const QFontMetrics metrics(widget->font());
    const auto codePoints = symbol.toUcs4();
    for (char32_t codePoint : codePoints)
        if (!metrics.inFontUcs4(codePoint)) return fallback;
    return symbol;
}

void setTips(std::initializer_list<std::pair<QWidget*, const char*>> tips) {
    for (const auto& [widget, text] : tips) {
        widget->setToolTip(QString::fromUtf8(text));
        widget->setToolTipDuration(20000);
    }
}

QString qtFileFilter(const std::string& filter) {
    const auto parts = splitString(filter, "|");
    QStringList filters;
    // Takes name and patterns in pairs; a last part without a partner, such as an empty one after
    // the closing bar, is ignored.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        QString name = toQ(parts[i]);
        // "*.*" becomes "*" because Qt matches it literally, which would hide names without a dot.
        QString patterns = toQ(parts[i + 1]).replace(';', ' ').replace(QStringLiteral("*.*"), QStringLiteral("*"));
        // The name's own bracketed patterns are cut, as the converted ones are appended in their
        // place.
        const auto open = name.indexOf('(');
        if (open >= 0) name = name.left(open).trimmed();
        filters << name + " (" + patterns + ")";
    }
    return filters.join(QStringLiteral(";;"));
}

namespace {

// Shows what the chosen name filter matches, and with "*.exe" among its
// patterns the files that may be run as well.
class ProgramsFilter final : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    void useFilter(const QString& nameFilter) {
        const auto open = nameFilter.indexOf('(');
        const auto close = nameFilter.lastIndexOf(')');
        // Patterns are read back from Qt's form: "Programs (*.exe *.sh)" gives "*.exe" and "*.sh".
        // A filter without brackets shows everything.
        patterns_ = open >= 0 && close > open
                        ? nameFilter.mid(open + 1, close - open - 1).split(' ', Qt::SkipEmptyParts)
                        : QStringList{QStringLiteral("*")};
        programs_ = patterns_.contains(QStringLiteral("*.exe"), Qt::CaseInsensitive);
        // Makes the proxy test its rows again; without it the views would keep the previous
        // filter's files.
        invalidateFilter();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        const auto* model = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (!model) return true;
        const QFileInfo info = model->fileInfo(model->index(row, 0, parent));
        // Folders pass whatever their name, or the user could not walk into them.
        if (info.isDir() || (programs_ && info.isExecutable())) return true;
        // QDir::match ignores case, so "*.exe" also finds "TOOL.EXE".
        for (const QString& pattern : patterns_)
            if (QDir::match(pattern, info.fileName())) return true;
        return false;
    }

private:
    QStringList patterns_{QStringLiteral("*")};
    bool programs_ = false;
};

}  // namespace

std::unique_ptr<QFileDialog> makeOpenFileDialog(const std::string& startFile, const std::string& filter,
                                                const std::string& defaultExtension) {
    auto dialog = std::make_unique<QFileDialog>(nullptr, QString(), toQ(startFile), qtFileFilter(filter));
    dialog->setFileMode(QFileDialog::ExistingFile);
    const bool programs = qtFileFilter(filter).contains(QStringLiteral("*.exe"), Qt::CaseInsensitive);
    if (!programs) {
        // Qt's suffix goes without the dot: ".xml" becomes "xml", and an empty extension stays
        // empty.
        dialog->setDefaultSuffix(toQ(defaultExtension).remove(0, defaultExtension.starts_with('.') ? 1 : 0));
        return dialog;
    }
    // Programs are told by their permission, which only a filter of the dialog's own can see.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // The dialog is the parent and deletes the proxy. The option above has to come first, since a
    // native dialog does not use a proxy model.
    auto* shown = new ProgramsFilter(dialog.get());
    dialog->setProxyModel(shown);
    QFileDialog* raw = dialog.get();
    // Captures plain pointers: they stay valid when the unique_ptr is moved to the caller, and the
    // connection ends with the dialog.
    auto useFilter = [raw, shown](const QString& nameFilter) {
        // The names are matched here; the file system model shows every name.
        if (auto* model = raw->findChild<QFileSystemModel*>()) model->setNameFilters({});
        shown->useFilter(nameFilter);
    };
    QObject::connect(raw, &QFileDialog::filterSelected, raw, useFilter);
    // filterSelected comes only when the user picks a filter, so the first one is applied by hand.
    useFilter(raw->selectedNameFilter());
    return dialog;
}

namespace {

class QtMessageBoxes final : public MessageBoxes {
public:
    void showError(const std::string& caption, const std::string& text) override {
        QMessageBox::critical(nullptr, toQ(caption), toQ(escapeControlCharacters(text)));
    }
    bool askYesNo(const std::string& caption, const std::string& text) override {
        // Closing the box without an answer counts as No.
        return QMessageBox::question(nullptr, toQ(caption), toQ(escapeControlCharacters(text)),
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }
};

class QtFilePickers final : public FilePickers {
public:
    std::optional<std::string> openFile(const std::string& startFile, const std::string& filter,
                                        const std::string& defaultExtension) override {
        auto dialog = makeOpenFileDialog(startFile, filter, defaultExtension);
        // Accepted with no file selected is treated like a cancel, so front() is never called on
        // an empty list.
        if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return std::nullopt;
        return fromQ(dialog->selectedFiles().front());
    }

    std::vector<std::string> openFiles(const std::string& startFolder, const std::string& filter,
                                       const std::string& defaultExtension) override {
        QFileDialog dialog(nullptr, QString(), toQ(startFolder), qtFileFilter(filter));
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.setDefaultSuffix(toQ(defaultExtension).remove(0, defaultExtension.starts_with('.') ? 1 : 0));
        std::vector<std::string> chosen;
        if (dialog.exec() != QDialog::Accepted) return chosen;
        for (const QString& file : dialog.selectedFiles()) chosen.push_back(fromQ(file));
        return chosen;
    }

    std::optional<std::string> saveFile(const std::string& startFile, const std::string& filter,
                                        const std::string& defaultExtension) override {
        QFileDialog dialog(nullptr, QString(), toQ(startFile), qtFileFilter(filter));
        // Save mode brings Qt's question before an existing file is replaced; AnyFile allows a
        // name that does not exist yet.
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(toQ(defaultExtension).remove(0, defaultExtension.starts_with('.') ? 1 : 0));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return fromQ(dialog.selectedFiles().front());
    }

    std::vector<std::string> pickFolders(const std::string& startFolder, bool multiple) override {
        QFileDialog dialog(nullptr, QString(), toQ(startFolder));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        if (multiple) {
            // Only Qt's own dialog lets several folders be chosen at once.
            dialog.setOption(QFileDialog::DontUseNativeDialog);
            // The views exist only once Qt's own dialog is in use, hence after the option. List
            // and detail view are both set, because the user can switch between them.
            for (auto* view : dialog.findChildren<QListView*>()) view->setSelectionMode(QAbstractItemView::ExtendedSelection);
            for (auto* view : dialog.findChildren<QTreeView*>()) view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        }
        std::vector<std::string> chosen;
        if (dialog.exec() != QDialog::Accepted) return chosen;
        for (const QString& folder : dialog.selectedFiles()) chosen.push_back(fromQ(folder));
        return chosen;
    }
};

}  // namespace

UiServices& uiServices() {
    // Built at the first call and shared from then on; replacing a member through the returned
    // reference changes it for later callers.
    static UiServices services{std::make_shared<QtMessageBoxes>(), std::make_shared<QtFilePickers>()};
    return services;
}

}  // namespace kavrin
