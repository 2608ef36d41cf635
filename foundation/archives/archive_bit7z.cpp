/*
 * Lists, unpacks, hashes and rewrites archives through the 7-Zip library. Readers push each
 * member's data into an item sink: one hashes it, one writes files, one keeps only the first
 * bytes, and the verdict is read from the sink after the extraction. Listing fills the entries,
 * the map by name and the listed state together, and a new listing replaces all three, so entry
 * pointers and indices must be taken from the current one. Adding, removing and renaming each
 * supply a plan that decides the fate of every existing item; one common rewrite carries it out,
 * and the archive is listed again afterwards.
 */
#include "foundation/archives/archive_bit7z.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <unordered_set>

#include "foundation/archives/archive_batch.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/content_check.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/run/leftovers.h"
#include "foundation/archives/member_names.h"
#include "foundation/archives/member_name.h"
#include "foundation/archives/sevenzip/library.h"
#include "foundation/archives/sevenzip/reader.h"
#include "foundation/archives/sevenzip/streams.h"
#include "foundation/archives/sevenzip/writer.h"
#include "foundation/common/rename_no_replace.h"
#include "foundation/common/strings.h"
#include "foundation/archives/zip/zip_io.h"
#include "foundation/common/hash.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// Both RAR handlers map to the one Rar entry type; openAndList gives every other format the
// SevenZip type.
bool isRarFormat(const sevenzip::Format* format) {
    return format != nullptr && (format->name == "Rar" || format->name == "Rar5");
}

// Feeds one item's data through fresh calculators; the values count only
// when the library reports the item as sound.
class HashSink final : public sevenzip::ItemSink {
public:
    // The calculators are started here, so a sink serves one item only. checkMembers ends up
    // passing an empty set, because it needs the verdict of ok() and not the values.
    explicit HashSink(const HashTypeSet& wanted) : hashes_(createHashes(wanted, {})) { initHashes(hashes_); }
    bool write(const unsigned char* data, std::size_t size) override {
        updateHashes(hashes_, data, size);
        return true;
    }
    // An unsound item leaves values_ empty, so a digest of partial data can't be taken for the
    // member's hash.
    void finish(bool ok) override {
        ok_ = ok;
        if (ok) finalizeHashes(hashes_, values_);
    }
    bool ok() const { return ok_; }
    const HashValueMap& values() const { return values_; }

private:
    std::vector<std::unique_ptr<Hash>> hashes_;
    HashValueMap values_;
    bool ok_ = false;
};

// Writes one item to all its destinations at once. Each destination is first
// written to a hidden file beside it and renamed into place only when the
// item was extracted soundly, so no half-written destination ever appears.
class FileSink final : public sevenzip::ItemSink {
public:
    // `fileTime` (100-nanosecond steps since 1601; 0 for none) becomes the
    // files' modification time: a member keeps the time its archive records.
    FileSink(std::vector<fs::path> destinations, std::uint64_t fileTime, const ExpectedContent* expected = nullptr)
        : destinations_(std::move(destinations)), fileTime_(fileTime), expected_(expected) {}
    // Covers the sink whose finish() never ran, as when create() failed halfway or the extraction
    // stopped early: its open descriptors are closed and its temporary files discarded.
    ~FileSink() override { discard(); }

