#include "foundation/archives/archive_zip.h"
#include "foundation/archives/staged_archives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <system_error>
#include <unordered_set>

#include "foundation/archives/archive_batch.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/content_check.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/archives/member_names.h"
#include "foundation/archives/member_name.h"
#include "foundation/archives/zip/commit_queue.h"
#include "foundation/archives/zip/member_compressor.h"
#include "foundation/archives/zip/zip_writer.h"
#include "foundation/run/leftovers.h"

namespace kavrin {

namespace {

namespace fs = std::filesystem;

// Members are decoded and hashed in pieces of this size: small enough to stay
// in the processor's cache between the decoder and the calculators.
constexpr std::size_t kHashChunk = 256 * 1024;

// Members from this size on are hashed on a second thread while decoding goes on.
constexpr std::uint64_t kPipelineMin = 4 << 20;
constexpr std::size_t kPipelineChunk = 1 << 20;

std::string accessFailure(const std::string& path, const std::exception& e) {
    return fmt::format("can't access {} due to {}", path, e.what());
}

// A member (or, with an empty member, the whole archive) that could not be
// read: remembered for this run and logged as an access failure.
void reportAccessDamage(const Logger& logger, const std::string& archive, std::string_view member,
                        const std::exception& e) {
    reportDamage(logger, archive, member, e.what(), accessFailure(archive, e));
}

constexpr int kLevelBest = 0x7FFFFFFF;
constexpr int kLevelNormal = 0x7FFFFFFE;

using NameSet = std::unordered_set<std::string, PathKeyHash, PathKeyEqual>;

// Large members are decoded on the calling thread while a helper thread
// hashes the piece decoded before, so that the two costs overlap instead of
// adding up. Two buffers change hands under one lock.
void hashPipelined(zip::MemberReader& reader, std::vector<std::unique_ptr<Hash>>& calculators) {
    std::vector<unsigned char> buffers[2] = {std::vector<unsigned char>(kPipelineChunk),
                                             std::vector<unsigned char>(kPipelineChunk)};
    std::size_t lengths[2] = {0, 0};
    bool full[2] = {false, false};
    bool done = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::thread hasher([&] {
        for (int i = 0;; i ^= 1) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return full[i] || done; });
            if (!full[i]) return;
            lock.unlock();
            updateHashes(calculators, buffers[i].data(), lengths[i]);
            lock.lock();
            full[i] = false;
            changed.notify_all();
        }
    });
    auto stop = [&] {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        changed.notify_all();
        hasher.join();
    };
    try {
        for (int i = 0; reader.remaining() > 0; i ^= 1) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !full[i]; });
            }
            const std::size_t n = reader.read(buffers[i].data(), kPipelineChunk);
            {
                std::lock_guard lock(mutex);
                lengths[i] = n;
                full[i] = true;
            }
            changed.notify_all();
        }
    } catch (...) {
        stop();
        throw;
    }
    stop();
}

// Streams a member through the calculators. The CRC is not calculated twice:
// the reader checks it anyway and its value is the CRC32 result.
HashValueMap hashMember(zip::MemberReader& reader, const zip::MemberInfo& info, const HashTypeSet& wanted,
                        const HashValueMap& known, std::vector<unsigned char>& buffer) {
    auto calculators = createHashes(wanted, known);
    bool wantCrc = false;
    std::erase_if(calculators, [&](const std::unique_ptr<Hash>& h) {
        if (h->getType() != HashType::Crc32) return false;
        wantCrc = true;
        return true;
    });
    initHashes(calculators);
    if (!calculators.empty() && info.uncompressedSize >= kPipelineMin) {
        hashPipelined(reader, calculators);
    } else {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunk, info.uncompressedSize));
        if (buffer.size() < chunk) buffer.resize(chunk);
        while (reader.remaining() > 0) {
            const std::size_t n = reader.read(buffer.data(), chunk);
            updateHashes(calculators, buffer.data(), n);
        }
    }
    reader.finish();
    HashValueMap out;
    finalizeHashes(calculators, out);
    if (wantCrc) out.emplace(HashType::Crc32, HashValue{crcToHex(reader.crc()), reader.crc()});
    return out;
}

std::vector<std::string> listedNamesOf(const std::vector<zip::MemberInfo>& members) {
    std::vector<StoredMember> stored;
    stored.reserve(members.size());
    for (const auto& m : members) stored.push_back({m.name, m.crc});
    return listedMemberNames(stored);
}

