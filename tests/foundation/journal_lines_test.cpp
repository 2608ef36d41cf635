#include <gtest/gtest.h>

#include "foundation/common/aside_name.h"
#include "foundation/files/journal_format.h"
#include "foundation/files/run_journal.h"

using namespace kavrin;

namespace {

SetAsideNote noteOf(const std::string& folderPath, const std::string& name, std::int64_t mtimeNs) {
    SetAsideNote note;
    note.folder = {static_cast<dev_t>(2049), static_cast<ino_t>(131)};
    note.folderPath = folderPath;
    note.file = {static_cast<dev_t>(2049), static_cast<ino_t>(18446744073709551615ull)};
    note.size = 4096;
    note.mtimeNs = mtimeNs;
    note.name = name;
    note.aside = asideName(name, 1);
    return note;
}

}  // namespace

// A note's line reads back as the note it was made of, and the line of a
// replaced note begins with the line the same note has unreplaced: a note
// written ahead is found by that start.
TEST(JournalLines, ANoteReadsBackAndItsReplacementFollowsItsPlainLine) {
    const SetAsideNote notes[] = {
        noteOf("/r", "a.zip", 5),
        noteOf("/roms/sets", "game.zip", -1),
        noteOf("/", "\xc3\xa9 \x01.bin", 0),
        noteOf("/r", "set00001.zip", 1700000000123456789),
    };
    for (const auto& plain : notes) {
        for (const bool replaced : {false, true}) {
            SetAsideNote note = plain;
            if (replaced) {
                note.replaced = true;
                note.replacement = {static_cast<dev_t>(2050), static_cast<ino_t>(7)};
                note.replacementSize = 0;
                note.replacementMtimeNs = -42;
            }
            std::size_t plainLength = 0;
            const std::string line = journal::lineOf(note, &plainLength);
            EXPECT_EQ(line.substr(0, plainLength), journal::lineOf(plain)) << line;
            EXPECT_EQ(plainLength == line.size(), !replaced) << line;
            char sign = 0;
            SetAsideNote read;
            ASSERT_TRUE(journal::parse("+ " + line, sign, read)) << line;
            EXPECT_EQ(sign, '+');
            EXPECT_EQ(read, note) << line;
        }
    }
    // The fields as they stand in a journal, the names in hex.
    EXPECT_EQ(journal::lineOf(notes[0]), "2049 131 2049 18446744073709551615 4096 5 2f72 612e7a6970 " +
                                    journal::hexOf(asideName("a.zip", 1)));
}
