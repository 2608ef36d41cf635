#pragma once
// 7z and rar archives (and whatever else the 7-Zip library reads) behind the
// Archive and ArchiveEntry interfaces. Reading accepts every format the
// library detects by signature; writing always produces 7z, so a rar archive
// is read-only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/archives/archive.h"
#include "foundation/archives/zip/zip_io.h"
#include "foundation/common/logging.h"
#include "foundation/common/path_key.h"

namespace kavrin {

namespace sevenzip {
struct Item;
struct UpdateItem;
class Reader;
}

class ArchiveEntryBit7z final : public ArchiveEntry {
public:
    ArchiveEntryBit7z(const sevenzip::Item& item, std::string listedName, std::string archivePath, int type,
                      Logger logger);

    std::string getArchivePath() const override { return archivePath_; }
    std::string getName() const override { return name_; }
    std::string getStoredName() const override { return storedName_; }
    std::uint32_t getCrc() override { return crc_; }
    std::string getCrcText() override;
    std::uint64_t getSize() const override { return size_; }
    std::string getSizeText() const override { return std::to_string(size_); }
    std::string getSha1() override;
    std::string getMd5() override;
    void setHashes(HashValueMap hashes) override { hashes_ = std::move(hashes); }
    int getType() const override { return type_; }
    bool isDirectory() const override { return isDir_; }
    int getCompressionMethod() const override { return CompressionMethod::NotZipMember; }
    bool hasCompressionMethod() const override { return false; }
    HashValueMap getHash(HashTypeSet wanted) override;

    std::uint32_t getIndex() const { return index_; }
    // The time the archive records for the member; 0 when it records none.
    std::uint64_t getFileTime() const { return mtime_; }

private:
    std::uint32_t index_;
    std::uint64_t mtime_;
    std::string archivePath_;
    std::string name_;
    std::string storedName_;
    std::uint32_t crc_;
    std::uint64_t size_;
    int type_;
    bool isDir_;
    Logger logger_;
    HashValueMap hashes_;
};

class ArchiveBit7z final : public ArchiveBase {
public:
    ArchiveBit7z(const std::filesystem::path& path, Logger logger);

    bool load() override;
    std::string getPath() const override { return path_; }
    std::vector<ArchiveEntryPtr> getEntries() override;
    ArchiveEntryPtr getEntry(const std::string& name) override;
    bool copyFiles(std::vector<NamePair> names, const std::filesystem::path& destArchive,
                   const std::filesystem::path& tempFolder, bool createFolder) override;
    bool removeFiles(std::vector<std::string> names, bool removeEmptyArchive,
                     const ReadCheck& asRead = nullptr) override;
    bool decompressFiles(std::vector<ExtractPair> items) override;
    std::optional<std::string> readMemberStart(const std::string& name, std::size_t length) override;
    bool addFiles(std::vector<AddPair> items) override;
    // Files only, in the order given.
    bool addMembers(std::vector<MemberSource> members) override;
    bool renameFiles(std::vector<NamePair> names) override;
    void getHashes(HashTypeSet wanted) override;
    bool checkMembers(const std::vector<std::string>& names = {}) override;
    std::optional<SourceState> listedState() const override { return listedState_; }
    std::size_t getEntryCount() override;
    // 7z members are written with the library's default method.
    void setCompressionMethod(int) override {}
    void setCompressionLevel(const std::string& level) override;
    void setCompressionThreads(int threads) override { compressionThreads_ = threads; }

    int getCompressionLevel() const { return compressionLevel_; }

private:
    bool addInOrder(std::vector<AddPair> items);
    void listWhenEmpty() {
        if (entriesByName_.empty()) load();
    }
    ArchiveEntryBit7z* find(const std::string& name) const;
    // What becomes of an existing member (the item and its listed name) when
    // the archive is written anew.
    struct ItemFate;
    using ItemPlan = std::function<ItemFate(const sevenzip::Item&, const std::string& listedName)>;
    // Writes the archive anew: its items as `plan` says, then `added`, then
    // the items that `plan` puts after them (a fresh archive holds `added`
    // only). Only a 7z archive can be rewritten; nothing is written when
    // nothing would change.
    // `error` tells why when it fails.
    // `refused` gets the source of an added file that is not the expected one.
    bool rewrite(const ItemPlan& plan, std::vector<sevenzip::UpdateItem> added, bool fresh, std::string& error,
                 std::filesystem::path* refused = nullptr);
    // The same from the archive `reader` opened.
    bool rewriteFrom(sevenzip::Reader& reader, const ItemPlan& plan, std::vector<sevenzip::UpdateItem> added,
                     std::string& error, std::filesystem::path* refused = nullptr);
    // Lists the archive through `reader`, which opens it: what is listed,
    // and its state, are those of that one descriptor.
    bool openAndList(sevenzip::Reader& reader);

    std::string path_;
    std::vector<ArchiveEntryPtr> entries_;  // every item, in archive order, by its listed name
    std::unordered_map<std::string, ArchiveEntryPtr, PathKeyHash, PathKeyEqual> entriesByName_;
    using HashCache = std::unordered_map<std::string, HashValueMap, PathKeyHash, PathKeyEqual>;
    // Decodes the members in one pass, hashing what `wanted` names; the values
    // of each sound member go to `sound`, each damaged one is reported.
    void decodeMembers(const std::vector<ArchiveEntryBit7z*>& members, const HashTypeSet& wanted, HashCache& sound);
    // The file's identity now; nullopt (reported) when it can't be opened.
    std::optional<SourceState> identityNow();

    HashCache hashCache_;
    // Members decoded soundly from the file as it was then (soundIdentity_).
    std::unordered_set<std::string, PathKeyHash, PathKeyEqual> soundMembers_;
    SourceState soundIdentity_;
    std::optional<SourceState> listedState_;
    Logger logger_;
    int compressionLevel_ = 9;
    int compressionThreads_ = 1;
};

}  // namespace kavrin
