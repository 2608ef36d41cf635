#pragma once
// Zip archives and their members, over the project's own zip layer.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/archives/archive.h"
#include "foundation/archives/zip/zip_reader.h"
#include "foundation/archives/zip/zip_writer.h"
#include "foundation/common/logging.h"
#include "foundation/common/path_key.h"

namespace kavrin {

class ArchiveEntryZip final : public ArchiveEntry {
public:
    // `identity` is the archive file as it was when the member was listed:
    // while it is unchanged the member is read straight from its recorded
    // position, otherwise it is looked up again by its listed name.
    ArchiveEntryZip(zip::MemberInfo info, std::string listedName, std::string archivePath, std::uint64_t index,
                    SourceState identity, Logger logger);

    std::string getArchivePath() const override { return archivePath_; }
    std::string getName() const override { return name_; }
    std::string getStoredName() const override { return info_.name; }
    std::uint32_t getCrc() override { return info_.crc; }
    std::string getCrcText() override;
    std::uint64_t getSize() const override { return info_.uncompressedSize; }
    std::string getSizeText() const override { return std::to_string(info_.uncompressedSize); }
    std::string getSha1() override;
    std::string getMd5() override;
    void setHashes(HashValueMap hashes) override { hashes_ = std::move(hashes); }
    int getType() const override { return ArchiveType::Zip; }
    bool isDirectory() const override { return info_.directory; }
    int getCompressionMethod() const override;
    bool hasCompressionMethod() const override { return true; }
    HashValueMap getHash(HashTypeSet wanted) override;

    std::uint64_t getIndex() const { return index_; }
    // The member's zip method number as stored.
    int getZipMethod() const { return info_.method; }
    const zip::MemberInfo& info() const { return info_; }
    // Whether getHash decoded the member soundly from the file as it is now.
    bool decodedSoundly(const SourceState& now) const { return decoded_ && identity_ == now; }

private:
    zip::MemberInfo info_;
    std::string name_;
    std::string archivePath_;
    std::uint64_t index_;
    SourceState identity_;
    Logger logger_;
    HashValueMap hashes_;
    bool decoded_ = false;
};

class ArchiveZip final : public ArchiveBase {
public:
    ArchiveZip(std::filesystem::path path, Logger logger);

    bool load() override;
    std::string getPath() const override { return path_.string(); }
    std::vector<ArchiveEntryPtr> getEntries() override;
    ArchiveEntryPtr getEntry(const std::string& name) override;
    bool copyFiles(std::vector<NamePair> names, const std::filesystem::path& destArchive,
                   const std::filesystem::path& tempFolder, bool createFolder) override;
    bool removeFiles(std::vector<std::string> names, bool removeEmptyArchive,
                     const ReadCheck& asRead = nullptr) override;
    bool decompressFiles(std::vector<ExtractPair> items) override;
    std::optional<std::string> readMemberStart(const std::string& name, std::size_t length) override;
    bool addFiles(std::vector<AddPair> items) override;
    // Members of other zip archives are copied as they are stored, after a
    // check that they decode to their CRC.
    bool addMembers(std::vector<MemberSource> members) override;
    bool renameFiles(std::vector<NamePair> names) override;
    void getHashes(HashTypeSet wanted) override;
    bool checkMembers(const std::vector<std::string>& names = {}) override;
    std::optional<SourceState> listedState() const override { return listedState_; }
    bool checkRecords() override;
    std::size_t getEntryCount() override;
    void setCompressionMethod(int method) override;
    void setCompressionLevel(const std::string& level) override;
    void setCompressionThreads(int threads) override { threads_ = threads; }
    void setMemberCompressor(std::shared_ptr<zip::MemberCompressor> ahead) override { ahead_ = std::move(ahead); }
    void setCommitQueue(std::shared_ptr<zip::CommitQueue> commits) override { commits_ = std::move(commits); }
    // How new members are compressed, from the method and level set.
    zip::Compression getCompression() const;

    // Zip method for new members (8 or 93) and the level as chosen by name.
    int getZipMethod() const { return zipMethod_; }
    int getLevel() const { return level_; }

private:
    using NameIndex = std::unordered_map<std::string, ArchiveEntryPtr, PathKeyHash, PathKeyEqual>;
    void listFrom(zip::ZipReader& reader);
    void clearListing();
    // Opens the archive for reading; a missing file gives nullopt silently,
    // any other failure logs "can't access {}".
    std::optional<zip::ZipReader> openReader();
    void logAccess(const std::filesystem::path& path, const std::exception& e) const;
    // Copies the archive's file into a new temporary of `tempFolder`
    // (`working`, set as soon as it is made); throws on a failure.
    void workingCopy(const std::filesystem::path& tempFolder, std::filesystem::path& working) const;
    // Members of the archive as it is, copied as they are stored:
    // (position, name in the archive written).
    using KeptMembers = std::vector<std::pair<std::size_t, std::string>>;
    // Writes the archive anew from `old` (null: a new archive, its folder made
    // when missing): the members `before`, then `added` (names valid and one
    // each), then the members `after`. It is written under a temporary name
    // and renamed into place; a failure is logged and leaves the file as it
    // was. When an added member fails, the listing is taken from `old`;
    // after the write, from the new archive (with a commit queue, from the
    // file the queue renames into place).
    bool rewrite(zip::ZipReader* old, const KeptMembers& before, const std::vector<MemberSource>& added,
                 const KeptMembers& after);

    std::filesystem::path path_;
    std::vector<ArchiveEntryPtr> entries_;  // every member, central-directory order
    NameIndex index_;                       // by listed name
    std::unordered_map<std::string, HashValueMap, PathKeyHash, PathKeyEqual> hashCache_;
    // Members that the hash pass decoded soundly, in the file as it was then:
    // their data is copied raw without being checked again.
    std::unordered_set<std::string, PathKeyHash, PathKeyEqual> soundMembers_;
    SourceState soundIdentity_;
    std::optional<SourceState> listedState_;
    Logger logger_;
    int zipMethod_ = 8;
    int level_ = 0x7FFFFFFF;
    int threads_ = 1;
    std::shared_ptr<zip::MemberCompressor> ahead_;
    std::shared_ptr<zip::CommitQueue> commits_;
};

}  // namespace kavrin
