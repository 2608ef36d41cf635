#include "gui/shell/ui_support.h"

#include <QApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QListView>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QTreeView>
#include <QWidget>

#include "foundation/strings.h"

namespace kavrin {

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average width of the Latin letters, rounded, as dialog templates measure it.
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    baseX_ = std::max(1, (letters / 26 + 1) / 2);
    baseY_ = std::max(1, metrics.height());
}

int DialogUnits::x(int units) const { return (units * baseX_ + 2) / 4; }
int DialogUnits::y(int units) const { return (units * baseY_ + 4) / 8; }

QRect DialogUnits::rect(int left, int top, int width, int height) const {
    return QRect(x(left), y(top), x(width), y(height));
}

void runOnUiThread(QObject* context, std::function<void()> call, bool wait) {
    if (!context || QThread::currentThread() == context->thread()) {
        call();
        return;
    }
    QMetaObject::invokeMethod(context, std::move(call),
                              wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

Rect toRect(const QRect& rect) { return {rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()}; }

QRect toQRect(const Rect& rect) { return QRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top); }

Rect windowRect(const QWidget* widget) {
    if (widget->isWindow()) return toRect(widget->geometry());
    return toRect(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()));
}

void moveWindow(QWidget* widget, const Rect& screenRect) {
    QRect target = toQRect(screenRect);
    if (!widget->isWindow() && widget->parentWidget())
        target.moveTopLeft(widget->parentWidget()->mapFromGlobal(target.topLeft()));
    widget->setGeometry(target);
}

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
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        QString name = toQ(parts[i]);
        QString patterns = toQ(parts[i + 1]).replace(';', ' ').replace(QStringLiteral("*.*"), QStringLiteral("*"));
        const auto open = name.indexOf('(');
        if (open >= 0) name = name.left(open).trimmed();
        filters << name + " (" + patterns + ")";
    }
    return filters.join(QStringLiteral(";;"));
}

namespace {

class QtMessageBoxes final : public MessageBoxes {
public:
    void showError(const std::string& caption, const std::string& text) override {
        QMessageBox::critical(nullptr, toQ(caption), toQ(text));
    }
    bool askYesNo(const std::string& caption, const std::string& text) override {
        return QMessageBox::question(nullptr, toQ(caption), toQ(text), QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
    }
};

class QtFilePickers final : public FilePickers {
public:
    std::optional<std::string> openFile(const std::string& startFile, const std::string& filter,
                                        const std::string& defaultExtension) override {
        QFileDialog dialog(nullptr, QString(), toQ(startFile), qtFileFilter(filter));
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setDefaultSuffix(toQ(defaultExtension).remove(0, defaultExtension.starts_with('.') ? 1 : 0));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return fromQ(dialog.selectedFiles().front());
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
    static UiServices services{std::make_shared<QtMessageBoxes>(), std::make_shared<QtFilePickers>()};
    return services;
}

}  // namespace kavrin
