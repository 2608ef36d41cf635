#include "gui/shell/misc_about.h"

#include <CLI/Version.hpp>
#include <QEvent>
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

#include "foundation/strings.h"
#include "gui/shell/app.h"
#include "gui/shell/combo_storage.h"

namespace kavrin {

namespace {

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

std::string threadSetting(const std::string& text) { return toLower(text).starts_with("auto") ? "auto" : text; }

std::vector<std::string> MiscDlgOptions::fillDefaults(unsigned hardwareThreads) {
    const unsigned n = hardwareThreads == 0 ? 1 : hardwareThreads;
    std::vector<std::string> texts{"auto (1|" + std::to_string(std::min(n, 25u)) + ")"};
    for (unsigned i = 1; i <= n; ++i) texts.push_back(std::to_string(i));
    const std::pair<CComboBoxStorage*, std::vector<std::string>> lists[] = {
        {logLevel, {"info", "warn", "err", "trace"}},
        {compressionLevel, {"store", "fast", "normal", "best"}},
        {zipMethod, {"deflate", "zstd"}},
    };
    const char* starts[] = {"info", "best", "deflate"};
    for (std::size_t i = 0; i < 3; ++i) {
        lists[i].first->setEntries(lists[i].second, -1);
        lists[i].first->select(starts[i], true);
    }
    threads->maximum = n + 1;
    threads->setEntries(texts, 0);
    return texts;
}

std::string aboutLicenceText() {
    const std::string lines[] = {
        fmt::format("Zip Handling: own zip layer\r\nzlib {} (C) Jean-loup Gailly and Mark Adler, zlib License, "
                    "https://zlib.net/zlib_license.html\r\nZstandard {} (C) Meta Platforms, Inc. and affiliates, "
                    "BSD License, https://github.com/facebook/zstd\r\nbzip2 {} (C) Julian R Seward, bzip2 License, "
                    "https://sourceware.org/bzip2/",
                    ZLIB_VERSION, ZSTD_VERSION_STRING, BZ2_bzlibVersion()),
        "7z/Rar Handling: 7-Zip library\r\n7z.so of p7zip (C) Igor Pavlov and the p7zip authors, used under the GNU "
        "LGPL, https://www.7-zip.org/ and https://github.com/p7zip-project/p7zip",
        fmt::format("XML Parser: PugiXml\r\npugixml {}.{} (C) Arseny Kapoulkine, MIT License, "
                    "https://pugixml.org/license.html",
                    PUGIXML_VERSION / 1000, PUGIXML_VERSION % 1000 / 10),
        fmt::format("CLI Parser: CLI11\r\nCLI11 {} (C) University of Cincinnati, developed by Henry Schreiner "
                    "under NSF AWARD 1414736, BSD 3-Clause License, https://github.com/CLIUtils/CLI11/blob/main/LICENSE",
                    CLI11_VERSION),
        fmt::format("Logging: SpdLog\r\nspdlog {}.{}.{} (C) Gabi Melman, MIT License, "
                    "https://github.com/gabime/spdlog/blob/v1.x/LICENSE\r\n{{fmt}} {}.{}.{} (C) Victor Zverovich "
                    "and contributors, MIT License, https://github.com/fmtlib/fmt/blob/master/LICENSE",
                    SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR, SPDLOG_VER_PATCH, FMT_VERSION / 10000,
                    FMT_VERSION / 100 % 100, FMT_VERSION % 100),
        "GUI: Qt\r\nQt " QT_VERSION_STR " (C) The Qt Company Ltd. and other contributors, used under the GNU LGPL "
        "version 3, https://www.qt.io/licensing/",
        "SHA1 calculation: OpenSSL\r\n" OPENSSL_VERSION_TEXT " (C) The OpenSSL Project Authors, Apache License 2.0, "
        "https://www.openssl.org/source/license.html",
        "MD5 calculation: OpenSSL\r\nThe MD5 digest of " OPENSSL_VERSION_TEXT
        ", derived from the RSA Data Security, Inc. MD5 Message-Digest Algorithm, Apache License 2.0, "
        "https://www.openssl.org/source/license.html",
    };
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text += AboutSeparator;
        text += line;
    }
    return text;
}

AboutDlg::AboutDlg(QWidget* parent) : DialogPage(QStringLiteral("About"), 202, 166, parent) {
    auto* about = add(0, new QGroupBox(QStringLiteral("About")), 7, 7, 188, 42);
    auto* icon = add(0, new QLabel, 14, 19, 21, 20);
    icon->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
    add(0, new QLabel(QStringLiteral("Version: " KAVRIN_VERSION)), 42, 19, 150, 8);
    add(0, new QLabel(QStringLiteral("kavrin, (C) 2026 the kavrin developers")), 42, 31, 150, 8);
    about->lower();
    auto* licences = add(0, new QGroupBox(QStringLiteral("3rd party licence information")), 7, 53, 188, 106);
    licences->lower();
    licences_ = add(1056, new QPlainTextEdit, 14, 65, 174, 87);
    licences_->setReadOnly(true);
    licences_->setLineWrapMode(QPlainTextEdit::NoWrap);
    licences_->installEventFilter(this);
}

void AboutDlg::OnInitDialog() {
    QString text = toQ(aboutLicenceText());
    licences_->setPlainText(text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    theApp.pageStartUpFinished(this);
}

bool AboutDlg::eventFilter(QObject* watched, QEvent* event) {
    // Tabbing into the text shows its beginning with nothing selected.
    if (watched == licences_ && event->type() == QEvent::FocusIn) {
        QTextCursor cursor = licences_->textCursor();
        cursor.setPosition(0);
        licences_->setTextCursor(cursor);
        licences_->ensureCursorVisible();
    }
    return DialogPage::eventFilter(watched, event);
}

}  // namespace kavrin
