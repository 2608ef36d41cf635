/*
 * Checks the option page's default entries, the turning of a shown thread entry into its setting,
 * and the about page with its licence texts. The first three tests need no frame: they call the
 * functions or fill a dialog directly. The others start the whole program over a settings path in
 * a temporary folder and reach the about page through the frame's sheet. They assert started()
 * before they use the frame, and process events after a change so that layout and focus have
 * settled when they are measured.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>

#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui_support.h"

using namespace kavrin;
using namespace kavrin::test;

TEST(MiscOptions, ThreadChoicesFollowTheHardware) {
    // A hardware count of 0, which the standard library reports when it can't tell, is treated as
    // one thread: the list is never without a number to pick.
    const std::pair<unsigned, std::vector<std::string>> cases[] = {
        {0, {"auto (1|1)", "1"}},
        {4, {"auto (1|4)", "1", "2", "3", "4"}},
    };
    for (const auto& [hardware, expected] : cases) {
        MiscDlgOptions misc;
        EXPECT_EQ(misc.fillDefaults(hardware), expected);
        EXPECT_EQ(misc.threads->history(), expected);
        EXPECT_EQ(misc.threads->getCurrent(), expected.front());
    }
    MiscDlgOptions misc;
    const auto texts = misc.fillDefaults(32);
    // The automatic entry stops at 25 although single choices go up to 32. The 33 entries are that
    // one entry plus the numbers 1 to 32.
    EXPECT_EQ(texts.front(), "auto (1|25)");
    EXPECT_EQ(texts.size(), 33u);
    EXPECT_EQ(texts.back(), "32");
    EXPECT_EQ(misc.threads->history().size(), 33u);
    EXPECT_EQ(misc.logLevel->getCurrent(), "info");
    EXPECT_EQ(misc.compressionLevel->getCurrent(), "best");
    EXPECT_EQ(misc.zipMethod->getCurrent(), "deflate");
    // Shown in capitals, kept as given.
    EXPECT_EQ(misc.logLevel->currentText(), "INFO");
    EXPECT_EQ(misc.zipMethod->toolTip(), "Set the zip compression method. Default is deflate.");
    EXPECT_EQ(misc.logLevel->toolTipDuration(), 20000);
    EXPECT_EQ(misc.item(MiscDlgOptions::IdThreads), misc.threads);
}

TEST(MiscOptions, TheAutoEntryBecomesTheAutoSetting) {
    // The word is matched whatever its case, with or without the range after it. A shortened
    // "aut", a plain number and an empty text come back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"auto (1|8)", "auto"}, {"AUTO (1|8)", "auto"}, {"auto", "auto"}, {"aut", "aut"}, {"4", "4"}, {"", ""},
    };
    for (const auto& [shown, setting] : cases) EXPECT_EQ(threadSetting(shown), setting) << shown;
}

TEST(About, LicenceTextsInOrderWithTheirSeparators) {
    const std::string text = aboutLicenceText();
    EXPECT_TRUE(text.starts_with("Zip Handling: "));
    EXPECT_NE(text.find("7z/Rar Handling"), std::string::npos);
    EXPECT_LT(text.find("XML Parser: PugiXml"), text.find("CLI Parser: CLI11"));
    EXPECT_LT(text.find("CLI Parser: CLI11"), text.find("Logging: SpdLog"));
    EXPECT_NE(text.rfind("MD5 calculation: "), std::string::npos);
    // The last MD5 heading lies behind the last separator, so it belongs to the closing section.
    // With eight separators and none at the end, the text has nine sections.
    EXPECT_GT(text.rfind("MD5 calculation: "), text.rfind(AboutSeparator));
    std::size_t separators = 0;
    for (auto at = text.find(AboutSeparator); at != std::string::npos; at = text.find(AboutSeparator, at + 1))
        ++separators;
    EXPECT_EQ(separators, 8u);
    EXPECT_FALSE(text.ends_with(AboutSeparator));
    // Whole licences, not one-line notes: each library's notice with its terms.
    for (const char* part : {"Copyright: 1995-2013 Jean-loup Gailly and Mark Adler",
                             "3. This notice may not be removed or altered from any source distribution.",
                             "Neither the name of the University nor the names of its contributors",
                             "Permission is hereby granted, free of charge",
                             "GNU LESSER GENERAL PUBLIC LICENSE", "Apache License"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    // The first line feed must directly follow a carriage return. A text with no line break fails
    // too, as npos + 1 wraps to 0.
    EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1);
}

TEST(About, ShowsTheProgramsVersionAndIcon) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    EXPECT_FALSE(run.frame()->windowIcon().isNull());
    bool version = false;
    for (const QLabel* label : run.frame()->sheet()->aboutPage->findChildren<QLabel*>())
        version = version || label->text() == "Version: 0.7.2";
    EXPECT_TRUE(version);
}

TEST(About, TheLicenceFieldShowsItsBeginningWhenEntered) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    KavrinUIFrame* frame = run.frame();
    AboutDlg* about = frame->sheet()->aboutPage;
    frame->sheet()->showPage(about);
    processEvents();
    QPlainTextEdit* field = about->licences();
    EXPECT_TRUE(field->isReadOnly());
    EXPECT_TRUE(field->toPlainText().startsWith("Zip Handling: "));
    QTextCursor cursor = field->textCursor();
    // A selection from 40 to 80 is made first; with the cursor still at 0, the checks below would
    // pass even if entering the field did nothing.
    cursor.setPosition(40);
    cursor.setPosition(80, QTextCursor::KeepAnchor);
    field->setTextCursor(cursor);
    frame->activateWindow();
    field->setFocus(Qt::TabFocusReason);
    processEvents();
    // Qt delivers focus only in an active window, so the event is also sent directly and the
    // field's handling doesn't depend on the platform's activation.
    QFocusEvent focus(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(field, &focus);
    EXPECT_EQ(field->textCursor().position(), 0);
    EXPECT_FALSE(field->textCursor().hasSelection());
}

// The licence texts fill the page at every window size: their field keeps
// the template's margins to the page's right and bottom edges, never smaller
// than the template's field.
TEST(About, TheLicenceTextsFillThePage) {
    TempDir dir;
    StartedFrame run(dir / "settings.xml");
    ASSERT_TRUE(run.started());
    KavrinUIFrame* frame = run.frame();
    AboutDlg* about = frame->sheet()->aboutPage;
    frame->sheet()->showPage(about);
    const QSize templateField = about->units().rect(14, 65, 174, 87).size();
    // The three sizes are worked out before the first resize, so both additions count from the
    // starting size and don't add up.
    for (const QSize size : {frame->size(), frame->size() + QSize(300, 200), frame->size() + QSize(700, 500)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        frame->resize(size);
        processEvents();
        const QRect field = about->licences()->geometry();
        // QRect::right() is left + width - 1, hence the extra 1: in a page 400 wide, a field
        // ending at pixel 379 leaves a gap of 20.
        EXPECT_EQ(about->width() - 1 - field.right(), 2 * about->units().x(7));
        EXPECT_EQ(about->height() - 1 - field.bottom(), 2 * about->units().y(7));
        EXPECT_GE(field.width(), templateField.width());
        EXPECT_GE(field.height(), templateField.height());
    }
}
