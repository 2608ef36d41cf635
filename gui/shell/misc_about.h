#pragma once
// The "Misc" option sub-page that every tool page holds, and the About page.
#include <string>
#include <vector>

#include "gui/shell/pages.h"

class QPlainTextEdit;

namespace kavrin {

class CComboBoxStorage;

class MiscDlgOptions final : public SubPage {
public:
    enum : int { IdLogLevel = 1141, IdThreads = 1140, IdCompressionLevel = 1146, IdZipMethod = 1148 };

    explicit MiscDlgOptions(QWidget* parent = nullptr);

    // The starting entries of the four lists: "auto (1|m)" (m the hardware
    // threads capped at 25) and 1..n for the threads, info, best, deflate.
    // Answers the thread texts.
    std::vector<std::string> fillDefaults(unsigned hardwareThreads);

    CComboBoxStorage* threads;
    CComboBoxStorage* logLevel;
    CComboBoxStorage* compressionLevel;
    CComboBoxStorage* zipMethod;
};

// The engine's thread setting for a text of the threads list: "auto" for
// the "auto (1|m)" entry in any case, any other text as it stands.
std::string threadSetting(const std::string& text);

// The licence notices of the libraries the program uses, joined by the separator.
std::string aboutLicenceText();
inline constexpr const char* AboutSeparator = "\r\n\r\n--------\r\n\r\n";

class AboutDlg final : public DialogPage {
public:
    explicit AboutDlg(QWidget* parent = nullptr);
    QPlainTextEdit* licences() const { return licences_; }

protected:
    void OnInitDialog() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The licence texts fill what the page gives beyond its template, at
    // the template's margins.
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* aboutBox_;
    QWidget* licencesBox_;
    QPlainTextEdit* licences_;
};

}  // namespace kavrin
