#pragma once
// chdman makes the same CHD of the same bytes every time: a test program has
// it make the CHD of each content once and copies that into place after.
#include <filesystem>

namespace kavrin::test {

// Puts at `path` the CHD of the raw image `raw` (a multiple of 512 bytes)
// as "chdman createraw -hs 4096 -us 512" makes it, replacing a file there;
// false where chdman or the copy failed.
bool placeChd(const std::filesystem::path& raw, const std::filesystem::path& path);

}  // namespace kavrin::test