// A member of the archive by its listed name: every member, also one whose
// stored name an earlier member has, is reached by its own position.
class ListedMembers {
public:
    explicit ListedMembers(const zip::ZipReader& reader)
        : names_(listedNamesOf(reader.members())), index_(indexOfListedNames(names_)) {}
    std::size_t find(std::string_view name) const {
        auto it = index_.find(std::string(name));
        return it == index_.end() ? zip::ZipReader::npos : it->second;
    }
    const std::string& name(std::size_t i) const { return names_[i]; }

private:
    std::vector<std::string> names_;
    ListedIndex index_;
};

// Members of an archive copied as they are stored: (position, new name).
using KeptMembers = std::vector<std::pair<std::size_t, std::string>>;

// The members of `old` that stay, under their stored names, when those
// listed under the `replaced` names are replaced. A member that only shares
// its stored name with a replaced one stays but goes after the new members
// (`after`), so that the new member is the one listed under the name.
struct KeptPlan {
    KeptMembers before, after;
};
KeptPlan keptMembers(const zip::ZipReader& old, const NameSet& replaced) {
    const ListedMembers listed(old);
    const auto& members = old.members();
    KeptPlan kept;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (replaced.contains(listed.name(i))) continue;
        (replaced.contains(members[i].name) ? kept.after : kept.before).emplace_back(i, members[i].name);
    }
    return kept;
}

// A member that keeps its name keeps it as stored: names that only read
// alike (another encoding) stay apart.
void copyMembers(zip::ZipWriter& writer, const zip::ZipReader& old, const KeptMembers& copies) {
    for (const auto& [i, name] : copies) {
        if (name == old.members()[i].name)
            writer.copyAsStored(old, i);
        else
            writer.copyRaw(old, i, name);
    }
}

// Decodes a member to its end, which checks its size and CRC; throws when
// they do not match.
void checkMember(zip::ZipReader& reader, std::size_t index, std::vector<unsigned char>& buffer) {
    const zip::MemberInfo& info = reader.members()[index];
    if (info.directory) return;
    auto member = reader.open(index);
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunk, info.uncompressedSize));
    if (buffer.size() < chunk) buffer.resize(chunk);
    while (member->remaining() > 0) member->read(buffer.data(), chunk);
    member->finish();
}

int permissionsOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Writes a member's bytes to `dest` (through a temporary file beside it, so a
// failed extraction leaves nothing half-written) with the member's time.
void extractMember(zip::ZipReader& reader, std::size_t index, const fs::path& dest, std::vector<unsigned char>& buffer,
                   const ExpectedContent* expected = nullptr) {
    const zip::MemberInfo& info = reader.members()[index];
    const fs::path parent = dest.parent_path();
    if (!parent.empty() && !fs::is_directory(parent)) fs::create_directories(parent);
    if (info.directory) {
        fs::create_directories(dest);
        return;
    }
    auto member = reader.open(index);
    zip::OutputFile out(dest);
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(1024 * 1024, info.uncompressedSize));
    if (buffer.size() < chunk) buffer.resize(chunk);
    std::uint64_t at = 0;
    while (member->remaining() > 0) {
        const std::size_t n = member->read(buffer.data(), chunk);
        out.writeAt(buffer.data(), n, at);
        at += n;
    }
    member->finish();
    if (expected)
        if (auto differs = contentDifference(*expected, member->crc(), at); !differs.empty())
            throw ContentMismatch(info.name, differs);
    const std::int64_t t = zip::dosToUnixTime(info.dosDate, info.dosTime);
    if (t > 0) {
        struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
        ::futimens(out.fd(), times);
    }
    out.commit(false);
}

}  // namespace

// ---- ArchiveEntryZip ----

ArchiveEntryZip::ArchiveEntryZip(zip::MemberInfo info, std::string listedName, std::string archivePath,
                                 std::uint64_t index, SourceState identity, Logger logger)
    : info_(std::move(info)),
      name_(std::move(listedName)),
      archivePath_(std::move(archivePath)),
      index_(index),
      identity_(identity),
      logger_(std::move(logger)) {}

std::string ArchiveEntryZip::getCrcText() { return crcToHex(info_.crc); }

std::string ArchiveEntryZip::getSha1() { return hashTextOf(*this, HashType::Sha1); }

std::string ArchiveEntryZip::getMd5() { return hashTextOf(*this, HashType::Md5); }

int ArchiveEntryZip::getCompressionMethod() const {
    return info_.method == zip::kMethodZstd ? CompressionMethod::Zstd : CompressionMethod::Deflate;
}

