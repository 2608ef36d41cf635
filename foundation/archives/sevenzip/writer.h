#pragma once
// Writing 7z archives through the 7-Zip library: one call builds the new
// archive from items of an existing one (kept, or kept under a new name)
// and new files, into a temporary file beside the target that replaces the
// target only when the whole archive was written.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/archives/content_check.h"
#include "foundation/archives/replace_file.h"
#include "foundation/archives/sevenzip/reader.h"

namespace kavrin::sevenzip {

struct UpdateItem {
    enum class Kind { Keep, Rename, Add };
    Kind kind = Kind::Keep;
    std::uint32_t index = 0;             // Keep, Rename: the item in the existing archive
    std::string name;                    // Rename, Add: the name in the new archive
    std::filesystem::path source;        // Add: the file to store
    const ExpectedContent* expected = nullptr;  // Add: what the file must hold
};

// `existing` is the opened 7z archive at `target` or null for a new one.
// `level` is 0 (store) to 9 (ultra). `threads` is how many threads the
// encoder may use; the archive's bytes do not depend on it. Items stream
// from their files: memory follows the dictionary, never the item's size.
// An added file whose state, CRC or size is not the expected one fails the
// write: `refused` (when given) gets its source and `error` the reason.
// With `replace`, the new archive takes the place of `existing`, read in
// `read`, through it (`error` its reason when it refuses). Without it the
// archive takes only a free name: where a file bears `target`, false with
// NoDoorHanded (NameTakenWhileWritten where none did when it was begun).
bool writeSevenZip(const Library& library, const std::filesystem::path& target, Reader* existing,
                   const std::vector<UpdateItem>& items, int level, std::string& error, int threads = 1,
                   std::filesystem::path* refused = nullptr, const ReplaceFile& replace = nullptr,
                   const SourceState& read = {});

// How the encoder is set up for `dataSize` bytes at `level` on `threads`:
// the dictionary (a power of two, no larger than the data needs nor than
// 64 MiB), the block size of the encoder's independent blocks, and the
// number of threads handed to it: one from level 5 up, where more would
// change the bytes; at the fast levels one per block coded side by side, as
// far as the blocks, the threads and the memory allow.
struct EncoderSettings {
    unsigned dictionaryLog = 0;  // 0: stored, no encoder
    std::uint64_t blockSize = 0;
    int threads = 1;
};
EncoderSettings encoderSettings(int level, std::uint64_t dataSize, int threads);

}  // namespace kavrin::sevenzip
