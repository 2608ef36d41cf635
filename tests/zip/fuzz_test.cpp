// A bounded, deterministic mutation run over the reader: damaged archives
// must fail with ZipError, never crash, hang or allocate without bound
// (the sanitizer build checks the memory side). Whatever the reader accepts
// must survive a raw copy into a new archive that reads back the same.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <unistd.h>

#include "foundation/zip/zip_reader.h"
#include "foundation/zip/zip_writer.h"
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

// One to four random edits biased towards the fields that matter: sizes,
// offsets, lengths and counts get boundary values.
std::string mutate(std::string s, std::mt19937& gen) {
    static const std::uint32_t interesting[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
    const int edits = 1 + static_cast<int>(gen() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
        const std::size_t at = gen() % s.size();
        switch (gen() % 7) {
            case 0: s[at] = static_cast<char>(s[at] ^ (1 << (gen() % 8))); break;
            case 1: s[at] = static_cast<char>(gen()); break;
            case 2: {
                const std::uint32_t v = interesting[gen() % std::size(interesting)];
                const std::size_t width = (gen() % 2) ? 2 : 4;
                for (std::size_t i = 0; i < width && at + i < s.size(); ++i) s[at + i] = static_cast<char>(v >> (8 * i));
                break;
            }
            case 3: s.resize(at); break;
            case 4: s.insert(at, std::string(1 + gen() % 16, static_cast<char>(gen()))); break;
            case 5: s.erase(at, 1 + gen() % 16); break;
            case 6: {
                const std::size_t from = gen() % s.size();
                const std::size_t len = std::min<std::size_t>(1 + gen() % 64, s.size() - from);
                s.insert(at, s.substr(from, len));
                break;
            }
        }
    }
    return s;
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

// Scratch files of the run: in memory when the system offers a tmpfs, as the
// loop writes thousands of small files.
struct Scratch {
    Scratch() {
        std::error_code ec;
        if (std::filesystem::is_directory("/dev/shm", ec)) {
            path = "/dev/shm/kavrin-zip-fuzz-" + std::to_string(::getpid());
            if (!std::filesystem::create_directory(path, ec) || ec) path.clear();
        }
        if (path.empty()) path = fallback.path();
    }
    ~Scratch() {
        std::error_code ec;
        if (path != fallback.path()) std::filesystem::remove_all(path, ec);
    }
    test::TempDir fallback;
    std::filesystem::path path;
};

TEST(ZipFuzz, MutatedArchivesFailCleanly) {
    Scratch dir;
    const auto input = dir.path / "in.zip";
    const auto output = dir.path / "out.zip";
    const auto all = seeds();
    std::mt19937 gen(20261213);
    const auto start = std::chrono::steady_clock::now();
    int parsed = 0, rejected = 0, iterations = 0;
    for (; iterations < 20000; ++iterations) {
        // Bounded in time as well, for slow machines.
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(8)) break;
        test::writeFile(input, mutate(all[gen() % all.size()], gen));
        const auto one = std::chrono::steady_clock::now();
        try {
            ZipReader reader(input);
            ++parsed;
            readEverything(reader);
            // What was accepted copies raw into an archive that lists the same.
            std::vector<std::string> copied;
            {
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
        ASSERT_LT(std::chrono::steady_clock::now() - one, std::chrono::seconds(2)) << "iteration " << iterations;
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