HashValueMap ArchiveEntryZip::getHash(HashTypeSet wanted) {
    if (createHashes(wanted, hashes_).empty()) return hashes_;
    // A member that failed once is not decoded again in this run.
    if (knownDamage(archivePath_, name_)) return hashes_;
    try {
        // A staged archive is read from its stage.
        const auto readFrom = stagedArchives().readPath(archivePath_);
        zip::ReadFile file(readFrom);
        zip::Decoders decoders;
        std::vector<unsigned char> buffer;
        HashValueMap got;
        if (file.identity() == identity_) {
            zip::MemberReader reader(file, info_, decoders);
            got = hashMember(reader, info_, wanted, hashes_, buffer);
            decoded_ = true;
        } else {
            // The archive was rewritten since it was listed: find the member again.
            zip::ZipReader archive(readFrom);
            const std::size_t i = ListedMembers(archive).find(name_);
            if (i == zip::ZipReader::npos) zip::throwFormat(name_ + " is no longer in the archive");
            auto reader = archive.open(i);
            got = hashMember(*reader, archive.members()[i], wanted, hashes_, buffer);
        }
        for (auto& [type, value] : got) hashes_.emplace(type, std::move(value));
    } catch (const std::exception& e) {
        reportAccessDamage(logger_, archivePath_, name_, e);
    }
    return hashes_;
}

// ---- ArchiveZip ----

ArchiveZip::ArchiveZip(fs::path path, Logger logger) : path_(std::move(path)), logger_(std::move(logger)) {}

void ArchiveZip::logAccess(const fs::path& path, const std::exception& e) const {
    logger_->error(accessFailure(path.string(), e));
}

std::optional<zip::ZipReader> ArchiveZip::openReader() {
    // An archive written by this object is read once it is in its place.
    if (commits_) commits_->waitFor(path_);
    try {
        return std::optional<zip::ZipReader>(std::in_place, stagedArchives().readPath(path_));
    } catch (const zip::ZipError& e) {
        if (e.kind() == zip::ZipError::Kind::Open && e.systemError() == ENOENT) return std::nullopt;
        reportAccessDamage(logger_, path_.string(), "", e);
    } catch (const std::exception& e) {
        reportAccessDamage(logger_, path_.string(), "", e);
    }
    return std::nullopt;
}

void ArchiveZip::clearListing() {
    entries_.clear();
    index_.clear();
    listedState_.reset();
}

void ArchiveZip::listFrom(zip::ZipReader& reader) {
    clearListing();
    const auto identity = reader.file().identity();
    listedState_ = identity;
    const std::string path = path_.string();
    auto names = listedNamesOf(reader.members());
    auto members = reader.takeMembers();
    entries_.reserve(members.size());
    index_.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto entry =
            std::make_shared<ArchiveEntryZip>(std::move(members[i]), std::move(names[i]), path, i, identity, logger_);
        entries_.push_back(entry);
        index_.emplace(entry->getName(), entry);
    }
}

bool ArchiveZip::load() {
    clearListing();
    auto reader = openReader();
    if (!reader) return false;
    listFrom(*reader);
    return true;
}

std::vector<ArchiveEntryPtr> ArchiveZip::getEntries() {
    if (index_.empty()) load();
    return entries_;
}

ArchiveEntryPtr ArchiveZip::getEntry(const std::string& name) {
    if (index_.empty()) load();
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
}

std::size_t ArchiveZip::getEntryCount() {
    if (index_.empty()) load();
    return index_.size();
}

void ArchiveZip::setCompressionMethod(int method) {
    zipMethod_ = method == CompressionMethod::Zstd ? zip::kMethodZstd : zip::kMethodDeflate;
}

void ArchiveZip::setCompressionLevel(const std::string& level) {
    if (level == "best")
        level_ = kLevelBest;
    else if (level == "fast")
        level_ = 1;
    else if (level == "store")
        level_ = 0;
    else
        level_ = kLevelNormal;
}

namespace {

// The levels as the codecs take them: deflate tops out at 9, Zstandard's
// "normal" is its default 3 and everything above 22 is capped.
zip::Compression compressionFor(int method, int level) {
    zip::Compression c;
    if (level <= 0) {
        c.method = zip::kMethodStore;
        c.level = 0;
    } else if (method == zip::kMethodZstd) {
        c.method = zip::kMethodZstd;
        c.level = level == kLevelNormal ? 3 : std::min(level, 22);
    } else {
        c.method = zip::kMethodDeflate;
        c.level = std::min(level, 9);
    }
    return c;
}

}  // namespace

