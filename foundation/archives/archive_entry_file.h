#pragma once
// A plain file as an entry: its path is its name; hashes are read from the
// file on demand and cached.
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/archives/archive.h"
#include "foundation/archives/content_check.h"
#include "foundation/common/logging.h"

namespace kavrin {

class ArchiveEntryFile final : public ArchiveEntry {
public:
    // Raises a file-system error only when the status of the path cannot be
    // taken for a reason other than "not found"; a size that can't be taken
    // is logged and left at 0.
    ArchiveEntryFile(const std::filesystem::path& path, Logger logger);
    // A regular file whose size was just taken.
    ArchiveEntryFile(const std::filesystem::path& path, std::uint64_t size, Logger logger);

    std::string getArchivePath() const override { return {}; }
    std::string getName() const override { return path_.string(); }
    std::uint32_t getCrc() override;
    std::string getCrcText() override;
    std::uint64_t getSize() const override { return size_; }
    std::string getSizeText() const override { return std::to_string(size_); }
    std::string getSha1() override;
    std::string getMd5() override;
    void setHashes(HashValueMap hashes) override { hashes_ = std::move(hashes); }
    int getType() const override { return ArchiveType::File; }
    bool isDirectory() const override { return directory_; }
    int getCompressionMethod() const override { return CompressionMethod::PlainFile; }
    bool hasCompressionMethod() const override { return false; }
    // Computes the wanted hashes the cache lacks in one pass over the file
    // and returns a copy of the whole cache.
    HashValueMap getHash(HashTypeSet wanted) override;
    // The file's state when its hashes were read (none before, or when its
    // status could not be taken): what a write of it is later compared with.
    const std::optional<SourceState>& hashedState() const { return hashedState_; }

private:
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    bool directory_ = false;
    Logger logger_;
    HashValueMap hashes_;
    std::optional<SourceState> hashedState_;
};

}  // namespace kavrin
