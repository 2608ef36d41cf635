#pragma once
// Reading zip archives: the central directory (with Zip64 and an archive
// comment) and member data (stored, deflate, bzip2, Zstandard) decoded as a
// stream whose size and CRC are checked. Every offset and size taken from
// the file is checked against the file before it is used, and decoding never
// goes past the size the central directory declares.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/archives/zip/zip_io.h"
#include "foundation/common/path_key.h"

namespace kavrin::zip {

struct MemberInfo {
    std::string name;  // UTF-8, "/" separated
    // The name's bytes as the archive stores them, when they differ from
    // `name` (another encoding, "\" separators); empty otherwise.
    std::string storedName;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;  // from the start of the file
    // Where the next record of the file begins: the member's local header
    // and data must end there. 0 when not known (a member being written).
    std::uint64_t spanEnd = 0;
    std::uint32_t crc = 0;
    std::uint32_t externalAttributes = 0;
    std::uint16_t versionMadeBy = 0;
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint16_t internalAttributes = 0;
    bool directory = false;
};

// Codec state and input buffer, kept across members so that a pass over many
// small members does not set up a decoder for each. One member at a time.
class Decoders {
public:
    Decoders();
    ~Decoders();
    Decoders(const Decoders&) = delete;
    Decoders& operator=(const Decoders&) = delete;
    struct State;
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// Offset of a member's data: reads and checks its local header, and checks
// that the compressed data lies inside the file and inside the member's span.
std::uint64_t memberDataOffset(const ReadFile& file, const MemberInfo& info);

// The uncompressed bytes of one member. read() delivers exactly the declared
// size; when the last byte is delivered it checks that the compressed data
// ends there and that the CRC matches, throwing ZipError otherwise.
class MemberReader {
public:
    MemberReader(const ReadFile& file, const MemberInfo& info, Decoders& decoders);
    ~MemberReader();
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    // Up to length bytes (less only at the end); 0 once everything was read.
    std::size_t read(unsigned char* out, std::size_t length);
    // Reads and drops whatever is left, then checks as above. Needed for
    // members of 0 bytes, where read() is never called.
    void finish();
    std::uint32_t crc() const { return crc_; }
    std::uint64_t remaining() const { return remaining_; }

private:
    std::size_t decode(unsigned char* out, std::size_t length);
    void verifyEnd();

    const ReadFile& file_;
    const MemberInfo& info_;
    Decoders::State& state_;
    std::uint64_t inPos_ = 0;        // next compressed byte to read from the file
    std::uint64_t inRemaining_ = 0;  // compressed bytes not yet read from the file
    std::uint64_t remaining_ = 0;    // uncompressed bytes still to deliver
    std::uint32_t crc_ = 0;
    bool streamEnded_ = false;
    bool verified_ = false;
};

class ZipReader {
public:
    // Opens the file and reads its central directory. Throws ZipError(Open)
    // when the file cannot be opened, ZipError(Format) when it is not a zip
    // archive or is damaged.
    explicit ZipReader(const std::filesystem::path& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const ReadFile& file() const { return file_; }
    const std::vector<MemberInfo>& members() const { return members_; }
    std::vector<MemberInfo> takeMembers() {
        index_.clear();
        return std::move(members_);
    }
    // Raw bytes of the archive comment.
    const std::string& comment() const { return comment_; }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Position of the first member of that name (compared as paths), or npos.
    std::size_t find(std::string_view name) const;

    // A stream over member i; one at a time per reader.
    std::unique_ptr<MemberReader> open(std::size_t index);

    // Why a byte-for-byte copy of the file would not be the archive this
    // reader sees, although every member may read soundly: a local header
    // that tells another name, method, CRC or size than the central
    // directory (which this reader goes by, and other programs may not), an
    // or an end record whose count is not the directory's (65535 without
    // Zip64). Empty when the records agree.
    std::string recordDisagreement() const;

private:
    void parse();
    void checkSpans(std::uint64_t directoryStart, std::uint64_t directoryEnd);
    bool tryEnd(const unsigned char* tail, std::uint64_t tailStart, std::uint64_t endPos);

    std::filesystem::path path_;
    ReadFile file_;
    std::vector<MemberInfo> members_;
    std::string comment_;
    std::string endDisagreement_;
    mutable std::unordered_map<std::string_view, std::size_t, PathKeyHash, PathKeyEqual> index_;
    Decoders decoders_;
};

// Decodes a DOS date and time into seconds since the epoch (local time).
std::int64_t dosToUnixTime(std::uint16_t dosDate, std::uint16_t dosTime);

}  // namespace kavrin::zip