zip::Compression ArchiveZip::getCompression() const { return compressionFor(zipMethod_, level_); }

void ArchiveZip::getHashes(HashTypeSet wanted) {
    if (!hashCache_.empty()) return;
    auto reader = openReader();
    if (reader) {
        try {
            std::vector<unsigned char> buffer;
            const auto& members = reader->members();
            const std::size_t count = members.size();
            const std::string path = path_.string();
            const auto names = listedNamesOf(members);
            soundIdentity_ = reader->file().identity();
            for (std::size_t i = 0; i < count; ++i) {
                const zip::MemberInfo& m = members[i];
                // Directories hold no data; a damaged member does not stop the others.
                if (!m.directory && !knownDamage(path, names[i])) {
                    try {
                        auto member = reader->open(i);
                        hashCache_.emplace(names[i], hashMember(*member, m, wanted, {}, buffer));
                        soundMembers_.insert(names[i]);
                    } catch (const zip::ZipError& e) {
                        if (e.kind() != zip::ZipError::Kind::Format) throw;
                        reportAccessDamage(logger_, path, names[i], e);
                    }
                }
                if (count > 100 && i % 1000 == 0) logger_->info("{} files to go...", count - i);
            }
        } catch (const std::exception& e) {
            reportAccessDamage(logger_, path_.string(), "", e);
        }
    }
    // The directory just read lists the archive too.
    if (index_.empty()) {
        if (reader)
            listFrom(*reader);
        else
            load();
    }
    for (auto& entry : entries_) {
        auto it = hashCache_.find(entry->getName());
        if (it != hashCache_.end()) entry->setHashes(it->second);
    }
}

bool ArchiveZip::checkMembers(const std::vector<std::string>& only) {
    auto reader = openReader();
    if (!reader) return false;
    const std::string path = path_.string();
    try {
        const auto& members = reader->members();
        const auto names = listedNamesOf(members);
        const auto identity = reader->file().identity();
        // What was read soundly before counts only while the file is the same.
        if (!(identity == soundIdentity_)) {
            soundMembers_.clear();
            soundIdentity_ = identity;
        }
        const bool listedNow = entries_.size() == members.size();
        const NameSet wanted(only.begin(), only.end());
        std::vector<unsigned char> buffer;
        bool sound = true;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].directory || soundMembers_.contains(names[i])) continue;
            if (!wanted.empty() && !wanted.contains(names[i])) continue;
            if (listedNow && static_cast<const ArchiveEntryZip&>(*entries_[i]).decodedSoundly(identity)) continue;
            if (knownDamage(path, names[i])) {
                sound = false;
                continue;
            }
            try {
                checkMember(*reader, i, buffer);
                soundMembers_.insert(names[i]);
            } catch (const zip::ZipError& e) {
                if (e.kind() != zip::ZipError::Kind::Format) throw;
                reportAccessDamage(logger_, path, names[i], e);
                sound = false;
            }
        }
        return sound;
    } catch (const std::exception& e) {
        reportAccessDamage(logger_, path, "", e);
        return false;
    }
}

bool ArchiveZip::checkRecords() {
    auto reader = openReader();
    if (!reader) return false;
    try {
        const auto disagreement = reader->recordDisagreement();
        if (disagreement.empty()) return true;
        logger_->warn("{} is not copied as a file due to {}", path_.string(), disagreement);
    } catch (const std::exception& e) {
        reportAccessDamage(logger_, path_.string(), "", e);
    }
    return false;
}

bool ArchiveZip::decompressFiles(std::vector<ExtractPair> items) {
    if (index_.empty()) load();
    sortBatch(items);
    auto reader = openReader();
    if (!reader) return false;
    if (items.empty()) return false;
    std::vector<unsigned char> buffer;
    const ListedMembers listed(*reader);
    for (const auto& [name, dest] : items) {
        const std::size_t i = listed.find(name);
        try {
            if (i == zip::ZipReader::npos) zip::throwFormat(name + " is not in the archive");
            extractMember(*reader, i, dest, buffer, contentCheck_ ? contentCheck_->find(name) : nullptr);
        } catch (const ContentMismatch& e) {
            contentCheck_->refuse(name, path_.string() + " " + name, dest.string(), e.what());
            return false;
        } catch (const std::exception& e) {
            // Every pair must succeed: one missing or damaged member fails the call.
            logger_->error("can't decompress file {} in {} due to {}", name, path_.string(), e.what());
            return false;
        }
    }
    return true;
}

