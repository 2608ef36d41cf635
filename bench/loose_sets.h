#pragma once
// A generated collection for the rebuild benchmarks: a datfile of sets named
// set00000, set00001, ... and their roms as loose files, a folder per set.
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "foundation/common/hash.h"
#include "testdata/rom_like.h"

// Empties root and writes root/backup, root/loose/<set>/<set>.<n> and the
// datfile; set i gets romsOf(i) roms, `romData` gives the bytes of each rom
// in turn. Returns the datfile's path.
inline std::filesystem::path writeLooseSets(const std::filesystem::path& root, int sets,
                                            const std::function<int(int)>& romsOf,
                                            const std::function<std::string()>& romData) {
    namespace fs = std::filesystem;
    using namespace kavrin;
    fs::remove_all(root);
    fs::create_directories(root / "backup");
    std::string dat = "<?xml version=\"1.0\"?>\n<mame build=\"bench\">\n";
    for (int i = 0; i < sets; ++i) {
        auto name = fmt::format("set{:05d}", i);
        dat += fmt::format("\t<machine name=\"{}\">\n\t\t<description>Set {}</description>\n", name, i);
        fs::create_directories(root / "loose" / name);
        for (int r = 0, roms = romsOf(i); r < roms; ++r) {
            auto romName = fmt::format("{}.{}", name, r);
            const std::string data = romData();
            dat += fmt::format("\t\t<rom name=\"{}\" size=\"{}\" crc=\"{}\" sha1=\"{}\"/>\n", romName, data.size(),
                               hashTextOfBytes<HashCRC32>(data), hashTextOfBytes<HashSHA1>(data));
            std::ofstream(root / "loose" / name / romName, std::ios::binary) << data;
        }
        dat += "\t</machine>\n";
    }
    dat += "</mame>\n";
    auto datPath = root / "bench.xml";
    std::ofstream(datPath) << dat;
    return datPath;
}

// The same with `roms` roms in every set.
inline std::filesystem::path writeLooseSets(const std::filesystem::path& root, int sets, int roms,
                                            const std::function<std::string()>& romData) {
    return writeLooseSets(root, sets, [roms](int) { return roms; }, romData);
}
