// The zip layer's reader over archives of other writers and damaged files.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "foundation/archives/zip/name_codec.h"
#include "foundation/archives/zip/zip_reader.h"
#include "support/temp_dir.h"
#include "zip/zip_fixtures.h"

namespace kavrin::zip {
namespace {

using test::RawMember;
using test::TempDir;

// Name -> content of every member, read through the layer (CRC checked).
std::map<std::string, std::string> readAll(const std::filesystem::path& path) {
    // The constructor parses the directory, so a damaged archive may throw here or only later, in
    // open, read or finish. The damage tests depend on this helper passing through both stages.
    ZipReader reader(path);
    std::map<std::string, std::string> out;
    // Members are opened by index rather than by name, so two members with one name are both
    // decoded and checked. In the map the later one replaces the earlier.
    for (std::size_t i = 0; i < reader.members().size(); ++i) {
        auto member = reader.open(i);
        std::string data;
        unsigned char buf[7001];  // odd size: pieces never line up with blocks
        while (std::size_t n = member->read(buf, sizeof buf)) data.append(reinterpret_cast<char*>(buf), n);
        // Called only after read has returned 0, when the whole content has been delivered and can
        // be compared with the recorded size and CRC.
        member->finish();
        out[reader.members()[i].name] = data;
    }
    return out;
}

// Fixture that writes one small, one large and one empty file below dir/in and keeps the expected
// contents in memory. Each test has other tools pack that tree into archives beside it, then
// compares what the reader returns with the strings kept here.
class OtherWriters : public ::testing::Test {
protected:
    void SetUp() override {
        small = test::sampleText(5000, 1);
        // 3,145,745 bytes, so readAll needs hundreds of its 7001-byte reads and the decoder has to
        // carry its state from one to the next.
        big = test::sampleText(3 * 1024 * 1024 + 17, 2);
        test::writeFile(dir / "in/small.txt", small);
        test::writeFile(dir / "in/sub/big.bin", big);
        test::writeFile(dir / "in/empty", "");
    }
    // Looks up just the three files, so extra entries, such as one for the directory sub, do no
    // harm. A missing small.txt or big.bin appears as an empty string and fails the comparison.
    void expectContent(const std::filesystem::path& zip) {
        auto files = readAll(zip);
        EXPECT_EQ(files["small.txt"], small) << zip;
        EXPECT_EQ(files["sub/big.bin"], big) << zip;
        EXPECT_EQ(files["empty"], "") << zip;
    }
    TempDir dir;
    std::string small, big;
};

TEST_F(OtherWriters, ReadsInfoZip7zipAndPython) {
    // Every command changes into this directory first, so that members get relative names such as
    // sub/big.bin, which expectContent looks up. The archives go one level up, outside the tree
    // being packed.
    const std::string in = (dir / "in").string();
    struct Case {
        const char* file;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"infozip.zip", "cd " + in + " && zip -q -r ../infozip.zip small.txt sub empty"},
        {"infozip-store.zip", "cd " + in + " && zip -q -0 -r ../infozip-store.zip small.txt sub empty"},
        {"infozip-bzip2.zip", "cd " + in + " && zip -q -Z bzip2 -r ../infozip-bzip2.zip small.txt sub empty"},
        {"7z.zip", "cd " + in + " && 7z a -tzip ../7z.zip small.txt sub empty >/dev/null"},
        {"7z-bzip2.zip", "cd " + in + " && 7z a -tzip -mm=BZip2 ../7z-bzip2.zip small.txt sub empty >/dev/null"},
        // Written to a pipe, Python's writer puts sizes and CRC in data descriptors.
        {"python-stream.zip",
         "cd " + in + " && python3 -c \"import zipfile,sys\n"
                      "z=zipfile.ZipFile(sys.stdout.buffer,'w',zipfile.ZIP_DEFLATED)\n"
                      "[z.write(n) for n in ['small.txt','sub/big.bin','empty']]\nz.close()\" | cat > ../python-stream.zip"},
        {"python-bzip2.zip",
         "cd " + in + " && python3 -c \"import zipfile\n"
                      "z=zipfile.ZipFile('../python-bzip2.zip','w',zipfile.ZIP_BZIP2)\n"
                      "[z.write(n) for n in ['small.txt','sub/big.bin','empty']]\nz.close()\""},
    };
    for (const auto& c : cases) {
        // A tool that is missing or fails ends the test here, with its command shown, before the
        // reader is given an archive that may not exist.
        ASSERT_EQ(test::run(c.command), 0) << c.command;
        expectContent(dir / c.file);
    }
    // The streamed archive really uses data descriptors.
    ZipReader streamed(dir / "python-stream.zip");
    // Without this check the streaming case could pass on an archive with ordinary headers. Member
    // 0 is small.txt, the first name passed to the writer.
    EXPECT_TRUE(streamed.members()[0].flags & kFlagDescriptor);
}

TEST(ZipNames, DecodedByFlagAndHostSystem) {
    TempDir dir;
    // The literal is split after \x81 because a hex escape takes every hex digit that follows: the
    // b and e of "ber" would otherwise become part of the number.
    const std::string cp437 = "\x81" "ber\x9b.bin";       // "über¢.bin" in code page 437
    const std::string cp1252 = "caf\xe9\x80.bin";      // "café€.bin" in code page 1252
    const std::string utf8 = "\xc3\xa9t\xc3\xa9.bin";  // "été.bin"
    test::writeFile(dir / "names.zip",
                    test::buildZip({
                        {.name = cp437, .data = "a", .madeBy = 0 << 8},
                        {.name = cp437, .data = "b", .madeBy = 11 << 8},
                        {.name = cp1252, .data = "c", .madeBy = 10 << 8},
                        {.name = utf8, .data = "d", .madeBy = 3 << 8},
                        {.name = utf8, .data = "e", .flags = kFlagUtf8, .madeBy = 0},
                        {.name = "dir/", .data = "", .madeBy = 0},
                        {.name = "attr", .data = "", .madeBy = 0, .externalAttributes = 0x10},
                        {.name = "unixdir", .data = "", .madeBy = 3 << 8, .externalAttributes = 040755u << 16},
                        {.name = "file", .data = "", .madeBy = 3 << 8, .externalAttributes = 0100644u << 16},
                        {.name = "win\\sub\\", .data = "", .madeBy = 0},
                    }));
    // The high byte of madeBy is the host system that selects the decoding: 0 and 11 give code
    // page 437, 10 gives code page 1252, and 3 keeps the bytes. The UTF-8 flag takes precedence
    // over the host, as member 4 shows with host 0.
    ZipReader reader(dir / "names.zip");
    const auto& m = reader.members();
    ASSERT_EQ(m.size(), 10u);
    // Byte 0x81 becomes U+00FC (C3 BC) and 0x9B becomes U+00A2 (C2 A2); the ASCII letters between
    // them stay as they are.
    EXPECT_EQ(m[0].name, "\xc3\xbc" "ber\xc2\xa2.bin");
    EXPECT_EQ(m[1].name, m[0].name);
    EXPECT_EQ(m[2].name, "caf\xc3\xa9\xe2\x82\xac.bin");
    EXPECT_EQ(m[3].name, utf8);
    EXPECT_EQ(m[4].name, utf8);
    std::vector<bool> dirs;
    for (const auto& x : m) dirs.push_back(x.directory);
    // Four signs make a directory: a trailing slash (5), the MS-DOS attribute bit 0x10 (6), a Unix
    // directory mode in the upper 16 attribute bits (7), and a trailing backslash from host 0 (9).
    // Member 8 has a regular file's mode there and stays a file.
    EXPECT_EQ(dirs, (std::vector<bool>{false, false, false, false, false, true, true, true, false, true}));
    // On host 0 backslashes are separators and become slashes, which is also how this name gets
    // the trailing slash of a directory.
    EXPECT_EQ(m[9].name, "win/sub/");
    // Lookup is by the exact decoded name: the slash of a directory counts, and leaving it out
    // finds nothing.
    EXPECT_EQ(reader.find("dir"), ZipReader::npos);
    EXPECT_EQ(reader.find("dir/"), 5u);
    EXPECT_EQ(reader.find(utf8), 3u);  // the first of two members with one name
}

TEST(ZipReaderFormats, CommentsSignaturesInCommentsAndPrependedData) {
    TempDir dir;
    // The comment contains the end record's signature, which a search from the end of the file
    // meets before the real one. Only 12 bytes remain from that false signature, fewer than the 22
    // of an end record, so the search has to go on.
    const std::string comment = "set PK\x05\x06 comment";
    const std::string zip = test::buildZip({{.name = "a", .data = "alpha"}, {.name = "b", .data = "beta"}}, comment);
    test::writeFile(dir / "c.zip", zip);
    ZipReader withComment(dir / "c.zip");
    EXPECT_EQ(withComment.comment(), comment);
    EXPECT_EQ(withComment.members().size(), 2u);
    // A self-extractor's stub in front shifts every offset.
    test::writeFile(dir / "sfx.zip", std::string(1000, 'x') + zip);
    // The stored offsets are now 1000 too small for both the directory and the local headers.
    // Reading the content of b, not just listing it, shows that the shift reaches the local
    // headers too.
    EXPECT_EQ(readAll(dir / "sfx.zip")["b"], "beta");
}

TEST(ZipReaderFormats, AllMethodsByHand) {
    TempDir dir;
    const std::string text = test::sampleText(200000, 3);
    test::writeFile(dir / "m.zip", test::buildZip({
                                       {.name = "store", .data = text},
                                       {.name = "deflate", .data = test::deflateRaw(text), .method = 8, .crc = test::crcOf(text), .size = text.size()},
                                       {.name = "bzip2", .data = test::bzip2Compress(text), .method = 12, .crc = test::crcOf(text), .size = text.size()},
                                       {.name = "zstd", .data = test::zstdCompress(text), .method = 93, .crc = test::crcOf(text), .size = text.size(), .descriptor = true},
                                   }));
    // The members differ only in method, so one expected text serves for all. Where data is given
    // already compressed, the CRC and size must be passed separately, since they describe the
    // uncompressed text.
    for (const auto& [name, data] : readAll(dir / "m.zip")) EXPECT_EQ(data, text) << name;
}

// Python writes Zip64 end records once there are more than 65,535 members.
TEST(ZipReaderFormats, Zip64MemberCount) {
    TempDir dir;
    const auto path = dir / "many.zip";
    ASSERT_EQ(test::run("python3 -c \"import zipfile\n"
                        "z=zipfile.ZipFile('" + path.string() + "','w')\n"
                        "[z.writestr('f%05d' % i, str(i)) for i in range(65540)]\nz.close()\""),
              0);
    ZipReader reader(path);
    ASSERT_EQ(reader.members().size(), 65540u);
    // Index 65539 does not fit in 16 bits; a count cut to that width would give 65540 - 65536 = 4
    // members and lose this one.
    const std::size_t last = reader.find("f65539");
    ASSERT_NE(last, ZipReader::npos);
    auto member = reader.open(last);
    char buf[16];
    // The buffer has room for 16 bytes but the content is the five digits of the index, so the
    // read must stop at the member's end.
    EXPECT_EQ(member->read(reinterpret_cast<unsigned char*>(buf), sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "65539");
}

// A member of more than 4 GiB and a member that starts beyond 4 GiB, in a
// sparse file: sizes and offsets come from Zip64 extra fields.
TEST(ZipReaderFormats, Zip64SizesAndOffsetsBeyond4GiB) {
    TempDir dir;
    const auto path = dir / "huge.zip";
    // Cut to 32 bits this size would be 16, so a reader that ignores the Zip64 field cannot arrive
    // at the right value by chance.
    const std::uint64_t bigSize = (1ull << 32) + 16;
    const std::uint32_t crc = 0x12345678;  // not checked: the member is not read to its end

    std::string head;
    // Appends the low 16 bits, least significant byte first, as zip stores its numbers. The wider
    // helpers are built on this one and so keep the same order.
    auto p16 = [](std::string& s, std::uint32_t v) { s.push_back(char(v)); s.push_back(char(v >> 8)); };
    auto p32 = [&](std::string& s, std::uint32_t v) { p16(s, v & 0xFFFF); p16(s, v >> 16); };
    auto p64 = [&](std::string& s, std::uint64_t v) { p32(s, std::uint32_t(v)); p32(s, std::uint32_t(v >> 32)); };
    // Local header of the big stored member with its Zip64 field.
    p32(head, 0x04034b50); p16(head, 45); p16(head, 0); p16(head, 0); p16(head, 0); p16(head, 0x21);
    // A size of 0xFFFFFFFF says that the real value is in the Zip64 extra field. The name takes 3
    // bytes and the extra field 20: a 2-byte id, a 2-byte length and two 8-byte sizes.
    p32(head, crc); p32(head, 0xFFFFFFFF); p32(head, 0xFFFFFFFF); p16(head, 3); p16(head, 20);
    head += "big"; p16(head, 1); p16(head, 16); p64(head, bigSize); p64(head, bigSize);
    // The header is 30 + 3 + 20 = 53 bytes, so the small member starts at 53 + 4,294,967,312 =
    // 4,294,967,365, beyond what a 32-bit offset can hold.
    const std::uint64_t smallOffset = head.size() + bigSize;
    std::string tail;
    p32(tail, 0x04034b50); p16(tail, 20); p16(tail, 0); p16(tail, 0); p16(tail, 0); p16(tail, 0x21);
    p32(tail, test::crcOf("tiny")); p32(tail, 4); p32(tail, 4); p16(tail, 4); p16(tail, 0);
    // The member's name followed directly by its stored content, both "tiny".
    tail += "tinytiny";
    const std::uint64_t cdOffset = smallOffset + tail.size();
    std::string cd;
    p32(cd, 0x02014b50); p16(cd, 45); p16(cd, 45); p16(cd, 0); p16(cd, 0); p16(cd, 0); p16(cd, 0x21);
    p32(cd, crc); p32(cd, 0xFFFFFFFF); p32(cd, 0xFFFFFFFF); p16(cd, 3); p16(cd, 20); p16(cd, 0); p16(cd, 0); p16(cd, 0);
    // The big member's own offset is 0 and fits, so its Zip64 field holds just the two sizes.
    p32(cd, 0); p32(cd, 0); cd += "big"; p16(cd, 1); p16(cd, 16); p64(cd, bigSize); p64(cd, bigSize);
    p32(cd, 0x02014b50); p16(cd, 45); p16(cd, 45); p16(cd, 0); p16(cd, 0); p16(cd, 0); p16(cd, 0x21);
    p32(cd, test::crcOf("tiny")); p32(cd, 4); p32(cd, 4); p16(cd, 4); p16(cd, 12); p16(cd, 0); p16(cd, 0); p16(cd, 0);
    // Here only the offset is marked 0xFFFFFFFF, so the extra field holds that one value and takes
    // 4 + 8 = 12 bytes. A Zip64 field lists only the marked values; a reader expecting sizes first
    // would take the offset for a size.
    p32(cd, 0); p32(cd, 0xFFFFFFFF); cd += "tiny"; p16(cd, 1); p16(cd, 8); p64(cd, smallOffset);
    const std::uint64_t end64 = cdOffset + cd.size();
    p32(tail, 0); tail.resize(tail.size() - 4);
    std::string end;
    // The record's length field leaves out the signature and the length field itself: 56 - 12 =
    // 44.
    p32(end, 0x06064b50); p64(end, 44); p16(end, 45); p16(end, 45); p32(end, 0); p32(end, 0);
    p64(end, 2); p64(end, 2); p64(end, cd.size()); p64(end, cdOffset);
    // The locator comes right before the ordinary end record and gives the position of the Zip64
    // record, which is how a reader starting from the end of the file finds it.
    p32(end, 0x07064b50); p32(end, 0); p64(end, end64); p32(end, 1);
    // Both counts, and the directory's size and offset after them, are set to their maximum, so
    // the true values must be taken from the Zip64 record.
    p32(end, 0x06054b50); p16(end, 0); p16(end, 0); p16(end, 0xFFFF); p16(end, 0xFFFF);
    p32(end, 0xFFFFFFFF); p32(end, 0xFFFFFFFF); p16(end, 0);

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    const std::string rest = tail + cd + end;
    // Writing at smallOffset leaves the big member's data as a hole that reads as zeros and, where
    // the file system supports sparse files, takes no disk space. The tail, directory and end
    // records must stay in this order, because the offsets above were computed for it.
    ASSERT_EQ(::pwrite(fd, rest.data(), rest.size(), off_t(smallOffset)), ssize_t(rest.size()));
    ::close(fd);

    ZipReader reader(path);
    ASSERT_EQ(reader.members().size(), 2u);
    EXPECT_EQ(reader.members()[0].uncompressedSize, bigSize);
    EXPECT_EQ(reader.members()[1].localHeaderOffset, smallOffset);
    {
        auto tiny = reader.open(1);
        char buf[8];
        // The buffer is larger than the content, so a result of 4 shows that the read does not run
        // on into the directory.
        ASSERT_EQ(tiny->read(reinterpret_cast<unsigned char*>(buf), sizeof buf), 4u);
        EXPECT_EQ(std::string(buf, 4), "tiny");
    }
    // The big member opens (its data lies inside the file) and streams; reading
    // all 4 GiB would only measure the disk.
    auto member = reader.open(0);
    std::vector<unsigned char> buf(1 << 20);
    EXPECT_EQ(member->read(buf.data(), buf.size()), buf.size());
    // The remaining count is kept in 64 bits and falls by what was delivered: 4,294,967,312 -
    // 1,048,576 = 4,293,918,736.
    EXPECT_EQ(member->remaining(), bigSize - buf.size());
}

// Damaged files: each fails with ZipError, either when the directory is read
// or when the member is read; none crashes, hangs or reads past its data.
TEST(ZipReaderDamage, FailsCleanly) {
    TempDir dir;
    const std::string text = test::sampleText(50000, 4);
    const std::string deflated = test::deflateRaw(text);
    const std::uint32_t crc = test::crcOf(text);
    const std::string good = test::buildZip({{.name = "d", .data = deflated, .method = 8, .crc = crc, .size = text.size()}});
    // Returns a copy of the good archive with one byte replaced, so each case carries a single
    // fault and the original stays intact for the next.
    auto corrupt = [&](std::size_t at, char value) {
        std::string s = good;
        s[at] = value;
        return s;
    };
    // Counted back from the end: 22 bytes of end record, 46 of fixed central header and 1 for the
    // name "d". This holds only while the archive has one member with a one-letter name and
    // neither a comment nor an extra field in the directory.
    const std::size_t cdAt = good.size() - 22 - 46 - 1;
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string badCrcStored = test::buildZip({{.name = "s", .data = "hello", .crc = 1234}});
    // The patched positions are field offsets: 16 in the end record is the directory offset, so 19
    // is its highest byte, and 10 is the total member count. In the central header 42 is the local
    // header offset, so setting byte 45 to 0x40 moves it to at least 1 GiB.
    std::vector<Case> cases = {
        {"empty file", ""},
        {"truncated in the data", good.substr(0, 100) + good.substr(good.size() - 22 - 46 - 1)},
        {"truncated end record", good.substr(0, good.size() - 5)},
        {"bad CRC (stored)", badCrcStored},
        {"bad CRC (deflate)", test::buildZip({{.name = "d", .data = deflated, .method = 8, .crc = crc ^ 1, .size = text.size()}})},
        {"size larger than the data", test::buildZip({{.name = "d", .data = deflated, .method = 8, .crc = crc, .size = text.size() + 1}})},
        {"size smaller than the data", test::buildZip({{.name = "d", .data = deflated, .method = 8, .crc = crc, .size = text.size() - 1}})},
        {"huge declared size", test::buildZip({{.name = "d", .data = deflated, .method = 8, .crc = crc, .size = 0xFFFFFFF0u}})},
        {"stored sizes differ", test::buildZip({{.name = "s", .data = "hello", .size = 4}})},
        {"damaged deflate data", test::buildZip({{.name = "d", .data = std::string(64, '\xff'), .method = 8, .crc = crc, .size = text.size()}})},
        {"damaged zstd data", test::buildZip({{.name = "z", .data = "\x28\xb5\x2f\xfd" + std::string(20, 'x'), .method = 93, .crc = crc, .size = 100}})},
        {"unsupported method", test::buildZip({{.name = "x", .data = "abc", .method = 14, .size = 3}})},
        {"encrypted", test::buildZip({{.name = "x", .data = "abc", .flags = 1}})},
        {"directory offset beyond the file", corrupt(good.size() - 22 + 19, '\x7f')},
        {"local header offset beyond the file", corrupt(cdAt + 42 + 3, '\x40')},
        {"central signature damaged", corrupt(cdAt, 'Q')},
        {"member count wrong", corrupt(good.size() - 22 + 10, 5)},
    };
    int failures = 0;
    for (const auto& c : cases) {
        test::writeFile(dir / "bad.zip", c.bytes);
        // Only ZipError counts as a proper refusal. An exception of another type leaves the loop
        // and fails the test.
        try {
            readAll(dir / "bad.zip");
            ADD_FAILURE() << c.what << " was read without an error";
        } catch (const ZipError&) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, static_cast<int>(cases.size()));
}

// Members must own their stretch of the file: a zip bomb lists one huge
// member under many names (or lets members overlap), and a member may claim
// data past the end. Such an archive is refused when its directory is read,
// before anything is decoded.
TEST(ZipReaderDamage, SharedOverlappingAndOutsideDataAreRefused) {
    TempDir dir;
    // 1 MiB of zeros deflates to a tiny fraction of its size, which is what makes listing it under
    // many names attractive for a bomb.
    const std::string kernel = test::deflateRaw(std::string(1 << 20, '\0'));
    const RawMember big{.name = "kernel", .data = kernel, .method = 8, .crc = test::crcOf(std::string(1 << 20, '\0')),
                        .size = 1u << 20};
    // Copies big under another name and points it at the data of member 0. This works only because
    // big comes first in the list that uses these aliases.
    auto alias = [&](const char* name) {
        RawMember m = big;
        m.name = name;
        m.sharesDataOf = 0;
        return m;
    };
    RawMember overlapping{.name = "a", .data = "aaaa"};
    // The content is still 4 bytes; only the declared length grows, so the claimed range runs into
    // member b.
    overlapping.declaredCompressedSize = 4 + 40;  // reaches into the next local header
    RawMember pastEnd{.name = "last", .data = "zz"};
    pastEnd.declaredCompressedSize = 0x7FFFFFF0u;
    struct Case {
        const char* what;
        std::vector<RawMember> members;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"names sharing one member", {big, alias("b"), alias("c"), alias("d")}, "share their data"},
        {"data overlapping the next member", {overlapping, {.name = "b", .data = "bbbb"}}, "overlaps member b"},
        {"data running past its end", {{.name = "first", .data = "x"}, pastEnd}, "data of last runs"},
    };
    for (const auto& c : cases) {
        test::writeFile(dir / "bad.zip", test::buildZip(c.members));
        try {
            // Only the constructor runs and no member is opened, so an error here proves that the
            // refusal comes from the directory alone.
            ZipReader reader(dir / "bad.zip");
            ADD_FAILURE() << c.what << " was listed";
        } catch (const ZipError& e) {
            EXPECT_EQ(e.kind(), ZipError::Kind::Format) << c.what;
            // The reason is matched as a part of the message, which ties each case to its own
            // check: an archive refused for some other fault would not pass.
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // The same members, each with its own data, are fine.
    test::writeFile(dir / "good.zip", test::buildZip({big, {.name = "a", .data = "aaaa"}, {.name = "b", .data = "bbbb"}}));
    // The control case: big compresses as strongly as before but owns its data, so it must not be
    // refused for its ratio.
    EXPECT_EQ(readAll(dir / "good.zip").size(), 3u);
}

// A FIFO (or another special file) named like an archive is refused at
// once: its open would wait for a writer for ever.
TEST(ZipReaderDamage, SpecialFilesAreNotOpened) {
    TempDir dir;
    // Nothing ever opens the other end, so a reader that tried a plain blocking open would hang
    // the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
    try {
        ZipReader reader(dir / "pipe.zip");
        ADD_FAILURE() << "a FIFO was opened";
    } catch (const ZipError& e) {
        // Kind Open separates a path that cannot be used as a file from one whose content is
        // damaged, which gives Format.
        EXPECT_EQ(e.kind(), ZipError::Kind::Open);
        EXPECT_NE(std::string(e.what()).find("not a regular file (a FIFO)"), std::string::npos) << e.what();
    }
}

TEST(ZipNames, CodePagesAsTables) {
    EXPECT_EQ(cp437ToUtf8("\xe1\xb0 ok"), "\xc3\x9f\xe2\x96\x91 ok");
    // Code page 1252 assigns no character to 0x81; it becomes the control character U+0081 (C2 81)
    // instead of an error or a lost byte.
    EXPECT_EQ(cp1252ToUtf8("\x80\x81"), "\xe2\x82\xac\xc2\x81");
    // Macintosh and host 20 keep their bytes when they are UTF-8, else read
    // as code page 1252; Unix keeps them always: a Latin-1 name (Info-ZIP on
    // an older Linux) is the name of the file it was made from.
    struct Case {
        std::string raw;
        int host;
        std::string name;
    };
    // In the surrogate case ED A0 80 has the shape of a three-byte sequence but encodes U+D800,
    // which UTF-8 forbids. Host 7 therefore falls back to code page 1252 and each byte becomes a
    // character of its own: C3 AD, C2 A0 and E2 82 AC.
    const Case cases[] = {
        {"caf\xc3\xa9.bin", 3, "caf\xc3\xa9.bin"},
        {"caf\xe9.bin", 3, "caf\xe9.bin"},
        {"\x81", 3, "\x81"},
        {"\xed\xa0\x80", 7, "\xc3\xad\xc2\xa0\xe2\x82\xac"},  // a surrogate is no UTF-8
        {"\xe9t\xe9", 20, "\xc3\xa9t\xc3\xa9"},
        {"\xe9", 0, "\xce\x98"},  // MS-DOS: code page 437
    };
    for (const auto& c : cases) EXPECT_EQ(decodeName(c.raw, 0, c.host << 8), c.name) << c.raw;
    // The lone E9 would have to begin a three-byte sequence, so this name is not valid UTF-8, yet
    // it comes back unchanged: the flag leads to no check and no fallback.
    EXPECT_EQ(decodeName("caf\xe9", kFlagUtf8, 3 << 8), "caf\xe9");  // flagged UTF-8 is taken as stored
}

}  // namespace
}  // namespace kavrin::zip
