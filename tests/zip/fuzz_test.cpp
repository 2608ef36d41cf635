// A bounded, deterministic mutation run over the reader: damaged archives
// must fail with ZipError, never crash, hang or allocate without bound
// (the sanitizer build checks the memory side). Whatever the reader accepts
// must survive a raw copy into a new archive that reads back the same.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "foundation/archives/zip/zip_reader.h"
#include "foundation/archives/zip/zip_writer.h"
#include "support/mutation.h"
#include "support/temp_dir.h"
#include "zip/zip_fixtures.h"

namespace kavrin::zip {
namespace {

std::vector<std::string> seeds() {
    const std::string text = test::sampleText(3000, 11);
    const std::uint32_t crc = test::crcOf(text);
    std::vector<test::RawMember> mixed = {
        {.name = "stored", .data = "stored data"},
        {.name = "deflate", .data = test::deflateRaw(text), .method = 8, .crc = crc, .size = text.size()},
        {.name = "bzip2", .data = test::bzip2Compress(text), .method = 12, .crc = crc, .size = text.size()},
        {.name = "zstd", .data = test::zstdCompress(text), .method = 93, .crc = crc, .size = text.size(), .descriptor = true},
        {.name = "dir/", .data = ""},
        {.name = "\x81name", .data = "x", .madeBy = 0},
    };
    return {
        test::buildZip(mixed),
        test::buildZip(mixed, "a comment", true),
        test::buildZip({{.name = "a", .data = "alpha"}, {.name = "a", .data = "again"}}),
        test::buildZip({}, "empty"),
    };
}

// Reads every member; returns how many read cleanly.
std::size_t readEverything(ZipReader& reader) {
    std::size_t good = 0;
    unsigned char buf[4096];
    for (std::size_t i = 0; i < reader.members().size(); ++i) {
        try {
            auto member = reader.open(i);
            while (member->read(buf, sizeof buf) > 0) {
            }
            member->finish();
            ++good;
        } catch (const ZipError&) {
        }
    }
    return good;
}

// At least as many as the sanitizer build checked in the eight seconds it
// was once given on a fast machine: some ten seconds of it on a quiet one.
constexpr int kZipCases = 6000;

TEST(ZipFuzz, MutatedArchivesFailCleanly) {
    test::ScratchFolder dir;
    const auto input = dir.path / "in.zip";
    const auto output = dir.path / "out.zip";
    const auto all = seeds();
    // A fixed number of cases from a fixed seed: every machine checks the
    // same ones, however fast it is.
    std::mt19937 gen(20261213);
    int parsed = 0, rejected = 0, iterations = 0;
    for (; iterations < kZipCases; ++iterations) {
        test::writeFile(input, test::mutate(all[gen() % all.size()], gen));
        try {
            ZipReader reader(input);
            ++parsed;
            readEverything(reader);
            // What was accepted copies raw into an archive that lists the same.
            std::vector<std::string> copied;
            {
                std::filesystem::remove(output);  // without a door the writer takes only a free name
                ZipWriter writer(output);
                for (std::size_t i = 0; i < reader.members().size(); ++i) {
                    const std::string name = reader.members()[i].name.empty() ? "unnamed" : reader.members()[i].name;
                    try {
                        writer.copyRaw(reader, i, name);
                        copied.push_back(name);
                    } catch (const ZipError&) {
                    }
                }
                writer.commit(-1, false);
            }
            ZipReader again(output);
            ASSERT_EQ(again.members().size(), copied.size());
            for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(again.members()[i].name, copied[i]);
        } catch (const ZipError&) {
            ++rejected;
        }
    }
    EXPECT_GT(parsed, 0);
    EXPECT_GT(rejected, 0);
    RecordProperty("iterations", iterations);
    std::printf("%d iterations: %d parsed, %d rejected\n", iterations, parsed, rejected);
}

// Every seed itself reads in full.
TEST(ZipFuzz, SeedsAreValid) {
    test::TempDir dir;
    for (const auto& seed : seeds()) {
        test::writeFile(dir / "s.zip", seed);
        ZipReader reader(dir / "s.zip");
        EXPECT_EQ(readEverything(reader), reader.members().size());
    }
}

}  // namespace
}  // namespace kavrin::zip
