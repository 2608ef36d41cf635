#pragma once
// "Import from executable": which export parameter of an emulator makes its
// datfile, and the description the import is stored under.
#include <string>

#include <QDialog>

class QComboBox;
class QLineEdit;

namespace kavrin {

class AddExeDlg final : public QDialog {
public:
    enum : int { IdCommand = 1085, IdDescription = 1087 };

    explicit AddExeDlg(QWidget* parent = nullptr);

    // Shows description and offers the parameters, the first one chosen.
    void OnInitDialog();
    // Takes the description and the chosen parameter, and accepts.
    void OnOK();
    // OnInitDialog, then the dialog; true when it ended with OK.
    bool DoModal();

    // Preset by the caller; the edited text after OK.
    std::string description;
    // Empty unless the dialog ended with OK.
    std::string exportCommand;

    // Only the parameters the program runs can be chosen: nothing is typed.
    QComboBox* command_;
    QLineEdit* description_;
};

}  // namespace kavrin
