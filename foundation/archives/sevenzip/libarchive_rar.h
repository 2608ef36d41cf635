#pragma once
// Rar items that the 7-Zip library lists but cannot decode (Debian's build of
// it has no RAR decoder) are decoded through libarchive, which reads RAR 4
// and RAR 5. The items are the 7-Zip library's: each is found in libarchive's
// walk by its name and how many items of that name come before it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/archives/sevenzip/reader.h"

namespace kavrin::sevenzip {

struct RarTarget {
    std::string name;             // the stored name, "/"-separated
    std::uint32_t occurrence = 0;  // items of the same name (as paths) before it
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;  // as the listing records it
    std::shared_ptr<ItemSink> sink;
};

// Decodes the targets' data into their sinks and finishes every sink once:
// sound only when libarchive reports the data sound and its size and CRC
// agree with the listing. A sink that is not gets `context` and the reason
// as its failure, and is marked undecodable. False when the file could not
// be read through (`error` tells why).
bool decodeRarItems(const std::filesystem::path& path, std::vector<RarTarget>& targets, const std::string& context,
                    std::string& error);

}  // namespace kavrin::sevenzip
