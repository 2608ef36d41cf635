/*
 * Keeps a combo box's drop-down items in step with a history of strings, whose order and indices
 * they share. Every change ends in fill(), which replaces both together, after addEntry() or
 * setEntries() has trimmed the texts and dropped blanks and duplicates. Text typed into the field
 * joins the history when the current value is asked for, so getCurrent() and the methods that call
 * it, getHistory(), getState() and removeCurrent(), can change the list. What is shown may differ
 * from what is stored, by escaping or upper case; typedText() maps escaped names back.
 */
#include "gui/shell/combo_storage.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include <QKeyEvent>
#include <QLineEdit>

#include "foundation/common/strings.h"
#include "gui/shell/ui_support.h"
#include "gui/source/path_list.h"

namespace kavrin {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

CComboBoxStorage::CComboBoxStorage(QWidget* parent, bool editable, bool upperCase)
    : QComboBox(parent), upperCase_(upperCase) {
    setEditable(editable);
    // Left to itself, Qt would add typed text to the items on Enter but not to history_, and the
    // indices of the two would no longer match.
    setInsertPolicy(QComboBox::NoInsert);
    setMaxVisibleItems(10);
}

// While the user types, Qt keeps the index of the item chosen last. Comparing the field with that
// item's text tells an edited field, which counts as no selection.
int CComboBoxStorage::selectedIndex() const {
    const int index = currentIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= history_.size()) return -1;
    if (isEditable() && lineEdit() && lineEdit()->text() != itemText(index)) return -1;
    return index;
}

void CComboBoxStorage::fill(const std::vector<std::string>& entries, const std::string& selectText) {
    clear();
    history_ = entries;
    // Cuts from the end, where the oldest entries are. A selectText that was cut off is not found
    // below and leaves nothing selected.
    if (history_.size() > maximum) history_.resize(maximum);
    for (const auto& entry : history_) addItem(upperCase_ ? nameToQ(entry).toUpper() : nameToQ(entry));
    auto found = std::find(history_.begin(), history_.end(), selectText);
    if (!selectText.empty() && found != history_.end())
        setCurrentIndex(static_cast<int>(found - history_.begin()));
    else
        setCurrentIndex(-1);
}

// Escaping for display cannot be undone from the text alone, so the stored names are shown again
// and looked up by the result. If P is how the stored name p appears, the field "P;new" gives
// "p;new": the whole is not found, the part P is, and "new" is taken as typed.
std::string pathOfFieldText(const QString& text, const std::vector<std::string>& written, bool upperCase) {
    // The names written in escaped form, whole and by their parts, by how
    // the field showed them.
    std::map<QString, std::string> escaped;
    for (const auto& name : written) {
        std::vector<std::string> names = splitPaths(name);
        names.push_back(name);
        for (const auto& one : names)
            if (const QString shown = nameToQ(one); shown != toQ(one))
                escaped.emplace(upperCase ? shown.toUpper() : shown, one);
    }
    if (const auto whole = escaped.find(text); whole != escaped.end()) return whole->second;
    // Without escaped names the text needs no splitting and is returned as it stands.
    if (escaped.empty()) return fromQ(text);
    std::vector<std::string> parts;
    for (const QString& part : text.split(QLatin1Char(';'))) {
        const auto found = escaped.find(part);
        parts.push_back(found != escaped.end() ? found->second : fromQ(part));
    }
    return joinStrings(parts, ";");
}

std::string CComboBoxStorage::typedText() const {
    return isEditable() && lineEdit() ? pathOfFieldText(lineEdit()->text(), history_, upperCase_) : std::string();
}

// Text that matches no selected item is first added to the history and selected, so reading the
// value can reorder or shorten the list. A blank field gives an empty string.
std::string CComboBoxStorage::getCurrent() {
    if (selectedIndex() < 0 && isEditable() && lineEdit()) addEntry(typedText());
    const int index = selectedIndex();
    return index < 0 ? std::string() : history_[static_cast<std::size_t>(index)];
}

void CComboBoxStorage::select(const std::string& text, bool add) {
    auto found = std::find(history_.begin(), history_.end(), text);
    if (found != history_.end()) {
        setCurrentIndex(static_cast<int>(found - history_.begin()));
    } else if (add) {
        addEntry(text);
    } else {
        setCurrentIndex(-1);
    }
}

// New text goes to the front, and text already stored is selected where it is. With a, b stored,
// adding " b " keeps the order and selects b; adding c gives c, a, b.
void CComboBoxStorage::addEntry(const std::string& text) {
    const std::string trimmed = trimWhiteSpace(text);
    std::vector<std::string> entries;
    if (!trimmed.empty() && !contains(history_, trimmed)) entries.push_back(trimmed);
    entries.insert(entries.end(), history_.begin(), history_.end());
    fill(entries, trimmed);
}

