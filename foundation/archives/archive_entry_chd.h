#pragma once
// A CHD disk image as an entry: its SHA-1 comes from its header (versions 3,
// 4 and 5); it has no CRC, size or other hashes of its own.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/archives/archive.h"
#include "foundation/common/logging.h"

namespace kavrin {

// How many bytes of a file hold what chdHeaderSha1 reads.
inline constexpr std::size_t chdHeaderSize = 128;

// The SHA-1 text of the image a CHD header records (versions 3, 4 and 5);
// empty when the bytes are no CHD header of those versions. `version`, when
// given, receives the header's version (0 when the bytes are no CHD header).
std::string chdHeaderSha1(std::string_view header, std::uint32_t* version = nullptr);

class ArchiveEntryChd final : public ArchiveEntry {
public:
    ArchiveEntryChd(const std::filesystem::path& path, Logger logger);

    std::string getArchivePath() const override { return {}; }
    std::string getName() const override { return path_.string(); }
    std::uint32_t getCrc() override { return 0; }
    std::string getCrcText() override { return {}; }
    std::uint64_t getSize() const override { return 0; }
    std::string getSizeText() const override { return {}; }
    // Read from the header once; an empty result is read again next time.
    std::string getSha1() override;
    std::string getMd5() override { return {}; }
    void setHashes(HashValueMap hashes) override { hashes_ = std::move(hashes); }
    int getType() const override { return ArchiveType::Chd; }
    bool isDirectory() const override { return false; }
    int getCompressionMethod() const override { return CompressionMethod::ChdFile; }
    bool hasCompressionMethod() const override { return false; }
    HashValueMap getHash(HashTypeSet) override { return {}; }

    // The header version; 0 when the file is no CHD or can't be read.
    std::uint32_t getChdVersion();

private:
    Logger logger_;
    std::filesystem::path path_;
    std::string sha1_;
    std::uint32_t version_ = 0;
    HashValueMap hashes_;  // filled by setHashes, read by nobody
};

// A CHD disk image that is a member of an archive, told by its header read
// through the archive: the SHA-1 is the one the header records; path, name,
// size and CRC are the member's. It is used through a copy unpacked when a
// fix or rebuild places it.
class ArchivedChdEntry final : public ArchiveEntry {
public:
    ArchivedChdEntry(ArchiveEntryPtr member, std::string sha1) : member_(std::move(member)), sha1_(std::move(sha1)) {}

    std::string getArchivePath() const override { return member_->getArchivePath(); }
    std::string getName() const override { return member_->getName(); }
    std::string getStoredName() const override { return member_->getStoredName(); }
    std::uint32_t getCrc() override { return member_->getCrc(); }
    std::string getCrcText() override { return member_->getCrcText(); }
    std::uint64_t getSize() const override { return member_->getSize(); }
    std::string getSizeText() const override { return member_->getSizeText(); }
    std::string getSha1() override { return sha1_; }
    std::string getMd5() override { return {}; }
    void setHashes(HashValueMap) override {}
    int getType() const override { return ArchiveType::Chd; }
    bool isDirectory() const override { return false; }
    int getCompressionMethod() const override { return member_->getCompressionMethod(); }
    bool hasCompressionMethod() const override { return member_->hasCompressionMethod(); }
    // Like a CHD on disk: hashes of its bytes would mean unpacking it whole.
    HashValueMap getHash(HashTypeSet) override { return {}; }

private:
    ArchiveEntryPtr member_;
    std::string sha1_;
};

}  // namespace kavrin
