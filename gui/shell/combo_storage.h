#pragma once
// A combo box that remembers what was entered: its own list of entries in
// the list's order (no blanks, no duplicates, trimmed, at most `maximum`),
// with the operations the pages need on it.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QComboBox>
#include <QString>

namespace kavrin {

// What a field's text gives: the text as it stands, typed or pasted, so
// that "lit\x41dir" is a name with a backslash in it. Only where the text,
// or a ";"-separated part of it, is what the field itself wrote for one of
// the names in `written` in escaped form (as nameToQ shows a name that is
// no UTF-8 or holds a control character) does it read back as that name's
// very bytes. `upperCase`: the field shows its names in capitals.
std::string pathOfFieldText(const QString& text, const std::vector<std::string>& written, bool upperCase = false);

class CComboBoxStorage : public QComboBox {
public:
    // editable: a drop-down with a typing field; otherwise a drop-down list.
    // upperCase shows the entries in capitals while keeping them as given.
    explicit CComboBoxStorage(QWidget* parent = nullptr, bool editable = true, bool upperCase = false);

    std::uint64_t maximum = 5;

    // The selected entry; typed text is added first. Empty with no selection.
    // Entries show as names do (nameToQ); typed text is read as it stands,
    // but for what the box wrote of its entries (pathOfFieldText).
    std::string getCurrent();
    std::string typedText() const;
    void select(const std::string& text, bool add);
    void addEntry(const std::string& text);
    void setEntries(const std::vector<std::string>& texts, int index);
    void setHistory(const std::vector<std::string>& texts) { setEntries(texts, -1); }
    void clearAll() { setEntries({}, -1); }
    void removeCurrent();
    std::vector<std::pair<std::string, bool>> getHistory();
    void restoreHistory(const std::vector<std::pair<std::string, int>>& entries);
    std::pair<std::vector<std::string>, int> getState();
    bool browseFile(const std::string& defaultExtension, const std::string& filter);
    void browseFolder(bool multiple);
    void removeMissingEntries();
    // The clear button next to the box: with SHIFT the whole history, with
    // CTRL the current entry, else only the selection.
    void clearByModifiers(Qt::KeyboardModifiers modifiers);

    const std::vector<std::string>& history() const { return history_; }
    // The selected index, -1 when none or when the typed text differs from it.
    int selectedIndex() const;
    // The file an entry names (the source box gives the file part of an
    // emulator command); the whole entry by default.
    std::function<std::string(const std::string&)> fileOfEntry;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void fill(const std::vector<std::string>& entries, const std::string& selectText);

    std::vector<std::string> history_;
    bool upperCase_;
};

}  // namespace kavrin