void CComboBoxStorage::setEntries(const std::vector<std::string>& texts, int index) {
    std::vector<std::string> entries;
    std::string toSelect;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string trimmed = trimWhiteSpace(texts[i]);
        // The index counts the texts as passed in, so the choice is carried by its text: from "a",
        // "", "b" with index 2 the entries are a, b and b is selected, now at 1. An index of -1
        // selects nothing.
        if (static_cast<int>(i) == index) toSelect = trimmed;
        if (!trimmed.empty() && !contains(entries, trimmed)) entries.push_back(trimmed);
    }
    fill(entries, toSelect);
}

void CComboBoxStorage::removeCurrent() {
    const std::string current = getCurrent();
    std::vector<std::string> kept;
    for (const auto& entry : history_)
        if (entry != current) kept.push_back(entry);
    setEntries(kept, -1);
}

std::vector<std::pair<std::string, bool>> CComboBoxStorage::getHistory() {
    // Has to come before the loop, as it may put typed text into the history.
    const std::string current = getCurrent();
    std::vector<std::pair<std::string, bool>> entries;
    for (const auto& entry : history_) entries.emplace_back(entry, entry == current);
    return entries;
}

void CComboBoxStorage::restoreHistory(const std::vector<std::pair<std::string, int>>& entries) {
    std::vector<std::string> texts;
    int index = -1;
    for (const auto& [text, flag] : entries) {
        // The first entry flagged 1 wins. Its index is taken before the push, so it is the
        // position the text is about to get.
        if (flag == 1 && index == -1) index = static_cast<int>(texts.size());
        texts.push_back(text);
    }
    setEntries(texts, index);
}

std::pair<std::vector<std::string>, int> CComboBoxStorage::getState() {
    // Called for its effect: typed text enters the history before the entries and the index are
    // read, so the two agree.
    getCurrent();
    return {history_, selectedIndex()};
}

bool CComboBoxStorage::browseFile(const std::string& defaultExtension, const std::string& filter) {
    const std::string start = typedText();
    auto chosen = uiServices().filePickers->openFile(start, filter, defaultExtension);
    if (!chosen) return false;
    addEntry(*chosen);
    return true;
}

// With multiple, the picked folders are merged with those already in the field into one entry
// joined by ";", not one entry each. Picking nothing leaves the field as it was.
void CComboBoxStorage::browseFolder(bool multiple) {
    const std::string text = typedText();
    std::vector<std::string> parts = splitPaths(text);
    std::string start = parts.empty() ? std::string() : parts.front();
    if (!start.empty() && !start.ends_with('/')) start += '/';
    auto chosen = uiServices().filePickers->pickFolders(start, multiple);
    if (chosen.empty()) return;
    if (!multiple) {
        addEntry(chosen.front());
        return;
    }
    chosen.insert(chosen.end(), parts.begin(), parts.end());
    sortAndRemoveDuplicates(chosen);
    addEntry(joinStrings(chosen, ";"));
}

void CComboBoxStorage::keyPressEvent(QKeyEvent* event) {
    // Ctrl+Tab goes on to the tabs around the box, as from any other field:
    // a drop-down list would take its tab character for a search.
    if ((event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) &&
        (event->modifiers() & Qt::ControlModifier)) {
        // An ignored key event passes on to the parent widget.
        event->ignore();
        return;
    }
    QComboBox::keyPressEvent(event);
}

void CComboBoxStorage::removeMissingEntries() {
    std::vector<std::string> kept;
    for (const auto& entry : history_) {
        // fileOfEntry is optional; where it is unset or returns nothing, the entry itself is taken
        // as the path.
        std::string file = fileOfEntry ? fileOfEntry(entry) : std::string();
        if (file.empty()) file = entry;
        std::error_code ec;
        const bool exists = std::filesystem::exists(file, ec);
        // An entry whose existence cannot be told (no permission) stays.
        if (exists || ec) kept.push_back(entry);
    }
    // Refilling clears the selection and the field, so it is done just when an entry was really
    // dropped.
    if (kept.size() != history_.size()) setEntries(kept, -1);
}

// Shift wins over Ctrl when both are held. Without either, the field is emptied and the history
// stays.
void CComboBoxStorage::clearByModifiers(Qt::KeyboardModifiers modifiers) {
    if (modifiers & Qt::ShiftModifier)
        clearAll();
    else if (modifiers & Qt::ControlModifier)
        removeCurrent();
    else
        setCurrentIndex(-1);
}

}  // namespace kavrin
