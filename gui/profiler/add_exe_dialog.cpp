/*
 * A small modal dialog that asks for an export parameter and a description. DoModal fills the
 * controls from the public members, runs the dialog and reports the outcome; the caller sets
 * description before the call and reads both strings after it.
 */
#include "gui/profiler/add_exe_dialog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/shell/ui_support.h"

namespace kavrin {

AddExeDlg::AddExeDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Import from executable"));
    const DialogUnits units(font());
    resize(units.x(181), units.y(93));
    auto place = [&](QWidget* widget, int x, int y, int width, int height) {
        // The dialog becomes the parent, so Qt deletes these controls with it.
        widget->setParent(this);
        widget->setGeometry(units.rect(x, y, width, height));
    };
    auto* commandLabel = new QLabel(QStringLiteral("&Data Export Command*"));
    place(commandLabel, 14, 7, 141, 12);
    command_ = new QComboBox;
    command_->setEditable(false);
    place(command_, 14, 17, 141, 12);
    commandLabel->setBuddy(command_);
    auto* descriptionLabel = new QLabel(QStringLiteral("&Description*"));
    place(descriptionLabel, 15, 31, 141, 12);
    description_ = new QLineEdit;
    place(description_, 15, 41, 141, 12);
    descriptionLabel->setBuddy(description_);
    auto* ok = new QPushButton(QStringLiteral("OK"));
    place(ok, 30, 60, 50, 14);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    place(cancel, 84, 60, 50, 14);
    // OK passes through OnOK so that both strings are taken before the dialog closes; Cancel goes
    // straight to reject and leaves them alone.
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void AddExeDlg::OnInitDialog() {
    // Cleared on each run, so a cancelled second run can't return the first run's choice.
    exportCommand.clear();
    description_->setText(toQ(description));
    command_->clear();
    command_->addItems({QStringLiteral("-listxml"), QStringLiteral("-listsoftware")});
    command_->setCurrentIndex(0);
    description = fromQ(description_->text());
}

void AddExeDlg::OnOK() {
    description = fromQ(description_->text());
    exportCommand = fromQ(command_->currentText());
    accept();
}

bool AddExeDlg::DoModal() {
    OnInitDialog();
    return exec() == QDialog::Accepted;
}

}  // namespace kavrin
