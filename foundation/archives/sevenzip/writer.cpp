#include "foundation/archives/sevenzip/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/archives/sevenzip/streams.h"
#include "foundation/common/rename_no_replace.h"
#include "foundation/run/leftovers.h"

namespace kavrin::sevenzip {

namespace {

struct Source {
    std::uint64_t size = 0;
    FileTime mtime{};
};

constexpr std::uint64_t kMiB = 1024 * 1024;
// The library's own dictionary of each level, as a power of two.
constexpr unsigned kLevelDictionaryLog[10] = {0, 18, 20, 22, 24, 25, 26, 27, 28, 28};
// The match finder takes about eleven bytes per dictionary byte: beyond
// 64 MiB the memory grows into gigabytes for a gain that roms rarely show.
constexpr unsigned kMaxDictionaryLog = 26;
constexpr unsigned kMinDictionaryLog = 16;
// The first level whose match finder is a binary tree (and whose coder
// parses for the best price, not greedily).
constexpr int kFirstBinaryTreeLevel = 5;
// Memory that the blocks coded side by side may take together.
constexpr std::uint64_t kParallelMemory = 512 * kMiB;

FileTime toFileTime(const struct timespec& ts) {
    // 100-nanosecond steps since 1601-01-01.
    std::uint64_t t = (static_cast<std::uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                      static_cast<std::uint64_t>(ts.tv_nsec) / 100;
    return FileTime{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t >> 32)};
}

class UpdateCallback final : public ComObject<IArchiveUpdateCallback> {
public:
    UpdateCallback(const Library& library, Reader* existing, const std::vector<UpdateItem>& items,
                   const std::vector<Source>& sources)
        : tallies(items.size()), library_(library), existing_(existing), items_(items), sources_(sources) {}

    HRESULT SetTotal(std::uint64_t) override { return kOk; }
    HRESULT SetCompleted(const std::uint64_t*) override { return kOk; }

    HRESULT GetUpdateItemInfo(std::uint32_t index, std::int32_t* newData, std::int32_t* newProps,
                              std::uint32_t* indexInArchive) override {
        if (index >= items_.size()) return kInvalidArg;
        const auto& item = items_[index];
        std::int32_t data = item.kind == UpdateItem::Kind::Add ? 1 : 0;
        std::int32_t props = item.kind == UpdateItem::Kind::Keep ? 0 : 1;
        if (newData) *newData = data;
        if (newProps) *newProps = props;
        if (indexInArchive)
            *indexInArchive = item.kind == UpdateItem::Kind::Add ? static_cast<std::uint32_t>(-1) : item.index;
        return kOk;
    }

    HRESULT GetProperty(std::uint32_t index, PROPID id, PropVariant* value) override {
        if (index >= items_.size() || value == nullptr) return kInvalidArg;
        const auto& item = items_[index];
        value->vt = Vt::Empty;
        if (id == Kpid::IsAnti) {
            value->vt = Vt::Bool;
            value->boolVal = 0;
            return kOk;
        }
        if (id == Kpid::Path && item.kind != UpdateItem::Kind::Keep) {
            value->vt = Vt::Bstr;
            value->bstrVal = library_.allocString(item.name);
            return value->bstrVal ? kOk : kFail;
        }
        if (item.kind == UpdateItem::Kind::Add) {
            const auto& source = sources_[index];
            switch (id) {
                case Kpid::IsDir:
                    value->vt = Vt::Bool;
                    value->boolVal = 0;
                    break;
                case Kpid::Size:
                    value->vt = Vt::UI8;
                    value->uhVal = source.size;
                    break;
                case Kpid::MTime:
                    value->vt = Vt::FileTime;
                    value->filetime = source.mtime;
                    break;
                default: break;
            }
            return kOk;
        }
        // A renamed item keeps everything but its name.
        if (existing_ == nullptr) return kOk;
        return existing_->property(item.index, id, value);
    }

    HRESULT GetStream(std::uint32_t index, ISequentialInStream** in) override {
        if (in == nullptr) return kInvalidArg;
        *in = nullptr;
        if (index >= items_.size() || items_[index].kind != UpdateItem::Kind::Add) return kInvalidArg;
        std::string reason;
        int fd = openForReading(items_[index].source, reason);
        if (fd < 0) {
            failure = "can't open " + items_[index].source.string() + ": " + reason;
            return kFail;
        }
        if (items_[index].expected) tallies[index] = std::make_shared<ReadTally>();
        auto* stream = new FileInStream(fd, tallies[index]);
        stream->AddRef();
        *in = stream;
        return kOk;
    }

