// The zip layer's writer: archives it writes are read by the other tools.
#include <gtest/gtest.h>

#include "foundation/archives/zip/zip_reader.h"
#include "foundation/archives/zip/zip_writer.h"
#include "support/temp_dir.h"
#include "zip/zip_fixtures.h"

namespace kavrin::zip {
namespace {

// More than 65,535 members need the Zip64 end records.
TEST(ZipWriter, Zip64MemberCountIsReadByOtherTools) {
    test::TempDir dir;
    const auto path = dir / "many.zip";
    constexpr int kCount = 65540;
    {
        ZipWriter writer(path);
        for (int i = 0; i < kCount; ++i) {
            const std::string data = std::to_string(i);
            writer.addBuffer("d" + std::to_string(i / 1000) + "/f" + std::to_string(i), data.data(), data.size(),
                             Compression{kMethodDeflate, 9}, 1700000000);
        }
        writer.commit();
    }
    ZipReader reader(path);
    ASSERT_EQ(reader.members().size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(reader.members().back().name, "d65/f65539");
    EXPECT_EQ(test::run("unzip -tqq '" + path.string() + "' >/dev/null 2>&1"), 0);
    EXPECT_EQ(test::run("7z t '" + path.string() + "' >/dev/null 2>&1"), 0);
    EXPECT_EQ(test::run("python3 -c \"import zipfile,sys\nz=zipfile.ZipFile('" + path.string() +
                        "')\nsys.exit(len(z.namelist()) != 65540 or z.testzip() is not None)\""),
              0);
}

// Names carry the UTF-8 flag; a member copied raw keeps its bytes, time and method.
TEST(ZipWriter, Utf8NamesAndRawCopies) {
    test::TempDir dir;
    const std::string text = test::sampleText(70000, 3);
    {
        ZipWriter writer(dir / "a.zip");
        writer.addBuffer("caf\xc3\xa9/\xe2\x82\xac.txt", text.data(), text.size(), Compression{kMethodZstd, 19}, 1700000000);
        writer.setComment("set comment");
        writer.commit();
    }
    ZipReader a(dir / "a.zip");
    {
        ZipWriter writer(dir / "b.zip");
        writer.copyRaw(a, 0, "renamed.txt");
        writer.commit();
    }
    ZipReader b(dir / "b.zip");
    EXPECT_EQ(a.members()[0].name, "caf\xc3\xa9/\xe2\x82\xac.txt");
    EXPECT_TRUE(a.members()[0].flags & kFlagUtf8);
    EXPECT_EQ(a.comment(), "set comment");
    const auto& from = a.members()[0];
    const auto& to = b.members()[0];
    EXPECT_EQ(to.name, "renamed.txt");
    EXPECT_EQ(to.method, kMethodZstd);
    EXPECT_EQ(to.crc, from.crc);
    EXPECT_EQ(to.compressedSize, from.compressedSize);
    EXPECT_EQ(to.dosDate, from.dosDate);
    EXPECT_EQ(to.dosTime, from.dosTime);
    auto member = b.open(0);
    std::string back(text.size(), '\0');
    EXPECT_EQ(member->read(reinterpret_cast<unsigned char*>(back.data()), back.size()), text.size());
    EXPECT_EQ(back, text);
    EXPECT_EQ(test::run("7z t '" + (dir / "b.zip").string() + "' >/dev/null 2>&1"), 0);
}

// Members compressed side by side come out as one thread writes them, in
// their order, with a large member streamed between them; a source that
// fails names its place and leaves no archive.
TEST(ZipWriter, SameBytesOnOneThreadOrMany) {
    test::TempDir dir;
    std::string noise(100000, '\0');
    std::uint32_t x = 1;
    for (auto& c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"a.bin", test::sampleText(200000, 1)}, {"empty.bin", ""},          {"noise.bin", noise},
        {"big.bin", test::sampleText(9 << 20, 2)}, {"b.bin", test::sampleText(50000, 3)},
        {"c.bin", test::sampleText(300000, 4)},
    };
    std::vector<ZipWriter::FileToAdd> files;
    for (const auto& [name, data] : contents) {
        test::writeFile(dir / name, data);
        files.push_back({"sub/" + name, dir / name});
    }
    for (const Compression compression : {Compression{kMethodDeflate, 9}, Compression{kMethodZstd, 3}}) {
        for (int threads : {1, 8}) {
            std::filesystem::remove(dir / ("t" + std::to_string(threads) + ".zip"));  // each one new
            ZipWriter writer(dir / ("t" + std::to_string(threads) + ".zip"));
            writer.addFiles(files, compression, threads);
            writer.commit();
        }
        EXPECT_EQ(test::readFile(dir / "t1.zip"), test::readFile(dir / "t8.zip")) << compression.method;
        ZipReader reader(dir / "t8.zip");
        ASSERT_EQ(reader.members().size(), contents.size());
        for (std::size_t i = 0; i < contents.size(); ++i) {
            EXPECT_EQ(reader.members()[i].name, files[i].name);
            auto member = reader.open(i);
            std::string back(contents[i].second.size(), '\0');
            EXPECT_EQ(member->read(reinterpret_cast<unsigned char*>(back.data()), back.size()), back.size());
            EXPECT_TRUE(back == contents[i].second) << files[i].name;
        }
        EXPECT_EQ(reader.members()[2].method, kMethodStore);
        if (compression.method == kMethodDeflate) {
            EXPECT_EQ(test::run("unzip -tqq '" + (dir / "t8.zip").string() + "' >/dev/null 2>&1"), 0);
        }
    }

    files.insert(files.begin() + 3, {"missing.bin", dir / "missing.bin"});
    std::size_t failed = 0;
    {
        ZipWriter writer(dir / "failed.zip");
        EXPECT_THROW(writer.addFiles(files, Compression{kMethodDeflate, 9}, 8, &failed), ZipError);
    }
    EXPECT_EQ(failed, 3u);
    EXPECT_FALSE(std::filesystem::exists(dir / "failed.zip"));
}

// An abandoned writer leaves neither a temporary file nor a changed target.
TEST(ZipWriter, AbandonedWriterLeavesNothing) {
    test::TempDir dir;
    test::writeFile(dir / "t.zip", "original");
    {
        ZipWriter writer(dir / "t.zip");
        writer.addBuffer("x", "data", 4, Compression{}, 0);
    }
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1);
    EXPECT_EQ(test::readFile(dir / "t.zip"), "original");
}

// Every name a member is written or copied under reads back as that very
// name, whatever system made the member it was copied from; only a name
// whose bytes are UTF-8 bears the flag, so that Python's zipfile opens the
// archive.
TEST(ZipWriter, NamesReadBackAsWritten) {
    test::TempDir dir;
    const std::string names[] = {"caf\xe9.bin", "y\\z.bin", "\\lead.bin", "trail.bin\\", "c\\\\d.bin",
                                 "caf\xc3\xa9.bin"};
    // A member made on MS-DOS and one made on Unix, to copy from.
    test::RawMember dos, unix;
    dos.name = "dos.bin", dos.data = "d", dos.madeBy = 0;
    unix.name = "unix.bin", unix.data = "u";
    test::writeFile(dir / "from.zip", test::buildZip({dos, unix}));
    ZipReader from(dir / "from.zip");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // The last name's archive goes first: a writer takes only a free name.
        std::filesystem::remove(dir / "to.zip");
        {
            ZipWriter writer(dir / "to.zip");
            writer.addBuffer(name, "new", 3, Compression{kMethodDeflate, 9}, 1700000000);
            writer.copyRaw(from, 0, name + ".dos");
            writer.copyRaw(from, 1, name + ".unix");
            writer.commit();
        }
        ZipReader to(dir / "to.zip");
        ASSERT_EQ(to.members().size(), 3u);
        EXPECT_EQ(to.members()[0].name, name);
        EXPECT_EQ(to.members()[1].name, name + ".dos");
        EXPECT_EQ(to.members()[2].name, name + ".unix");
        for (const auto& member : to.members()) EXPECT_FALSE(member.directory) << member.name;
        EXPECT_EQ(test::run("python3 -c \"import zipfile,sys\nsys.exit(zipfile.ZipFile('" + (dir / "to.zip").string() +
                            "').testzip() is not None)\" 2>/dev/null"),
                  0);
    }
}

}  // namespace
}  // namespace kavrin::zip
