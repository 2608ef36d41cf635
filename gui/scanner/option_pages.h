#pragma once
// The option sub-pages of the Scanner page: "Options", "CHD" and the
// "Modifiers" sub-page that the Rebuilder page shares.
#include <memory>

#include "gui/shell/pages.h"

class QCheckBox;
class QPushButton;

namespace kavrin {

class CComboBoxStorage;

class ScannerUIDlgOptions final : public SubPage {
public:
    explicit ScannerUIDlgOptions(QWidget* parent = nullptr);
    CComboBoxStorage* mode;
    CComboBoxStorage* filterMode;
    QCheckBox* fix;
    QCheckBox* sha1;
};

class ScannerUIDlgChd final : public SubPage {
public:
    explicit ScannerUIDlgChd(QWidget* parent = nullptr);
    CComboBoxStorage* chdVersion;
    QCheckBox* checkVersion;
    QCheckBox* includeBadDumps;
};

class ModifiersDlgOptions final : public StretchingSubPage {
public:
    // owner: the page reported to. The boxes stretch with the settings
    // column: they keep their distance to the sub-page's right edge, which the
    // settings sheet keeps over the owner's hidden "Settings" group box.
    explicit ModifiersDlgOptions(ToolPage* owner);

    CComboBoxStorage* addPaths;
    CComboBoxStorage* filter;
    CComboBoxStorage* pattern;
    CComboBoxStorage* unneededMask;
    QCheckBox* removeMatches;

    void onButtonClicked(int id);

protected:
    void OnInitDialog() override;
};

}  // namespace kavrin