    HRESULT SetOperationResult(std::int32_t) override { return kOk; }

    std::string failure;
    // What was read of each added file that has an expected content.
    std::vector<std::shared_ptr<ReadTally>> tallies;

protected:
    bool answers(const Guid& iid) const override {
        return iid == kIidUnknown || iid == IProgress::iid || iid == IArchiveUpdateCallback::iid;
    }

private:
    const Library& library_;
    Reader* existing_;
    const std::vector<UpdateItem>& items_;
    const std::vector<Source>& sources_;
};

// Sets the encoder's properties by name; a number stands for itself, except
// the dictionary and block sizes, which the library reads as powers of two.
KAVRIN_LIBRARY_CALL bool setEncoder(ISetProperties& setter, int level, const EncoderSettings& settings) {
    const wchar_t* names[5] = {L"x", L"mt", L"f", L"d", L"c"};
    PropVariant values[5];
    const std::uint32_t numbers[5] = {static_cast<std::uint32_t>(level), static_cast<std::uint32_t>(settings.threads), 0,
                                      settings.dictionaryLog, 0};
    for (int i = 0; i < 5; ++i) {
        values[i].vt = Vt::UI4;
        values[i].ulVal = numbers[i];
    }
    // No filter chosen by the library: it picks the executable filter from
    // an item's attributes, which it leaves unset where the caller gives
    // none, so that the bytes of an archive would depend on what memory
    // held before.
    values[2].vt = Vt::Bool;
    values[2].boolVal = 0;
    unsigned blockLog = 0;
    while ((std::uint64_t{1} << blockLog) < settings.blockSize) ++blockLog;
    values[4].ulVal = blockLog;
    // A stored archive has no encoder to set up.
    const std::uint32_t count = settings.dictionaryLog == 0 ? 3 : 5;
    return setter.SetProperties(names, values, count) == kOk;
}

}  // namespace

EncoderSettings encoderSettings(int level, std::uint64_t dataSize, int threads) {
    EncoderSettings settings;
    level = std::clamp(level, 0, 9);
    threads = std::max(threads, 1);
    if (level == 0) return settings;
    unsigned log = kMinDictionaryLog;
    while (log < kMaxDictionaryLog && (std::uint64_t{1} << log) < dataSize) ++log;
    settings.dictionaryLog = std::min(log, kLevelDictionaryLog[level]);
    const std::uint64_t dictionary = std::uint64_t{1} << settings.dictionaryLog;
    // Blocks of a fixed size, coded independently, make the same bytes
    // whether they are coded one after the other or side by side.
    settings.blockSize = std::clamp(dictionary * 4, kMiB, 256 * kMiB);
    // From this level up the library finds matches with binary trees, on two
    // threads of its own as soon as it may use more than one; those give
    // other bytes than one thread wherever a read ends early, as it does at
    // the end of every member of a solid stream. So these levels code on one
    // thread: more threads are put to use by writing several archives at once.
    if (level >= kFirstBinaryTreeLevel || threads == 1) return settings;
    // Below it, hash chains on one thread per block coder: blocks of a fixed
    // size give the same bytes coded one after the other or side by side.
    // Each coder holds its match finder and its block's input and output.
    const std::uint64_t perCoder = dictionary * 12 + settings.blockSize * 2;
    const std::uint64_t blocks = std::max<std::uint64_t>(1, (dataSize + settings.blockSize - 1) / settings.blockSize);
    settings.threads = static_cast<int>(
        std::max<std::uint64_t>(1, std::min({static_cast<std::uint64_t>(threads), kParallelMemory / perCoder, blocks})));
    return settings;
}

KAVRIN_LIBRARY_CALL bool writeSevenZip(const Library& library, const std::filesystem::path& target, Reader* existing,
                   const std::vector<UpdateItem>& items, int level, std::string& error, int threads,
                   std::filesystem::path* refused, const ReplaceFile& replace, const SourceState& read) {
    const Format* sevenZip = library.findFormat("7z");
    if (sevenZip == nullptr) {
        error = "the library has no 7z format";
        return false;
    }
    if (existing != nullptr && existing->format() != sevenZip) {
        error = "not a 7z archive";
        return false;
    }
    std::vector<Source> sources(items.size());
    std::uint64_t dataSize = 0;  // all that may be coded: kept items too, when their block is coded anew
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        Item old;
        if (item.kind != UpdateItem::Kind::Add && existing != nullptr && existing->item(item.index, old))
            dataSize += old.size;
        if (item.kind == UpdateItem::Kind::Add) {
            struct stat st {};
            if (::stat(item.source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                error = "can't read " + item.source.string();
                return false;
            }
            if (item.expected) {
                // The change time alone is no refusal: the CRC of what is
                // read decides below.
                if (auto changed = stateDifference(*item.expected, stateFollowingLinks(item.source), false);
                    !changed.empty()) {
                    error = changed;
                    if (refused) *refused = item.source;
                    return false;
                }
            }
            sources[i].size = static_cast<std::uint64_t>(st.st_size);
            sources[i].mtime = toFileTime(st.st_mtim);
            dataSize += sources[i].size;
        } else if (existing == nullptr || item.index >= existing->itemCount()) {
            error = "item index out of range";
            return false;
        }
    }

    ComPtr<IOutArchive> out;
    HRESULT hr = existing != nullptr
                     ? existing->handler()->QueryInterface(IOutArchive::iid, reinterpret_cast<void**>(out.receive()))
                     : library.createObject(*sevenZip, IOutArchive::iid, reinterpret_cast<void**>(out.receive()));
    if (hr != kOk || !out) {
        error = "the 7z handler can't write";
        return false;
    }
    ComPtr<ISetProperties> setter;
    if (out->QueryInterface(ISetProperties::iid, reinterpret_cast<void**>(setter.receive())) == kOk && setter) {
        if (!setEncoder(*setter.get(), level, encoderSettings(level, dataSize, threads))) {
            error = "can't set the compression level";
            return false;
        }
    }

    std::filesystem::path temp;
    int fd = createTemporaryBeside(target, temp);
    if (fd < 0) {
        error = std::string("can't create a temporary file: ") + std::strerror(errno);
        return false;
    }
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    // Nothing bore the name when the archive was begun: a file another
    // program puts there meanwhile is never renamed over.
    const bool fresh = ::lstat(target.c_str(), &old) != 0 && errno == ENOENT;

    ComPtr<FileOutStream> stream(new FileOutStream(fd));
    ComPtr<UpdateCallback> callback(new UpdateCallback(library, existing, items, sources));
    hr = out->UpdateItems(stream.get(), static_cast<std::uint32_t>(items.size()), callback.get());
    bool closed = stream->close();
    if (hr != kOk || !closed) {
        error = !callback->failure.empty() ? callback->failure : hr != kOk ? hresultText(hr) : "write failed";
        discardTemporary(temp);
        return false;
    }
    // What went in is what was matched, from files still as they were then.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (item.kind != UpdateItem::Kind::Add || !item.expected) continue;
        const auto& tally = callback->tallies[i];
        std::string differs;
        if (tally && !tally->inOrder)
            differs = "it was not read in one pass";
        else
            differs = contentDifference(*item.expected, tally ? tally->crc : 0, tally ? tally->bytes : 0);
        if (differs.empty()) differs = stateDifference(*item.expected, stateFollowingLinks(item.source), false);
        if (!differs.empty()) {
            error = differs;
            if (refused) *refused = item.source;
            discardTemporary(temp);
            return false;
        }
    }
    // Without a door, or with nothing read to replace, the archive takes
    // only a free name.
    std::string reason;
    std::error_code taken;
    const bool placed = existing && replace
                            ? renameTemporary(temp, [&] { return replace(temp, target, read, reason); })
                            : renameTemporaryInto(temp, target, taken, &reason);
    if (taken == std::errc::file_exists) reason = fresh ? NameTakenWhileWritten : NoDoorHanded;
    if (!placed) {
        error = !reason.empty() ? reason : std::string("can't replace the archive: ") + std::strerror(errno);
        discardTemporary(temp);
        return false;
    }
    return true;
}

}  // namespace kavrin::sevenzip