std::optional<std::string> ArchiveZip::readMemberStart(const std::string& name, std::size_t length) {
    auto reader = openReader();
    if (!reader) return std::nullopt;
    try {
        const std::size_t i = ListedMembers(*reader).find(name);
        if (i == zip::ZipReader::npos) zip::throwFormat(name + " is not in the archive");
        const auto& info = reader->members()[i];
        std::string start(static_cast<std::size_t>(std::min<std::uint64_t>(length, info.uncompressedSize)), '\0');
        if (info.directory) return std::string();
        // Only the bytes asked for are decoded; the rest of the member is
        // never read.
        auto member = reader->open(i);
        std::size_t got = 0;
        while (got < start.size()) {
            const std::size_t n = member->read(reinterpret_cast<unsigned char*>(start.data()) + got, start.size() - got);
            if (n == 0) break;
            got += n;
        }
        start.resize(got);
        return start;
    } catch (const std::exception& e) {
        logger_->error("can't decompress file {} in {} due to {}", name, path_.string(), e.what());
    }
    return std::nullopt;
}

bool ArchiveZip::addFiles(std::vector<AddPair> items) {
    // Files are members of one write with no archive to copy from.
    sortBatch(items);
    std::vector<MemberSource> members;
    members.reserve(items.size());
    for (auto& [source, name] : items) members.push_back({std::move(name), std::move(source), nullptr, {}, {}});
    return addMembers(std::move(members));
}

bool ArchiveZip::addMembers(std::vector<MemberSource> items) {
    if (commits_) commits_->waitFor(path_);
    std::error_code ec;
    const bool existed = fs::exists(path_, ec);
    if (ec) {
        logAccess(path_, fs::filesystem_error("status", path_, ec));
        return false;
    }
    std::optional<zip::ZipReader> old = existed ? openReader() : std::optional<zip::ZipReader>();
    if (existed && !old) {
        clearListing();
        return false;
    }
    auto keepListing = [&] {
        if (old) listFrom(*old);
        return false;
    };
    // One member per name: of two sources for one name the first wins.
    NameSet added;
    std::vector<MemberSource> adds;
    bool refusedNames = false;
    for (auto& item : items) {
        // A name no member can bear is refused alone: the others are
        // written without it.
        if (const char* fault = memberNameFault(item.name)) {
            const std::string source = item.archive ? item.archive->getPath() + " " + item.member : item.file.string();
            if (contentCheck_) {
                // The caller writes the others without it.
                contentCheck_->refuse(item.archive ? item.checkKey : item.file.string(), source + " as " + item.name,
                                      path_.string(), fault);
                return keepListing();
            }
            logger_->error("can't add file {} to {} as {} due to {}", source, path_.string(), item.name, fault);
            refusedNames = true;
            continue;
        }
        item.name = pathKey(item.name);
        if (added.insert(item.name).second) adds.push_back(std::move(item));
    }
    if (adds.empty()) return keepListing();
    KeptPlan kept;
    if (old) kept = keptMembers(*old, added);
    return rewrite(old ? &*old : nullptr, kept.before, adds, kept.after) && !refusedNames;
}

