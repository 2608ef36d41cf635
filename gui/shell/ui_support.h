#pragma once
// Small pieces every window of the GUI uses: dialog units, calls onto the UI
// thread, conversions between UTF-8 and Qt's strings, window rectangles, and
// the replaceable services (message boxes, file and folder pickers).
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QFont>
#include <QIcon>
#include <QRect>
#include <QString>

#include "foundation/settings/settings.h"

class QAbstractItemView;
class QFileDialog;
class QHelpEvent;
class QKeyEvent;
class QObject;
class QWidget;

namespace kavrin {

// Dialog templates give positions in dialog units: a quarter of the font's
// average character width across, an eighth of its height down.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    int x(int units) const;
    int y(int units) const;
    QRect rect(int x, int y, int width, int height) const;
    int baseX() const { return baseX_; }
    int baseY() const { return baseY_; }

private:
    int baseX_;
    int baseY_;
};

inline QString toQ(const std::string& text) { return QString::fromStdString(text); }
inline std::string fromQ(const QString& text) { return text.toStdString(); }
// A name, or a text made of names, as the window shows it: as the log
// shows it (escapeControlCharacters), so that no name cuts its row, turns it
// around or reads as another, and a byte that is no UTF-8 reads "\xNN" as
// the result file writes it, not U+FFFD.
QString nameToQ(const std::string& text);

// Runs the call on the thread that owns the context object: at once when
// called there, otherwise queued (or, with wait, blocking until it ran).
// Worker threads reach widgets only through this.
void runOnUiThread(QObject* context, std::function<void()> call, bool wait = false);

// A widget's rectangle in screen coordinates, right and bottom one past the
// last pixel; and the move of a widget to such a rectangle.
Rect windowRect(const QWidget* widget);
void moveWindow(QWidget* widget, const Rect& screenRect);
Rect toRect(const QRect& rect);
QRect toQRect(const Rect& rect);

// A tool-tip event on a view: shows the whole text of the cell under it when
// the view cuts that text (by its column or by its own edge) and the cell has
// no tip of its own; true when it showed it.
bool showCutCellText(QAbstractItemView* view, QHelpEvent* event);

// Shift+F10 on a view: asks for its context menu as the Menu key does
// (keyboards without that key, laptops' among them, reach the menu so);
// true when it was that key.
bool openContextMenuOnShiftF10(QAbstractItemView* view, const QKeyEvent* event);

// The program's icon, drawn at the usual sizes (window, task bar, About page).
QIcon programIcon();

// The program's style: Fusion, with a group box's title on the top line of
// its frame, as the pages' templates place their fields (a group's first
// field lies just below that line; Fusion's line, a title's height lower,
// would run through it).
void useProgramStyle();

// The caption of a small symbol button: the symbol when the widget's font can
// draw it, else the fallback ("X" for a clear button).
QString symbolCaption(const QWidget* widget, const QString& symbol, const QString& fallback);

// Tool tips (UTF-8) that stay up for 20 seconds: long enough to read the longer ones.
void setTips(std::initializer_list<std::pair<QWidget*, const char*>> tips);

// Message boxes and pickers sit behind interfaces that tests replace.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual void showError(const std::string& caption, const std::string& text) = 0;
    virtual bool askYesNo(const std::string& caption, const std::string& text) = 0;
};

class FilePickers {
public:
    virtual ~FilePickers() = default;
    // filter in the form "Name (*.a;*.b)|*.a;*.b|All Files (*.*)|*.*|".
    virtual std::optional<std::string> openFile(const std::string& startFile, const std::string& filter,
                                                const std::string& defaultExtension) = 0;
    // Several existing files; empty when cancelled.
    virtual std::vector<std::string> openFiles(const std::string& startFolder, const std::string& filter,
                                               const std::string& defaultExtension) = 0;
    // A file to write: an existing file is chosen only after the user
    // agreed to replace it.
    virtual std::optional<std::string> saveFile(const std::string& startFile, const std::string& filter,
                                                const std::string& defaultExtension) = 0;
    // Empty when cancelled.
    virtual std::vector<std::string> pickFolders(const std::string& startFolder, bool multiple) = 0;
};

struct UiServices {
    std::shared_ptr<MessageBoxes> messageBoxes;
    std::shared_ptr<FilePickers> filePickers;
};

// The process's services; Qt dialogs until a test puts its own in.
UiServices& uiServices();

// The dialog that opens one existing file, in the filter's form above. A
// filter with "*.exe" (a program) also shows the files that may be run,
// whatever their name, and a typed name is then taken as it stands: a
// program has no extension to add.
std::unique_ptr<QFileDialog> makeOpenFileDialog(const std::string& startFile, const std::string& filter,
                                                const std::string& defaultExtension);

// "A (*.x;*.y)|*.x;*.y|B|*.*|" -> "A (*.x *.y);;B (*)"
QString qtFileFilter(const std::string& filter);

}  // namespace kavrin

namespace kavrin {

// The process-wide settings and the display's scale (dots per inch / 96).
extern SettingsPtr globalSettings;
extern double dpiFactor;

// value x dpiFactor, rounded.
int scaledByDpi(double value);

}  // namespace kavrin
