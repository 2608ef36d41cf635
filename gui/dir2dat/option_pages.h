#pragma once
// The "Options" and "Header" sub-pages of the Dir2Dat page: controls only;
// the page reads and writes them for profiles and for the engine.
#include <array>
#include <memory>

#include "dir2dat/dir2dat.h"
#include "gui/shell/pages.h"

class QCheckBox;

namespace kavrin {

class CComboBoxStorage;

// One switch of the operation: its box, its profile key and the engine member it sets.
struct Dir2DatSwitch {
    int id;
    const char* text;
    const char* key;
    bool Dir2Dat::*member;
    const char* tooltip;
    int x;
    int y;
};
// In the order a profile applies them.
extern const std::array<Dir2DatSwitch, 14> Dir2DatSwitches;

// One header text: its combo, label, profile key and engine setter.
struct Dir2DatHeaderField {
    int id;
    int labelId;
    const char* label;
    const char* key;
    void (Dir2Dat::*setter)(const std::string&);
    const char* tooltip;
    int y;
};
// In the order a profile applies them (author, category, ... version).
extern const std::array<Dir2DatHeaderField, 10> Dir2DatHeaderFields;

class Dir2DatUIDlgOptions final : public SubPage {
public:
    explicit Dir2DatUIDlgOptions(QWidget* parent = nullptr);
    // The box of a switch, in the order of Dir2DatSwitches.
    std::array<QCheckBox*, 14> boxes{};
};

class Dir2DatUIDlgHeader final : public StretchingSubPage {
public:
    // owner: the page reported to; its header combos stretch with the sub-page.
    explicit Dir2DatUIDlgHeader(ToolPage* owner);

    QCheckBox* addHeader;
    // The combo of a field, in the order of Dir2DatHeaderFields.
    std::array<CComboBoxStorage*, 10> fields{};

protected:
    void OnInitDialog() override;
};

}  // namespace kavrin