bool ArchiveZip::rewrite(zip::ZipReader* old, const KeptMembers& before, const std::vector<MemberSource>& added,
                         const KeptMembers& after) {
    auto keepListing = [&] {
        if (old) listFrom(*old);
        return false;
    };
    // Each source archive is opened once; what it read soundly before, from
    // the file as it is now, is not checked again.
    struct RawSource {
        explicit RawSource(ArchiveZip* zipSource) : archive(zipSource), reader(zipSource->openReader()) {}
        ArchiveZip* archive;
        std::optional<zip::ZipReader> reader;
        std::optional<ListedMembers> listed;
        bool passed = false;
    };
    std::unordered_map<const Archive*, std::unique_ptr<RawSource>> sources;
    for (const auto& item : added) {
        if (!item.archive || sources.count(item.archive.get())) continue;
        auto* zipSource = dynamic_cast<ArchiveZip*>(item.archive.get());
        if (zipSource == nullptr) {
            logger_->error("can't copy file {} from {} to {}", item.member, item.archive->getPath(), path_.string());
            return keepListing();
        }
        if (zipSource->index_.empty()) zipSource->load();
        auto source = std::make_unique<RawSource>(zipSource);
        if (!source->reader) return keepListing();
        source->listed.emplace(*source->reader);
        source->passed = source->reader->file().identity() == zipSource->soundIdentity_;
        sources.emplace(item.archive.get(), std::move(source));
    }
    try {
        if (!old) {
            const fs::path parent = path_.parent_path();
            if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
        }
        zip::ZipWriter writer(path_);
        const zip::Compression compression = getCompression();
        if (old) {
            if (replaceFile_) writer.replaceThrough(replaceFile_, old->file().identity());
            writer.setComment(old->comment());
            copyMembers(writer, *old, before);
        }
        // Files in a row are compressed together, side by side.
        std::vector<zip::ZipWriter::FileToAdd> files;
        auto addRow = [&] {
            if (files.empty()) return true;
            std::size_t failed = 0;
            try {
                if (ahead_)
                    writer.addFiles(files, compression, *ahead_, &failed);
                else
                    writer.addFiles(files, compression, threads_, &failed);
            } catch (const ContentMismatch& e) {
                contentCheck_->refuse(e.source(), e.source(), path_.string(), e.what());
                return false;
            } catch (const std::exception& e) {
                logger_->error("can't add file {} to {} due to {}", files[failed].source.string(), path_.string(),
                               e.what());
                return false;
            }
            files.clear();
            return true;
        };
        std::vector<unsigned char> buffer;
        for (const auto& item : added) {
            if (!item.archive) {
                files.push_back({item.name, item.file,
                                 contentCheck_ ? contentCheck_->find(item.file.string()) : nullptr});
                continue;
            }
            // Nothing is written when one member fails: the archive keeps
            // every member it had.
            if (!addRow()) return keepListing();
            auto& source = *sources.at(item.archive.get());
            const std::size_t i = source.listed->find(item.member);
            const std::string sourcePath = source.archive->path_.string();
            try {
                if (i == zip::ZipReader::npos) zip::throwFormat(item.member + " is not in the archive");
                // The member must be the one matched: its records say what it holds.
                if (const ExpectedContent* expected = contentCheck_ ? contentCheck_->find(item.checkKey) : nullptr) {
                    const auto& info = source.reader->members()[i];
                    const auto differs = contentDifference(*expected, info.crc, info.uncompressedSize);
                    if (!differs.empty()) {
                        contentCheck_->refuse(item.checkKey, sourcePath + " " + item.member, path_.string(), differs);
                        return keepListing();
                    }
                }
                if (!source.passed || !source.archive->soundMembers_.contains(source.listed->name(i)))
                    checkMember(*source.reader, i, buffer);
                writer.copyRaw(*source.reader, i, item.name);
            } catch (const std::exception& e) {
                logger_->error("can't copy file {} from {} to {} due to {}", item.member, sourcePath, path_.string(),
                               e.what());
                toldAsChangeFailure(sourcePath, item.member, e.what());
                return keepListing();
            }
        }
        if (!addRow()) return keepListing();
        // What was copied raw is what was checked (or hashed) only while no
        // write reached a source since it was opened.
        for (const auto& [archive, source] : sources) {
            const auto& opened = source->reader->file();
            if (sourceStateOf(opened.fd()) == opened.identity()) continue;
            logger_->error("can't copy file from {} to {} due to it changed while it was copied",
                           source->archive->path_.string(), path_.string());
            return keepListing();
        }
        if (old) copyMembers(writer, *old, after);
        if (commits_) {
            writer.finish();
            // Listed from the file as it is written, which the queue renames
            // into place later.
            try {
                zip::ZipReader written(writer.tempPath());
                listFrom(written);
            } catch (const std::exception&) {
                clearListing();
            }
            writer.commit(*commits_, old ? permissionsOf(path_) : -1);
            return true;
        }
        writer.commit(old ? permissionsOf(path_) : -1);
    } catch (const zip::ReplaceRefused& e) {
        logger_->error("{}", e.what());
        return keepListing();
    } catch (const std::exception& e) {
        logAccess(path_, e);
        return false;
    }
    load();
    return true;
}

