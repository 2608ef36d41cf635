/*
 * Builds two dialog pages: four drop-down lists for thread count, compression level, log level and
 * zip method, and a page showing the program's version with the licence texts of its libraries.
 * The option lists start out empty, and a separate call, given the machine's thread count, fills
 * them and selects the defaults. The licence text is joined into one string with CR LF line ends,
 * then turned to plain LF when the page is initialised. Later resizes stretch the boxes and the
 * text field with the page.
 */
#include "gui/shell/misc_about.h"

#include <algorithm>

#include <CLI/Version.hpp>
#include <QEvent>
#include <QResizeEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTextCursor>
#include <bzlib.h>
#include <fmt/core.h>
#include <openssl/opensslv.h>
#include <pugixml.hpp>
#include <spdlog/version.h>
#include <zlib.h>
#include <zstd.h>
// pcre2.h demands this before its inclusion; only its version macros are used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "foundation/common/strings.h"
#include "foundation/common/version.h"
#include "gui/shell/app.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/licence_texts.h"
#include "gui/shell/ui_support.h"

namespace kavrin {

namespace {

// The list isn't editable and shows its entries in capitals. The caption takes 8 units from y and
// the list starts at y + 10. Without the buddy, the "&" key in the caption would not move the
// focus to the list.
CComboBoxStorage* addList(DialogPage* page, int id, int labelId, const char* label, int x, int y) {
    auto* box = page->add(id, new CComboBoxStorage(nullptr, false, true), x, y + 10, 80, 60);
    auto* caption = page->add(labelId, new QLabel(QString::fromUtf8(label)), x, y, 80, 8);
    caption->setBuddy(box);
    return box;
}

}  // namespace

MiscDlgOptions::MiscDlgOptions(QWidget* parent) : SubPage(QStringLiteral("Misc"), 185, 110, parent) {
    threads = addList(this, IdThreads, 1143, "&# Threads", 7, 7);
    compressionLevel = addList(this, IdCompressionLevel, 1145, "Compression Le&vel", 98, 7);
    logLevel = addList(this, IdLogLevel, 1142, "&Log Level", 7, 37);
    zipMethod = addList(this, IdZipMethod, 1147, "Zip &Method", 98, 37);
    logLevel->setToolTip(QStringLiteral("Here you can alter the log level. Default is info."));
    threads->setToolTip(QStringLiteral("Here you can alter the number of used threads. Default is auto."));
    compressionLevel->setToolTip(QStringLiteral("Set the zip/7z/zstd compression level. Default is best."));
    zipMethod->setToolTip(QStringLiteral("Set the zip compression method. Default is deflate."));
    for (auto* box : {logLevel, threads, compressionLevel, zipMethod}) box->setToolTipDuration(20000);
}

// Reduces the display entry to what is stored: "auto (1|8)" in any case gives "auto", while "4"
// comes back unchanged.
std::string threadSetting(const std::string& text) { return toLower(text).starts_with("auto") ? "auto" : text; }

// A count of 0, meaning unknown, is taken as 1. The automatic entry names at most 25 threads, the
// numbered ones go up to the full count: 32 gives "auto (1|25)" followed by "1" to "32". Returns
// the thread entries.
std::vector<std::string> MiscDlgOptions::fillDefaults(unsigned hardwareThreads) {
    const unsigned n = hardwareThreads == 0 ? 1 : hardwareThreads;
    std::vector<std::string> texts{"auto (1|" + std::to_string(std::min(n, 25u)) + ")"};
    for (unsigned i = 1; i <= n; ++i) texts.push_back(std::to_string(i));
    const std::pair<CComboBoxStorage*, std::vector<std::string>> lists[] = {
        {logLevel, {"info", "warn", "err", "trace"}},
        {compressionLevel, {"store", "fast", "normal", "best"}},
        {zipMethod, {"deflate", "zstd"}},
    };
    // Matched to the lists above by index, so both must keep the same order.
    const char* starts[] = {"info", "best", "deflate"};
    for (std::size_t i = 0; i < 3; ++i) {
        lists[i].first->setEntries(lists[i].second, -1);
        lists[i].first->select(starts[i], true);
    }
    // Must come before setEntries: the box's default limit of 5 would cut the list. The extra one
    // is for the "auto" entry.
    threads->maximum = n + 1;
    threads->setEntries(texts, 0);
    return texts;
}

namespace {

// A licence file's lines as the About texts separate them.
std::string licenceLines(const char* text) {
    // Expects bare LF line ends, since an existing CR LF would become CR CR LF. Trailing line
    // breaks are dropped, so "a\nb\n\n" gives "a\r\nb".
    std::string lines;
    for (const char* c = text; *c; ++c) {
        if (*c == '\n') lines += '\r';
        lines += *c;
    }
    while (lines.ends_with("\r\n")) lines.resize(lines.size() - 2);
    return lines;
}

}  // namespace

std::string aboutLicenceText() {
    // Packed version numbers are split by division: a PUGIXML_VERSION of 1140 gives 1.14, an
    // FMT_VERSION of 100201 gives 10.2.1. The bzip2 version is asked of the library at run time;
    // the others are fixed when compiling.
    const std::string texts[] = {
        fmt::format("Zip Handling: own zip layer\r\nzlib {}, Zstandard {}, bzip2 {}\r\n\r\n", ZLIB_VERSION,
                    ZSTD_VERSION_STRING, BZ2_bzlibVersion()) +
            licenceLines(licences::text_zip),
        "7z/Rar Handling: 7-Zip library\r\n7z.so of Debian's 7-Zip package, loaded while the program runs, "
        "https://www.7-zip.org/\r\n\r\n" +
            licenceLines(licences::text_7z),
        fmt::format("XML Parser: PugiXml\r\npugixml {}.{}, https://pugixml.org/\r\n\r\n", PUGIXML_VERSION / 1000,
                    PUGIXML_VERSION % 1000 / 10) +
            licenceLines(licences::text_pugixml),
        fmt::format("CLI Parser: CLI11\r\nCLI11 {}, https://github.com/CLIUtils/CLI11\r\n\r\n", CLI11_VERSION) +
            licenceLines(licences::text_cli11),
        fmt::format("Logging: SpdLog\r\nspdlog {}.{}.{}, https://github.com/gabime/spdlog\r\n{{fmt}} {}.{}.{}, "
                    "https://github.com/fmtlib/fmt\r\n\r\n",
                    SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR, SPDLOG_VER_PATCH, FMT_VERSION / 10000,
                    FMT_VERSION / 100 % 100, FMT_VERSION % 100) +
            licenceLines(licences::text_spdlog),
        "GUI: Qt\r\nQt " QT_VERSION_STR ", https://www.qt.io/\r\n\r\n" + licenceLines(licences::text_qt),
        fmt::format("Regular Expressions: PCRE2\r\nPCRE2 {}.{}, https://github.com/PCRE2Project/pcre2\r\n\r\n",
                    PCRE2_MAJOR, PCRE2_MINOR) +
            licenceLines(licences::text_pcre2),
        "SHA1 calculation: OpenSSL\r\n" OPENSSL_VERSION_TEXT ", https://www.openssl.org/\r\n\r\n" +
            licenceLines(licences::text_openssl),
        "MD5 calculation: OpenSSL\r\nThe MD5 digest of " OPENSSL_VERSION_TEXT
        ", https://www.openssl.org/, under the licence given above for OpenSSL.",
    };
    std::string text;
    for (const auto& entry : texts) {
        // The separator stands only between entries, never before the first or after the last.
        if (!text.empty()) text += AboutSeparator;
        text += entry;
    }
    return text;
}

AboutDlg::AboutDlg(QWidget* parent) : DialogPage(QStringLiteral("About"), 202, 166, parent) {
    auto* about = aboutBox_ = add(0, new QGroupBox(QStringLiteral("About")), 7, 7, 188, 42);
    auto* icon = add(0, new QLabel, 14, 19, 21, 20);
    icon->setPixmap(programIcon().pixmap(32, 32));
    add(0, new QLabel(QStringLiteral("Version: ") + QString::fromUtf8(ProgramVersion)), 42, 19, 150, 8);
    add(0, new QLabel(QStringLiteral("kavrin, (C) 2026 the kavrin developers")), 42, 31, 150, 8);
    // The group boxes are siblings of the controls inside them, not parents, so they go to the
    // back to avoid covering them.
    about->lower();
    licencesBox_ = add(0, new QGroupBox(QStringLiteral("3rd party licence information")), 7, 53, 188, 106);
    licencesBox_->lower();
    licences_ = add(1056, new QPlainTextEdit, 14, 65, 174, 87);
    licences_->setReadOnly(true);
    licences_->setLineWrapMode(QPlainTextEdit::NoWrap);
    licences_->installEventFilter(this);
}

void AboutDlg::OnInitDialog() {
    QString text = toQ(aboutLicenceText());
    licences_->setPlainText(text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    // The frame counts this tab in theApp.pendingPageCount too, so it reports once its text is
    // set.
    theApp.pageStartUpFinished(this);
}

// Only right and bottom edges move; the upper box keeps its height. Below the template size the
// layout stops shrinking.
void AboutDlg::resizeEvent(QResizeEvent* event) {
    DialogPage::resizeEvent(event);
    // Right and bottom edges 7 units inside the page, the text 7 units inside its box.
    const int marginX = units().x(7);
    const int marginY = units().y(7);
    const int right = std::max(width(), templateSize().width()) - marginX;
    const int bottom = std::max(height(), templateSize().height()) - marginY;
    // QRect's second point is the last pixel inside, hence the - 1: with a width of 404 and a
    // margin of 14, right is 390 and the box ends at pixel 389. The bottom taken from geometry()
    // is already such a pixel.
    aboutBox_->setGeometry(QRect(aboutBox_->pos(), QPoint(right - 1, aboutBox_->geometry().bottom())));
    licencesBox_->setGeometry(QRect(licencesBox_->pos(), QPoint(right - 1, bottom - 1)));
    licences_->setGeometry(QRect(licences_->pos(), QPoint(right - marginX - 1, bottom - marginY - 1)));
}

bool AboutDlg::eventFilter(QObject* watched, QEvent* event) {
    // Tabbing into the text shows its beginning with nothing selected.
    if (watched == licences_ && event->type() == QEvent::FocusIn) {
        // textCursor() gives a copy, so it must be set back. Moving it to 0 takes the anchor
        // along, which clears the selection. The focus reason isn't tested, so a mouse click that
        // brings the focus resets it too.
        QTextCursor cursor = licences_->textCursor();
        cursor.setPosition(0);
        licences_->setTextCursor(cursor);
        licences_->ensureCursorVisible();
    }
    // The event isn't consumed here, so the text field still gets its focus unless the base class
    // filters it.
    return DialogPage::eventFilter(watched, event);
}

}  // namespace kavrin
