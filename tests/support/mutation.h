#pragma once
// What the fuzz loops share: random edits of a file's bytes, biased towards
// the fields that matter, and a scratch folder for thousands of small files.
#include <filesystem>
#include <random>
#include <string>

#include "support/temp_dir.h"

namespace kavrin::test {

// One to four random edits: bit flips, random bytes, boundary values (0, 1,
// 0x7F ... 0xFFFFFFFF) as 16- or 32-bit little-endian fields, cuts,
// insertions, deletions and repeats of a piece of the file.
std::string mutate(std::string bytes, std::mt19937& gen);

// As mutate, with every edit inside [from, to) of the bytes (a cut there
// cuts the file).
std::string mutateWithin(std::string bytes, std::size_t from, std::size_t to, std::mt19937& gen);

// In memory when the system offers a tmpfs, else a temporary folder.
struct ScratchFolder {
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path / name; }

    TempDir fallback;
    std::filesystem::path path;
};

}  // namespace kavrin::test