bool ArchiveZip::removeFiles(std::vector<std::string> names, bool removeEmptyArchive, const ReadCheck& asRead) {
    // Opened once, and listed afresh from that descriptor: the file checked
    // is the file whose members are counted, rewritten without the named
    // ones or removed, and the rewrite or the removal takes its place only
    // while the name still holds it. The archive goes as a whole only when
    // the names cover every member it holds now. A listing that failed was
    // told, and nothing is removed.
    clearListing();
    auto reader = openReader();
    if (!reader) return false;
    const SourceState opened = reader->file().identity();
    if (asRead)
        if (const auto differs = asRead(stagedArchives().presented(opened)); !differs.empty()) {
            logger_->error("can't remove files from {} due to {}", path_.string(), differs);
            return false;
        }
    sortBatch(names);
    // Each name removes the one member listed under it, never another member
    // that has the same stored name.
    const NameSet gone(names.begin(), names.end());
    const auto& members = reader->members();
    const ListedMembers listed(*reader);
    KeptMembers keep;
    bool leavesAFile = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (gone.contains(listed.name(i))) continue;
        keep.emplace_back(i, members[i].name);
        if (!members[i].directory) leavesAFile = true;
    }
    const bool takesOne = keep.size() != members.size();
    // Left with folder entries only, it holds no file; an archive without
    // members goes also when asked to remove nothing.
    if (removeEmptyArchive && ((takesOne && !leavesAFile) || (names.empty() && members.empty())))
        return deleteArchiveFile(path_, opened, removeFile_, logger_).deleted;
    if (names.empty()) {
        logger_->error("can't remove files from {}", path_.string());
        return false;
    }
    // The kept members are in it: an archive whose new listing fails is not
    // taken for an empty one.
    if (takesOne) return rewrite(&*reader, keep, {}, {});
    // Names that are not in the archive are passed over.
    listFrom(*reader);
    if (removeEmptyArchive && index_.empty()) return !deleteArchiveFile(path_, opened, removeFile_, logger_).failed;
    return true;
}

bool ArchiveZip::renameFiles(std::vector<NamePair> names) {
    if (index_.empty()) load();
    sortBatch(names);
    auto reader = openReader();
    if (!reader) return false;
    // Swaps and chains are allowed; a pair that would leave two members of one
    // name, or rename one member twice, refuses the whole batch.
    NameSet oldNames, newNames;
    bool valid = !names.empty();
    for (const auto& [from, to] : names) valid = valid && oldNames.insert(from).second && newNames.insert(to).second;
    const ListedMembers listed(*reader);
    for (const auto& [from, to] : names) {
        if (!valid) break;
        valid = !pathsEqual(from, to) && isMemberName(to) && listed.find(from) != zip::ZipReader::npos &&
                (listed.find(to) == zip::ZipReader::npos || oldNames.contains(to));
    }
    if (!valid) {
        logger_->error("can't rename files in {}", path_.string());
        return false;
    }
    std::unordered_map<std::size_t, std::string> renamed;
    for (const auto& [from, to] : names) renamed.emplace(listed.find(from), pathKey(to));
    const auto& members = reader->members();
    KeptMembers kept;
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto it = renamed.find(i);
        kept.emplace_back(i, it == renamed.end() ? members[i].name : it->second);
    }
    return rewrite(&*reader, kept, {}, {});
}

void ArchiveZip::workingCopy(const fs::path& tempFolder, fs::path& working) const {
    const int out = createTemporaryBeside(tempFolder / "working-copy.zip", working);
    if (out < 0) throw fs::filesystem_error("create", tempFolder, std::error_code(errno, std::generic_category()));
    const int in = ::open(stagedArchives().readPath(path_).c_str(), O_RDONLY | O_CLOEXEC);
    std::error_code failed;
    if (in < 0) failed = std::error_code(errno, std::generic_category());
    std::vector<char> buffer(in < 0 ? 0 : 1 << 20);
    for (ssize_t n = 1; in >= 0 && !failed && n > 0;) {
        n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = std::error_code(errno, std::generic_category());
        for (ssize_t done = 0; n > 0 && done < n && !failed;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) failed = std::error_code(errno, std::generic_category());
            else done += w;
        }
    }
    if (in >= 0) ::close(in);
    if (::close(out) != 0 && !failed) failed = std::error_code(errno, std::generic_category());
    if (failed) throw fs::filesystem_error("copy", path_, working, failed);
}

