#pragma once
// foundation/archives: every kind of file the engine reads as entries. The
// archive and entry interfaces, plain files and CHDs, zip archives over the
// project's own zip layer (zip/), 7z and rar over the loaded 7-Zip library
// (sevenzip/), the factory that tells kinds apart, member names, batches,
// damaged members, and the checks that what a writer writes is what was
// matched. Uses common, run and settings.
//
// The two interfaces through which the engine reaches every file: an entry
// (plain file, CHD, or archive member) and an archive (a container of entries).
// Member names are UTF-8 with "/" as separator; look-ups compare names as
// paths (see path_key.h). Every member of an archive is listed as an entry
// of its own, under a name of its own (see member_names.h).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/archives/replace_file.h"
#include "foundation/common/hash.h"
#include "foundation/common/source_state.h"

namespace kavrin {

namespace zip {
class MemberCompressor;
class CommitQueue;
}
class ContentCheck;

namespace ArchiveType {
constexpr int File = 1;
constexpr int Chd = 2;
constexpr int Zip = 3;
constexpr int Rar = 4;
constexpr int SevenZip = 5;
constexpr int Uncompressed = 6;  // loose files in a plain folder; no entry reports it
}  // namespace ArchiveType

namespace CompressionMethod {
constexpr int Deflate = 0;  // zip method 8
constexpr int Zstd = 1;     // zip method 93
// What ArchiveEntry::getCompressionMethod answers where no zip method applies.
constexpr int NotZipMember = -1;
constexpr int PlainFile = -2;
constexpr int ChdFile = -3;
}  // namespace CompressionMethod

class ArchiveEntry {
public:
    virtual ~ArchiveEntry() = default;
    virtual std::string getArchivePath() const = 0;
    virtual std::string getName() const = 0;
    // The name as the archive stores it. It differs from getName only for a
    // member whose stored name an earlier member has too (see member_names.h).
    virtual std::string getStoredName() const { return getName(); }
    virtual std::uint32_t getCrc() = 0;
    virtual std::string getCrcText() = 0;
    virtual std::uint64_t getSize() const = 0;
    virtual std::string getSizeText() const = 0;
    virtual std::string getSha1() = 0;
    virtual std::string getMd5() = 0;
    virtual void setHashes(HashValueMap hashes) = 0;
    virtual int getType() const = 0;
    virtual bool isDirectory() const = 0;
    virtual int getCompressionMethod() const = 0;
    virtual bool hasCompressionMethod() const = 0;
    virtual HashValueMap getHash(HashTypeSet wanted) = 0;
};

using ArchiveEntryPtr = std::shared_ptr<ArchiveEntry>;

// Text of one hash of an entry through its getHash; empty when it could not
// be computed.
inline std::string hashTextOf(ArchiveEntry& entry, int type) {
    auto values = entry.getHash({type});
    auto it = values.find(type);
    return it == values.end() ? std::string() : it->second.text;
}
using NamePair = std::pair<std::string, std::string>;                  // (member, member)
using ExtractPair = std::pair<std::string, std::filesystem::path>;     // (member, destination file)
using AddPair = std::pair<std::filesystem::path, std::string>;         // (source file, member)

class Archive;

// A new member of an archive written once with members from several sources:
// the content of a file, or a member of another archive.
struct MemberSource {
    std::string name;                  // its name in the archive written
    std::filesystem::path file;        // the file, when `archive` is null
    std::shared_ptr<Archive> archive;  // else this archive's member `member`
    std::string member;
    // What the archive's content check knows a stored member by (a file is
    // known by its path).
    std::string checkKey;
};

class Archive {
public:
    virtual ~Archive() = default;
    virtual bool load() = 0;
    virtual std::string getPath() const = 0;
    virtual std::vector<ArchiveEntryPtr> getEntries() = 0;
    virtual ArchiveEntryPtr getEntry(const std::string& name) = 0;
    virtual bool copyFile(NamePair names, const std::filesystem::path& destArchive,
                          const std::filesystem::path& tempFolder, bool createFolder) = 0;
    virtual bool copyFiles(std::vector<NamePair> names, const std::filesystem::path& destArchive,
                           const std::filesystem::path& tempFolder, bool createFolder) = 0;
    // Removes the members listed under `names` (the archive too when
    // `removeEmptyArchive` and they were all it held). The file is opened
    // once: with `asRead`, only while that check accepts it as opened, and
    // what is listed, rewritten or removed is the file it accepted.
    virtual bool removeFiles(std::vector<std::string> names, bool removeEmptyArchive,
                             const ReadCheck& asRead = nullptr) = 0;
    virtual bool decompressFile(ExtractPair item) = 0;
    // The first `length` bytes of a member (fewer only when the member is
    // shorter), decoded in memory without unpacking the rest of it; nullopt,
    // logged, when they can't be read. Tells what a member is (a disk
    // image's header) at the cost of its first bytes only.
    virtual std::optional<std::string> readMemberStart(const std::string& name, std::size_t length) = 0;
    virtual bool decompressFiles(std::vector<ExtractPair> items) = 0;
    virtual bool addFile(AddPair item) = 0;
    virtual bool addFileFlat(const std::filesystem::path& source) = 0;
    virtual bool addFiles(std::vector<AddPair> items) = 0;
    virtual bool addFilesFlat(std::vector<std::filesystem::path> sources) = 0;
    // Adds the members in one write of the archive, in the given order after
    // the members it keeps; a member of an added name is replaced, and of two
    // members of one name the first wins. A zip archive copies members of zip
    // archives as they are stored; other kinds take files only: a stored
    // member fails the call, logged, with nothing written.
    virtual bool addMembers(std::vector<MemberSource> members) = 0;
    virtual bool renameFile(NamePair names) = 0;
    virtual bool renameFiles(std::vector<NamePair> names) = 0;
    virtual void getHashes(HashTypeSet wanted) = 0;
    // Whether every member decodes to its size and CRC, as it must before the
    // archive is copied as a file; the damaged ones are reported. Members this
    // object already read soundly from the file as it is now are not read again.
    // With `names`, only the members listed under those names are checked.
    virtual bool checkMembers(const std::vector<std::string>& names = {}) = 0;
    // Whether the archive's own records agree with each other, as they must
    // too before it is copied as a file: a copy carries them as they are, and
    // another program may read them otherwise than this one. A disagreement
    // is logged. Kinds without such records answer true.
    virtual bool checkRecords() { return true; }
    // The state of the archive file when its members were last listed: what
    // a copy of the whole file must find it in still. None for kinds that
    // don't record it or before a listing.
    virtual std::optional<SourceState> listedState() const { return std::nullopt; }
    virtual std::size_t getEntryCount() = 0;
    virtual void setCompressionMethod(int method) = 0;
    virtual void setCompressionLevel(const std::string& level) = 0;
    // How many threads the archive's writer may compress on; the archive's
    // bytes do not depend on it. Kinds that write on one thread ignore it.
    virtual void setCompressionThreads(int) {}
    // Where the archive's writer takes its members compressed ahead (a run's
    // one set of compressing threads); kinds without such a writer ignore it.
    virtual void setMemberCompressor(std::shared_ptr<zip::MemberCompressor>) {}
    // Where the archive's writer leaves the flush to disk and the rename of
    // the archives it writes: they reach their place when the queue says so.
    // Kinds without such a writer ignore it.
    virtual void setCommitQueue(std::shared_ptr<zip::CommitQueue>) {}
    // What the sources of the next writes must hold (see content_check.h):
    // added files by their paths, copied or extracted members by their names.
    // A source that differs is refused through the check and fails the call;
    // null writes unchecked.
    void setContentCheck(std::shared_ptr<ContentCheck> check) { contentCheck_ = std::move(check); }
    // How the next writes put a rewritten archive in the place of the one
    // they read (see replace_file.h); null renames it over.
    void setReplaceFile(ReplaceFile replace) { replaceFile_ = std::move(replace); }
    // How a removal that empties the archive removes its file (see
    // replace_file.h); null leaves the file and fails the removal.
    void setRemoveFile(RemoveFile remove) { removeFile_ = std::move(remove); }

protected:
    std::shared_ptr<ContentCheck> contentCheck_;
    ReplaceFile replaceFile_;
    RemoveFile removeFile_;
};

using ArchivePtr = std::shared_ptr<Archive>;

// The single-item and flat forms, which every implementation shares: they
// wrap their argument and call the list operation.
class ArchiveBase : public Archive {
public:
    bool copyFile(NamePair names, const std::filesystem::path& destArchive,
                  const std::filesystem::path& tempFolder, bool createFolder) override {
        return copyFiles({std::move(names)}, destArchive, tempFolder, createFolder);
    }
    bool decompressFile(ExtractPair item) override { return decompressFiles({std::move(item)}); }
    bool addFile(AddPair item) override { return addFiles({std::move(item)}); }
    bool addFileFlat(const std::filesystem::path& source) override {
        return addFiles({AddPair{source, source.filename().string()}});
    }
    bool addFilesFlat(std::vector<std::filesystem::path> sources) override {
        std::vector<AddPair> items;
        items.reserve(sources.size());
        for (auto& s : sources) items.emplace_back(s, s.filename().string());
        return addFiles(std::move(items));
    }
    bool renameFile(NamePair names) override { return renameFiles({std::move(names)}); }
};

}  // namespace kavrin