    // Must succeed before any data arrives. The error of create_directories is not looked at,
    // because a folder that is missing makes the creation of the temporary file fail, and that
    // failure is the one reported.
    bool create() {
        for (const auto& dest : destinations_) {
            std::error_code ec;
            if (dest.has_parent_path()) fs::create_directories(dest.parent_path(), ec);
            fs::path temp;
            int fd = createTemporaryBeside(dest, temp);
            if (fd < 0) {
                failure = "can't create a file beside " + dest.string() + ": " + std::strerror(errno);
                return false;
            }
            // Appended in the order of destinations_, so files_[i] belongs to destinations_[i];
            // the renames in finish() depend on this pairing.
            files_.push_back({fd, temp});
        }
        return true;
    }
    bool write(const unsigned char* data, std::size_t size) override {
        // The checksum and the length are taken once per chunk, outside the loop over the files:
        // they describe the member, however many destinations it has.
        crc_ = crc32Update(crc_, data, size);
        written_ += size;
        for (auto& f : files_) {
            std::size_t done = 0;
            // A write may take fewer bytes than offered, so the loop goes on from where it
            // stopped: of 10 bytes with 4 taken, the next call offers the 6 from offset 4. An
            // interrupted call is simply repeated.
            while (done < size) {
                ssize_t n = ::write(f.fd, data + done, size - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // A write that returns 0 sets no errno, so it is reported as a full disk
                    // instead of with a stale error.
                    failure = "can't write " + f.temp.string() + ": " + std::strerror(n < 0 ? errno : ENOSPC);
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
        }
        return true;
    }
    // The order matters: the content is compared first, then times are set while the descriptors
    // are open, then all files are closed, and only then is any renamed. A failure at one step
    // keeps the later ones from publishing a file.
    void finish(bool ok) override {
        // The library checks the data against the archive's records; the
        // records must be those the member was matched on.
        if (ok && expected_) mismatch = contentDifference(*expected_, crc_, written_);
        if (!mismatch.empty()) {
            failure = mismatch;
            ok = false;
        }
        constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
        for (auto& f : files_) {
            // Times before 1970, and 0 for none, are skipped, which also keeps the unsigned
            // subtraction from wrapping. For example, 15000000 steps past the epoch give 1 second
            // and 5000000 * 100 = 500000000 nanoseconds.
            if (ok && fileTime_ >= kUnixEpoch) {
                const std::uint64_t since = fileTime_ - kUnixEpoch;
                const struct timespec when = {static_cast<time_t>(since / 10000000),
                                              static_cast<long>(since % 10000000) * 100};
                // The first element is the access time and the second the modification time; both
                // get the member's time.
                const struct timespec times[2] = {when, when};
                ::futimens(f.fd, times);
            }
            // Closing can be the first call to report that earlier data did not reach the disk, so
            // its result counts. The descriptor is marked closed even on failure: its number may
            // be reused, and discard() must not close it again.
            if (::close(f.fd) != 0 && ok) {
                failure = "can't write " + f.temp.string() + ": " + std::strerror(errno);
                ok = false;
            }
            f.fd = -1;
        }
        // Starts only when every file was closed without error, and stops at the first rename that
        // fails. Destinations renamed before that one stay in place, while ok() is false for the
        // item as a whole.
        for (std::size_t i = 0; ok && i < files_.size(); ++i) {
            std::error_code ec;
            // Only a free name: a file another program put there meanwhile
            // stays, and the member is not unpacked.
            const bool renamed = renameTemporary(
                files_[i].temp, [&] { return renameNoReplace(files_[i].temp, destinations_[i], ec); });
            // A rename that did not take place without leaving an error code gets one here, so
            // that ec alone decides below.
            if (!renamed && !ec) ec = std::make_error_code(std::errc::operation_canceled);
            if (ec) {
                failure = "can't rename to " + destinations_[i].string() + ": " + ec.message();
                ok = false;
            } else {
                // An empty path marks the file as handed over; discard() would otherwise still
                // treat it as a temporary one.
                files_[i].temp.clear();
            }
        }
        ok_ = ok;
        discard();
    }
    bool ok() const { return ok_; }
    std::string mismatch;  // why the data is not the expected, when it is not

private:
    // The descriptor is -1 once closed, and the path is empty once the file is renamed or
    // discarded; discard() acts on whatever is left.
    struct Pending {
        int fd;
        fs::path temp;
    };
    // Can run twice, from finish() and again from the destructor: each descriptor and path is
    // reset as it is dealt with, so the second run finds nothing to do.
    void discard() {
        for (auto& f : files_) {
            if (f.fd >= 0) ::close(f.fd);
            f.fd = -1;
            if (!f.temp.empty()) discardTemporary(f.temp);
            f.temp.clear();
        }
    }

    std::vector<fs::path> destinations_;
    std::uint64_t fileTime_;
    // Not owned, and null when there is nothing to compare with; the object pointed to must
    // outlive the call of finish().
    const ExpectedContent* expected_;
    std::uint32_t crc_ = 0;
    std::uint64_t written_ = 0;
    std::vector<Pending> files_;
    bool ok_ = false;
};

constexpr const char* kNoLibrary = "the 7-Zip library is not loaded";

std::string hashFailure(const std::string& name, const std::string& archive, const std::string& reason) {
    return fmt::format("can't calculate hash of {} in {} due to {}", name, archive, reason);
}

// A kept item is referred to by its index in the archive being read, so it needs neither a name
// nor a source file.
sevenzip::UpdateItem keepItem(const sevenzip::Item& item) {
    return {sevenzip::UpdateItem::Kind::Keep, item.index, {}, {}};
}

// Returns one name per item, at the same position. The names are worked out from the whole list at
// once, so callers pass all the items they treat as the archive's members, not one at a time. An
// item without a recorded checksum counts as having 0.
std::vector<std::string> listedNamesOf(const std::vector<sevenzip::Item>& items) {
    std::vector<StoredMember> stored;
    stored.reserve(items.size());
    for (const auto& item : items) stored.push_back({item.path, item.hasCrc ? item.crc : 0});
    return listedMemberNames(stored);
}

}  // namespace

// The answer of a plan for one existing item. A value made with empty braces drops the item; one
// made with an item alone writes it before the added ones.
struct ArchiveBit7z::ItemFate {
    std::optional<sevenzip::UpdateItem> item;  // nullopt drops it
    bool afterAdded = false;                   // written after the added items
};

// ---------------------------------------------------------------- entries

ArchiveEntryBit7z::ArchiveEntryBit7z(const sevenzip::Item& item, std::string listedName, std::string archivePath,
                                     int type, Logger logger)
    : index_(item.index),
      mtime_(item.hasMtime ? item.mtime : 0),
      archivePath_(std::move(archivePath)),
      name_(std::move(listedName)),
      storedName_(item.path),
      crc_(item.hasCrc ? item.crc : 0),
      size_(item.size),
      type_(type),
      isDir_(item.isDir),
      logger_(logger ? std::move(logger) : makeNullLogger()) {}

std::string ArchiveEntryBit7z::getCrcText() { return crcToHex(crc_); }

std::string ArchiveEntryBit7z::getSha1() { return hashTextOf(*this, HashType::Sha1); }

std::string ArchiveEntryBit7z::getMd5() { return hashTextOf(*this, HashType::Md5); }

// Calculates only the types not held yet: with SHA-1 known and both SHA-1 and MD5 wanted, the
// member is decoded for MD5 alone. The result is everything held, so it can contain more types
// than asked for, or fewer after a failure.
HashValueMap ArchiveEntryBit7z::getHash(HashTypeSet wanted) {
    HashTypeSet missing;
    for (int type : wanted)
        if (!hashes_.count(type)) missing.insert(type);
    if (missing.empty()) return hashes_;
    // A member that failed once is not decoded again in this run.
    if (knownDamage(archivePath_, name_)) return hashes_;
    // Preset to the one failure that happens without a reader; with the library loaded, the reader
    // or the sink supplies the reason.
    std::string error = kNoLibrary;
    bool undecodable = false;
    if (sevenZipLibrary) {
        sevenzip::Reader reader(*sevenZipLibrary);
        auto sink = std::make_shared<HashSink>(missing);
        if (reader.open(archivePath_, error) &&
            reader.extract({index_}, [&](std::uint32_t i) -> std::shared_ptr<sevenzip::ItemSink> {
                return i == index_ ? sink : nullptr;
            }, error)) {
            // An extraction that ran through says nothing about the item itself: only a sink told
            // that its data is sound may add hashes.
            if (sink->ok()) {
                for (auto& [type, value] : sink->values()) hashes_.emplace(type, value);
                return hashes_;
            }
            error = sink->failure.empty() ? "the member was not extracted" : sink->failure;
            undecodable = sink->undecodable;
        }
    }
    reportDamage(logger_, archivePath_, name_, error, hashFailure(name_, archivePath_, error), undecodable);
    return hashes_;
}

// ---------------------------------------------------------------- archive

ArchiveBit7z::ArchiveBit7z(const fs::path& path, Logger logger)
    : path_(path.string()), logger_(logger ? std::move(logger) : makeNullLogger()) {}

// Any other word, including an empty one, selects level 5. The level is used when an archive is
// written, so it has to be set before the change it is meant for.
void ArchiveBit7z::setCompressionLevel(const std::string& level) {
    if (level == "best") compressionLevel_ = 9;
    else if (level == "fast") compressionLevel_ = 1;
    else if (level == "store") compressionLevel_ = 0;
    else compressionLevel_ = 5;
}

// The cast relies on openAndList, which puts only entries of this class into the map. The pointer
// is borrowed from the listing and must not be kept across a load().
ArchiveEntryBit7z* ArchiveBit7z::find(const std::string& name) const {
    auto it = entriesByName_.find(name);
    return it == entriesByName_.end() ? nullptr : static_cast<ArchiveEntryBit7z*>(it->second.get());
}

// Without the library the old listing is dropped as well, so that entries of an earlier read are
// not served as the present content. The empty member name in the report stands for the archive as
// a whole.
bool ArchiveBit7z::load() {
    if (!sevenZipLibrary) {
        entries_.clear();
        entriesByName_.clear();
        listedState_.reset();
        reportDamage(logger_, path_, "", kNoLibrary, fmt::format("can't read {} due to {}", path_, kNoLibrary));
        return false;
    }
    sevenzip::Reader reader(*sevenZipLibrary);
    return openAndList(reader);
}

// The old listing goes first, so a failure at any later step leaves no entries and no listed
// state. The reader stays open for the caller: removeFiles goes on to rewrite from the very
// descriptor listed here.
bool ArchiveBit7z::openAndList(sevenzip::Reader& reader) {
    entries_.clear();
    entriesByName_.clear();
    listedState_.reset();
    auto failed = [this](const std::string& reason) {
        reportDamage(logger_, path_, "", reason, fmt::format("can't read {} due to {}", path_, reason));
        return false;
    };
    std::string error;
    if (!reader.open(path_, error)) return failed(error);
    const int type = isRarFormat(reader.format()) ? ArchiveType::Rar : ArchiveType::SevenZip;
    // Items that start in a later volume belong to that volume's listing.
    const bool multiVolume = reader.isMultiVolume();
    // Items are gathered before any entry is made: the listed names depend on all of them, and an
    // item that can't be read must not leave half a listing behind.
    std::vector<sevenzip::Item> items;
    for (std::uint32_t i = 0; i < reader.itemCount(); ++i) {
        sevenzip::Item item;
        if (!reader.item(i, item)) return failed("item " + std::to_string(i) + " can't be listed");
        if (multiVolume && item.volumeIndex != 0) continue;
        items.push_back(std::move(item));
    }
    auto names = listedNamesOf(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto entry = std::make_shared<ArchiveEntryBit7z>(items[i], names[i], path_, type, logger_);
        // The entry has taken its copy of the name before the string is moved into the map; the
        // other way round it would get an emptied name. If a name is already in the map, the first
        // entry keeps it, while entries_ takes both.
        entriesByName_.emplace(std::move(names[i]), entry);
        entries_.push_back(std::move(entry));
    }
    // Of the descriptor the items were read through: a change after it
    // shows as a state that differs.
    listedState_ = reader.openedState();
    return true;
}

std::vector<ArchiveEntryPtr> ArchiveBit7z::getEntries() {
    listWhenEmpty();
    return entries_;
}

ArchiveEntryPtr ArchiveBit7z::getEntry(const std::string& name) {
    listWhenEmpty();
    auto it = entriesByName_.find(name);
    return it == entriesByName_.end() ? nullptr : it->second;
}

// Counts the distinct listed names, not the elements of entries_.
std::size_t ArchiveBit7z::getEntryCount() {
    listWhenEmpty();
    return entriesByName_.size();
}

// Works in three steps: look up every name, extract all members in one pass, then check each sink.
// The lookup groups by item index, so a member wanted at two places is decoded once: pairs (a, x)
// and (a, y) give one sink with the destinations x and y.
bool ArchiveBit7z::decompressFiles(std::vector<ExtractPair> items) {
    listWhenEmpty();
    sortBatch(items);
    // Every named member must exist: a caller goes on to use the destinations.
    std::map<std::uint32_t, std::vector<fs::path>> destinations;
    std::map<std::uint32_t, std::uint64_t> fileTimes;
    std::map<std::uint32_t, std::string> names;
    for (auto& [name, dest] : items) {
        ArchiveEntryBit7z* entry = find(name);
        // One unknown name fails the batch before any member is decoded. Folders named by earlier
        // pairs have been created by then.
        if (entry == nullptr) {
            logger_->error("can't extract files from {} due to {}", path_, name + " is not in the archive");
            return false;
        }
        if (entry->isDirectory()) {
            std::error_code ec;
            fs::create_directories(dest, ec);
            if (ec) {
                logger_->error("can't extract files from {} due to {}", path_, ec.message());
                return false;
            }
            continue;
        }
        destinations[entry->getIndex()].push_back(dest);
        fileTimes[entry->getIndex()] = entry->getFileTime();
        names.emplace(entry->getIndex(), name);
    }
    // A batch that is empty or names only folders is finished here, without opening the archive or
    // needing the library.
    if (destinations.empty()) return true;
    bool ok = sevenZipLibrary != nullptr;
    std::string error = kNoLibrary;
    std::map<std::uint32_t, std::shared_ptr<FileSink>> sinks;
    if (ok) {
        sevenzip::Reader reader(*sevenZipLibrary);
        std::vector<std::uint32_t> indices;
        for (auto& [index, dests] : destinations) indices.push_back(index);
        ok = reader.open(path_, error) &&
             reader.extract(indices, [&](std::uint32_t index) -> std::shared_ptr<sevenzip::ItemSink> {
                 auto it = destinations.find(index);
                 // An item offered a second time gets no new sink, because the check below reads
                 // the result of the first.
                 if (it == destinations.end() || sinks.count(index)) return nullptr;
                 const ExpectedContent* expected = contentCheck_ ? contentCheck_->find(names[index]) : nullptr;
                 auto sink = std::make_shared<FileSink>(it->second, fileTimes[index], expected);
                 // Stored before create() is tried: if that fails, the reader gets no sink, but
                 // the reason is still found in this one afterwards.
                 sinks[index] = sink;
                 return sink->create() ? sink : nullptr;
             }, error);
    }
    // Every item must have arrived soundly at all its destinations.
    for (auto& [index, dests] : destinations) {
        // When the extraction as a whole failed, the reader's error is kept and no single item is
        // blamed.
        if (!ok) break;
        auto it = sinks.find(index);
        if (it != sinks.end() && it->second->ok()) continue;
        if (it != sinks.end() && !it->second->mismatch.empty()) {
            // A mismatch arises only where an expected content was given, and that came from
            // contentCheck_, so the pointer is set here. The refusal goes to the content check
            // instead of the log.
            contentCheck_->refuse(names[index], path_ + " " + names[index], dests.front().string(),
                                  it->second->mismatch);
            return false;
        }
        ok = false;
        error = it == sinks.end() ? "item " + std::to_string(index) + " was not extracted" : it->second->failure;
    }
    if (!ok) logger_->error("can't extract files from {} due to {}", path_, error);
    return ok;
}

namespace {

// Keeps the first bytes of an item and then refuses more, which ends the
// extraction: nothing past them is decoded.
class StartSink final : public sevenzip::ItemSink {
public:
    // The length must be at least 1: the end is noticed only after bytes have been stored.
    explicit StartSink(std::size_t length) : length_(length) {}
    bool write(const unsigned char* data, std::size_t size) override {
        // Never stores more than the length asked for. With a length of 4 and chunks of 3 bytes,
        // the first is taken whole and more is accepted; of the second 1 byte is taken, and the
        // false returned ends the extraction.
        const std::size_t take = std::min(size, length_ - bytes.size());
        bytes.append(reinterpret_cast<const char*>(data), take);
        return bytes.size() < length_;
    }
    void finish(bool ok) override { complete = ok; }
    std::string bytes;
    bool complete = false;

private:
    std::size_t length_;
};

}  // namespace

// Returns fewer bytes than asked for when the member is shorter, an empty string for a folder or a
// length of 0, and nullopt with a logged error when the name is unknown or the data can't be read.
std::optional<std::string> ArchiveBit7z::readMemberStart(const std::string& name, std::size_t length) {
    listWhenEmpty();
    ArchiveEntryBit7z* entry = find(name);
    std::string error = name + " is not in the archive";
    if (entry != nullptr && (entry->isDirectory() || length == 0)) return std::string();
    if (entry != nullptr && sevenZipLibrary == nullptr) error = kNoLibrary;
    if (entry != nullptr && sevenZipLibrary != nullptr) {
        // Limited to the recorded size, so a 30-byte member asked for 100 bytes is satisfied with
        // 30. An empty member gives 0, which the sink can't take as its length, hence the minimum
        // of 1 on the next line.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, entry->getSize()));
        auto sink = std::make_shared<StartSink>(std::max<std::size_t>(wanted, 1));
        sevenzip::Reader reader(*sevenZipLibrary);
        const std::uint32_t index = entry->getIndex();
        // A false result is no proof of failure here, because the sink itself breaks off the
        // extraction when it is full. That is why the bytes are looked at before this flag.
        bool called = reader.open(path_, error) &&
                      reader.extract({index}, [&](std::uint32_t at) -> std::shared_ptr<sevenzip::ItemSink> {
                          return at == index ? sink : nullptr;
                      }, error);
        // The sink stops the extraction once it has its bytes; a shorter
        // item is read whole and must then be sound.
        if (sink->bytes.size() >= wanted && (wanted > 0 || sink->complete)) return sink->bytes.substr(0, wanted);
        // Reached by an item that ended before its recorded size: its bytes are accepted only if
        // the call succeeded and the library found the item sound.
        if (called && sink->complete) return sink->bytes;
        if (!sink->failure.empty()) error = sink->failure;
    }
    logger_->error("can't extract files from {} due to {}", path_, error);
    return std::nullopt;
}

// Decodes all the members in one pass and puts only the sound ones into the result, by name.
// Failures are reported here, so callers just compare what they asked for with what came back.
void ArchiveBit7z::decodeMembers(const std::vector<ArchiveEntryBit7z*>& members, const HashTypeSet& wanted,
                                 HashCache& sound) {
    std::map<std::uint32_t, std::pair<ArchiveEntryBit7z*, std::shared_ptr<HashSink>>> sinks;
    std::vector<std::uint32_t> indices;
    for (auto* entry : members) {
        // The empty sink marks a member the library has not asked for yet. If it stays empty, the
        // member is neither sound nor reported by name below.
        sinks[entry->getIndex()] = {entry, nullptr};
        indices.push_back(entry->getIndex());
    }
    if (indices.empty()) return;
    std::string current;
    bool callOk = false;
    std::string error = kNoLibrary;
    if (sevenZipLibrary) {
        sevenzip::Reader reader(*sevenZipLibrary);
        callOk = reader.open(path_, error) &&
                 reader.extract(indices, [&](std::uint32_t index) -> std::shared_ptr<sevenzip::ItemSink> {
                     auto it = sinks.find(index);
                     if (it == sinks.end()) return nullptr;
                     // Remembers the member begun last, so that a call that breaks off without a
                     // failed sink can still be pinned on the member being decoded.
                     current = it->second.first->getName();
                     it->second.second = std::make_shared<HashSink>(wanted);
                     return it->second.second;
                 }, error);
    }
    bool reported = false;
    for (auto& [index, slot] : sinks) {
        auto& [entry, sink] = slot;
        if (sink && sink->ok()) {
            sound.emplace(entry->getName(), sink->values());
        } else if (sink) {
            reportDamage(logger_, path_, entry->getName(), sink->failure,
                         hashFailure(entry->getName(), path_, sink->failure), sink->undecodable);
            reported = true;
        }
    }
    // Reports a failed call only when no member was blamed already. If no member had begun, the
    // archive as a whole is reported; otherwise the last one begun.
    if (!callOk && !reported) {
        if (current.empty())
            reportDamage(logger_, path_, "", error, fmt::format("can't read {} due to {}", path_, error));
        else
            reportDamage(logger_, path_, current, error, hashFailure(current, path_, error));
    }
}

// Turns the exceptions of the file reader into a damage report and nullopt, so callers need no
// handler of their own.
std::optional<SourceState> ArchiveBit7z::identityNow() {
    try {
        return zip::ReadFile(path_).identity();
    } catch (const std::exception& e) {
        reportDamage(logger_, path_, "", e.what(), fmt::format("can't read {} due to {}", path_, e.what()));
        return std::nullopt;
    }
}

// Does its work once: as soon as the cache holds any hash, later calls return at once, even when
// they want other types.
void ArchiveBit7z::getHashes(HashTypeSet wanted) {
    if (!hashCache_.empty()) return;
    listWhenEmpty();
    if (entries_.empty()) return;
    // Taken before decoding, so that a file changed in the meantime has another identity at the
    // next check and its members are read again.
    const auto identity = identityNow();
    std::vector<ArchiveEntryBit7z*> members;
    for (auto& e : entries_) {
        auto* entry = static_cast<ArchiveEntryBit7z*>(e.get());
        // Folders hold no data; a member that failed before is not decoded again.
        if (entry->isDirectory() || knownDamage(path_, entry->getName())) continue;
        members.push_back(entry);
    }
    decodeMembers(members, wanted, hashCache_);
    // Without an identity the hashes are still handed to the entries, but no member is remembered
    // as sound, because nothing would tie that finding to the file.
    if (identity) {
        soundIdentity_ = *identity;
        soundMembers_.clear();
        for (const auto& [name, values] : hashCache_) soundMembers_.insert(name);
    }
    for (auto& e : entries_) {
        auto it = hashCache_.find(e->getName());
        if (it != hashCache_.end()) e->setHashes(it->second);
    }
}

// True when every chosen member is sound, by an earlier reading of the same file or by decoding it
// now. Members already found sound are skipped, so repeated checks of an unchanged file cost
// little more than reading its identity.
bool ArchiveBit7z::checkMembers(const std::vector<std::string>& only) {
    const auto identity = identityNow();
    if (!identity) return false;
    // What was read soundly before counts only while the file is the same.
    if (!(*identity == soundIdentity_)) {
        // Another file has to be listed again too: the old entries' names and indices need not fit
        // it.
        soundMembers_.clear();
        soundIdentity_ = *identity;
        if (!load()) return false;
    } else {
        listWhenEmpty();
    }
    // Names are compared as paths. An empty list chooses every member, not none.
    std::unordered_set<std::string, PathKeyHash, PathKeyEqual> wanted(only.begin(), only.end());
    std::vector<ArchiveEntryBit7z*> members;
    bool sound = true;
    for (auto& e : entries_) {
        auto* entry = static_cast<ArchiveEntryBit7z*>(e.get());
        if (entry->isDirectory() || soundMembers_.contains(entry->getName())) continue;
        if (!wanted.empty() && !wanted.contains(entry->getName())) continue;
        // Damage already known settles the result without decoding the member again; the others
        // are still checked, so that their state is learned too.
        if (knownDamage(path_, entry->getName())) sound = false;
        else members.push_back(entry);
    }
    HashCache checked;
    decodeMembers(members, {}, checked);
    for (const auto& [name, values] : checked) soundMembers_.insert(name);
    // The comparison also catches a member that never got a sink: with 5 asked for and 4 sound,
    // the check fails even if no report names the fifth.
    return sound && checked.size() == members.size();
}

bool ArchiveBit7z::removeFiles(std::vector<std::string> names, bool removeEmptyArchive, const ReadCheck& asRead) {
    // Opened once, and listed afresh from that descriptor: the file checked
    // is the file whose members are counted, rewritten without the named
    // ones or removed, and the rewrite or the removal takes its place only
    // while the name still holds it. The archive goes as a whole only when
    // the names cover every member it holds now. A listing that failed was
    // told, and nothing is removed: the names would find no member to drop.
    if (!sevenZipLibrary) return load();
    sevenzip::Reader reader(*sevenZipLibrary);
    if (!openAndList(reader)) return false;
    const SourceState opened = reader.openedState();
    if (asRead)
        if (const auto differs = asRead(opened); !differs.empty()) {
            // The file is not the one the caller read, so its listing must not stay behind as if
            // it were.
            entries_.clear();
            entriesByName_.clear();
            listedState_.reset();
            logger_->error("can't remove files from {} due to {}", path_, differs);
            return false;
        }
    sortBatch(names);
    // Tried before the rewrite, and it also spares formats that can't be rewritten: an archive
    // losing all its files can be deleted whole. Here only an actual deletion counts as success.
    if (removeEmptyArchive && removalEmptiesArchive(entriesByName_, names))
        return deleteArchiveFile(path_, opened, removeFile_, logger_).deleted;

    // The names are turned into item indices of the same open reader, which is what the plan is
    // asked about. Names that are not listed are passed over in silence.
    std::unordered_set<std::uint32_t> drop;
    for (auto& n : names)
        if (auto* entry = find(n)) drop.insert(entry->getIndex());
    // Only a 7z archive can be rewritten; any other format fails even when
    // nothing of it would change.
    std::string error;
    if (!rewriteFrom(reader, [&](const sevenzip::Item& item, const std::string&) -> ItemFate {
            if (drop.count(item.index)) return {};
            return {keepItem(item)};
        }, {}, error)) {
        logger_->error("can't remove files in {} due to {}", path_, error);
        return false;
    }
    // An archive whose new listing fails is not taken for an empty one.
    bool result = load();
    // Catches an archive that holds no entries after the rewrite. It is deleted only while it is
    // the file just listed, and one that has already gone counts as success.
    if (result && removeEmptyArchive && entriesByName_.empty()) {
        if (deleteArchiveFile(path_, listedState_, removeFile_, logger_).failed) result = false;
    }
    return result;
}

// Sorting makes the choice between two sources of one name independent of the caller's order: of
// (b, x) and (a, x), the file a is stored as x. addMembers keeps the order given, where b would
// win.
bool ArchiveBit7z::addFiles(std::vector<AddPair> items) {
    sortBatch(items);
    return addInOrder(std::move(items));
}

// A single member that is to be taken from another archive refuses the whole batch before anything
// is written.
bool ArchiveBit7z::addMembers(std::vector<MemberSource> members) {
    std::vector<AddPair> files;
    for (auto& member : members) {
        if (member.archive) {
            logger_->error("can't add files to {} due to {}", path_, "a member can't be copied as it is stored");
            return false;
        }
        files.emplace_back(std::move(member.file), std::move(member.name));
    }
    return addInOrder(std::move(files));
}

// Creates the parent folders and the archive if there is none; otherwise merges into the existing
// one. Refusals of single names follow two courses: with a content check the call ends so that the
// caller can try again, without one the rest is written and the result is still false.
bool ArchiveBit7z::addInOrder(std::vector<AddPair> items) {
    bool exists = false;
    try {
        exists = fs::exists(path_);
        if (!exists) {
            fs::path parent = fs::path(path_).parent_path();
            if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
        }
    } catch (const fs::filesystem_error& e) {
        // A name the system refuses (too long, say) fails this archive only.
        logger_->error("can't add files to {} due to {}", path_, e.what());
        return false;
    }
    if (exists) load();
    // One source per member name: the first in order wins.
    std::vector<sevenzip::UpdateItem> update;
    std::unordered_set<std::string, PathKeyHash, PathKeyEqual> added;
    bool refusedNames = false;
    for (auto& [source, name] : items) {
        // A name no member can bear (a member no one could extract), or
        // one a 7z can't store, is refused alone. A 7z stores its names as
        // UTF-16: a name that is no UTF-8 would come out as another name, a
        // new member each time it is added.
        const char* refusal = memberNameRefusal(name, true);
        if (refusal != nullptr) {
            if (contentCheck_) {
                // The caller writes the others without it.
                contentCheck_->refuse(source.string(), source.string() + " as " + name, path_, refusal);
                return false;
            }
            // The others are written without it; the add still failed.
            logger_->error("can't add file {} to {} as {} due to {}", source.string(), path_, name, refusal);
            refusedNames = true;
            continue;
        }
        // The key is both what is stored and what is compared with the listing, so two spellings
        // of one path can't become two members.
        std::string member = pathKey(name);
        if (!added.insert(member).second) continue;
        update.push_back({sevenzip::UpdateItem::Kind::Add, 0, member, source,
                          contentCheck_ ? contentCheck_->find(source.string()) : nullptr});
    }
    // The member listed under a name being added is replaced; another member
    // of the same stored name stays, after the new one, which is then the
    // one listed under the name.
    if (update.empty() && refusedNames) return false;
    std::string error = "no files to add";
    fs::path refused;
    bool ok = !update.empty() && rewrite([&](const sevenzip::Item& item, const std::string& listed) -> ItemFate {
        if (added.count(listed)) return {};
        return {keepItem(item), added.count(item.path) != 0};
    }, std::move(update), !exists, error, &refused);
    if (!ok && !refused.empty() && contentCheck_) {
        // Nothing is written: the archive keeps every member it had.
        contentCheck_->refuse(refused.string(), refused.string(), path_, error);
        return false;
    }
    if (!ok) {
        logger_->error("can't add files to {} due to {}", path_, error);
        return false;
    }
    // The listing is renewed even when names were refused, since the other files have been
    // written.
    return load() && !refusedNames;
}

// All names are checked before anything is written, so a bad batch changes nothing. Swapping two
// members is allowed: for a to b and b to a, each new name is taken but is also an old name of the
// batch. Renaming a to b alone fails while b is listed.
bool ArchiveBit7z::renameFiles(std::vector<NamePair> names) {
    listWhenEmpty();
    sortBatch(names);
    // A valid batch: each old name listed and renamed once, each new name
    // free or itself renamed away in this batch, no two items given one name.
    std::unordered_set<std::string, PathKeyHash, PathKeyEqual> oldNames, newNames;
    for (auto& [from, to] : names) oldNames.insert(from);
    // Fewer old names than pairs means one member was given two new names, as in a to b and a to
    // c.
    bool valid = oldNames.size() == names.size();
    for (auto& [from, to] : names) {
        if (pathsEqual(from, to) || find(from) == nullptr || (find(to) != nullptr && !oldNames.count(to)) ||
            !newNames.insert(to).second)
            valid = false;
    }
    if (!valid) {
        logger_->error("can't rename files in {} due to {}", path_, "names missing or clashing");
        return false;
    }
    for (auto& [from, to] : names) {
        if (!isMemberName(to)) {
            logger_->error("can't rename files in {} due to invalid member name \"{}\"", path_, to);
            return false;
        }
        if (!isValidUtf8(to)) {
            logger_->error("can't rename {} in {} to {} due to {}", from, path_, to, kNotUtf16Name);
            return false;
        }
    }
    std::map<std::uint32_t, std::string> renamed;
    // The check above made sure that find() succeeds. Going by index lets a swap happen in a
    // single rewrite, with no name in between.
    for (auto& [from, to] : names) renamed[find(from)->getIndex()] = pathKey(to);
    std::string error;
    bool ok = rewrite([&](const sevenzip::Item& item, const std::string&) -> ItemFate {
        auto it = renamed.find(item.index);
        if (it == renamed.end()) return {keepItem(item)};
        return {sevenzip::UpdateItem{sevenzip::UpdateItem::Kind::Rename, item.index, it->second, {}}};
    }, {}, false, error);
    if (!ok) {
        logger_->error("can't rename files in {} due to {}", path_, error);
        return false;
    }
    return load();
}

// Opens the archive anew and hands over to rewriteFrom; removeFiles skips this step because it
// already holds an open reader. Item indices in a plan must therefore fit the file as it is opened
// here.
bool ArchiveBit7z::rewrite(const ItemPlan& plan, std::vector<sevenzip::UpdateItem> added, bool fresh,
                           std::string& error, fs::path* refused) {
    error = kNoLibrary;
    if (!sevenZipLibrary) return false;
    // There are no existing items, so the plan is not asked and the added items make up the whole
    // archive.
    if (fresh)
        return sevenzip::writeSevenZip(*sevenZipLibrary, path_, nullptr, added, compressionLevel_, error,
                                       compressionThreads_, refused);
    sevenzip::Reader reader(*sevenZipLibrary);
    if (!reader.open(path_, error)) return false;
    return rewriteFrom(reader, plan, std::move(added), error, refused);
}

// Asks the plan about each existing item, then writes a complete new archive from the answers. The
// reader must stay open throughout, because kept items are taken from it.
bool ArchiveBit7z::rewriteFrom(sevenzip::Reader& reader, const ItemPlan& plan,
                               std::vector<sevenzip::UpdateItem> added, std::string& error, fs::path* refused) {
    if (reader.format() != sevenZipLibrary->findFormat("7z")) {
        error = "only 7z archives can be changed";
        return false;
    }
    // All items are read before the first is planned, since a listed name can depend on the other
    // items; an unreadable one stops the rewrite instead of being lost from the new archive.
    std::vector<sevenzip::Item> existing(reader.itemCount());
    for (std::uint32_t i = 0; i < reader.itemCount(); ++i) {
        if (!reader.item(i, existing[i])) {
            error = "item " + std::to_string(i) + " can't be listed";
            return false;
        }
    }
    const auto names = listedNamesOf(existing);
    std::vector<sevenzip::UpdateItem> items, later;
    bool changed = !added.empty();
    for (std::size_t i = 0; i < existing.size(); ++i) {
        auto fate = plan(existing[i], names[i]);
        // Dropping or renaming an item counts as a change, as does any addition. If every item is
        // merely kept, the call succeeds below without touching the file.
        if (!fate.item || fate.item->kind != sevenzip::UpdateItem::Kind::Keep) changed = true;
        if (fate.item) (fate.afterAdded ? later : items).push_back(*fate.item);
    }
    if (!changed) return true;
    // The order decides which of several equal stored names is listed under that name: kept items
    // first, then the added ones, then the kept items that must follow them.
    items.insert(items.end(), added.begin(), added.end());
    items.insert(items.end(), later.begin(), later.end());
    // The new archive takes the place of the file read, as its descriptor
    // found it, only while the name still holds that file.
    return sevenzip::writeSevenZip(*sevenZipLibrary, path_, &reader, items, compressionLevel_, error,
                                   compressionThreads_, refused, replaceFile_, reader.openedState());
}

// Goes by way of files in the temporary folder, so the destination can be any archive that
// createArchive supports. The last parameter has no effect here. The folder must hold nothing else
// of value, because it is removed whole.
bool ArchiveBit7z::copyFiles(std::vector<NamePair> names, const fs::path& destArchive, const fs::path& tempFolder,
                             bool) {
    std::vector<ExtractPair> extract;
    std::vector<AddPair> add;
    makeTransitPairs(names, tempFolder, extract, add);
    bool ok = decompressFiles(extract);
    if (ok) {
        ArchivePtr dest = createArchive(destArchive, logger_);
        // The destination must replace its file through the same callback as this archive, and has
        // to be given it before adding.
        if (dest) dest->setReplaceFile(replaceFile_);
        ok = dest != nullptr && dest->addFiles(add);
    }
    std::error_code ec;
    // Done after a failure too, so members already unpacked don't stay behind. If the folder can't
    // be removed the call fails, although the copy may have been made.
    fs::remove_all(tempFolder, ec);
    if (ec) {
        logger_->error("can't remove {} due to {}", tempFolder.string(), ec.message());
        ok = false;
    }
    // Listed separately from the return, so that it happens even when the copy failed.
    bool listed = load();
    return ok && listed;
}

}  // namespace kavrin