bool ArchiveZip::copyFiles(std::vector<NamePair> names, const fs::path& destArchive, const fs::path& tempFolder,
                           bool createFolder) {
    if (pathsEqual(destArchive.string(), path_.string())) {
        // Source and destination are one file: copy from a working copy, a
        // temporary of the program's own in the temporary folder, so that a
        // copy left by a killed run neither lies among the user's files nor
        // blocks the next.
        if (tempFolder.empty()) {
            logger_->error("can't copy file from {} to {} due to {}", path_.string(), destArchive.string(),
                           "there is no temporary folder for its working copy");
            return false;
        }
        fs::path working;
        try {
            fs::create_directories(tempFolder);
            workingCopy(tempFolder, working);
        } catch (const fs::filesystem_error& e) {
            logger_->error("can't copy file from {} to {} due to {}", path_.string(),
                           (working.empty() ? tempFolder : working).string(), e.code().message());
            if (!working.empty()) discardTemporary(working);
            return false;
        }
        auto archive = std::make_shared<ArchiveZip>(working, logger_);
        archive->setContentCheck(contentCheck_);
        // Its writes reach this archive's file: through this archive's door.
        archive->setReplaceFile(replaceFile_);
        archive->setRemoveFile(removeFile_);
        const bool result = archive->copyFiles(std::move(names), destArchive, tempFolder, createFolder);
        discardTemporary(working);
        return result;
    }
    std::error_code ec;
    const bool destExisted = fs::exists(fs::status(destArchive, ec));
    // A destination that can't be looked at is not taken for a new one: a
    // new archive would replace it and its members.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        logAccess(destArchive, fs::filesystem_error("status", destArchive, ec));
        return false;
    }
    if (index_.empty()) load();
    sortBatch(names);
    auto source = openReader();
    if (!source) return false;
    if (names.empty() && !destExisted) return false;

    // What to copy: the first pair of each destination name; a source name
    // that is not in this archive fails the call but not the other pairs.
    bool result = true;
    NameSet handled;
    std::vector<std::pair<std::size_t, std::string>> plan;
    const ListedMembers listed(*source);
    for (const auto& [from, to] : names) {
        // A name no member can bear is refused alone.
        if (const char* fault = memberNameFault(to)) {
            if (contentCheck_) {
                contentCheck_->refuse(from, path_.string() + " " + from + " as " + to, destArchive.string(), fault);
                return false;
            }
            logger_->error("can't copy file {} from {} to {} as {} due to {}", from, path_.string(),
                           destArchive.string(), to, fault);
            result = false;
            continue;
        }
        std::string key = pathKey(to);
        if (!handled.insert(key).second) continue;
        const std::size_t i = listed.find(from);
        if (i == zip::ZipReader::npos) {
            logger_->error("can't copy file {} from {} to {}", from, path_.string(), destArchive.string());
            result = false;
            continue;
        }
        plan.emplace_back(i, std::move(key));
    }
    // Nothing to copy makes no archive, not even an empty one.
    if (plan.empty()) return false;

    std::optional<zip::ZipReader> dest;
    try {
        if (destExisted) {
            dest.emplace(stagedArchives().readPath(destArchive));
        } else if (createFolder) {
            const fs::path parent = destArchive.parent_path();
            if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
        }
        zip::ZipWriter writer(destArchive);
        KeptPlan kept;
        if (dest) {
            if (replaceFile_) writer.replaceThrough(replaceFile_, dest->file().identity());
            writer.setComment(dest->comment());
            // The member of a name that is copied in is replaced.
            NameSet replaced;
            for (const auto& item : plan) replaced.insert(item.second);
            kept = keptMembers(*dest, replaced);
            copyMembers(writer, *dest, kept.before);
        }
        // Raw data is copied only when it decodes to its CRC: a damaged member
        // never reaches a set or a backup as if it were whole.
        const bool passed = source->file().identity() == soundIdentity_;
        std::vector<unsigned char> buffer;
        for (const auto& [index, name] : plan) {
            try {
                if (!passed || !soundMembers_.contains(listed.name(index))) checkMember(*source, index, buffer);
                const std::string& member = listed.name(index);
                if (const ExpectedContent* expected = contentCheck_ ? contentCheck_->find(member) : nullptr) {
                    // The member decodes to its records: they must be the matched ones.
                    const auto& info = source->members()[index];
                    if (auto differs = contentDifference(*expected, info.crc, info.uncompressedSize); !differs.empty()) {
                        contentCheck_->refuse(member, path_.string() + " " + member, destArchive.string(), differs);
                        return false;
                    }
                }
                writer.copyRaw(*source, index, name);
            } catch (const std::exception& e) {
                // Stop at the first failure; the destination stays as it was.
                logger_->error("can't copy file {} from {} to {} due to {}", source->members()[index].name,
                               path_.string(), destArchive.string(), e.what());
                return false;
            }
        }
        if (dest) copyMembers(writer, *dest, kept.after);
        writer.commit(destExisted ? permissionsOf(destArchive) : -1);
    } catch (const zip::ReplaceRefused& e) {
        logger_->error("{}", e.what());
        return false;
    } catch (const std::exception& e) {
        logAccess(destArchive, e);
        return false;
    }
    return result && !plan.empty();
}

}  // namespace kavrin
