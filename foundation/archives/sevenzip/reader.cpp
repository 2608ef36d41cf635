/*
 * Opens an archive through the 7-Zip library, reads its item properties and extracts items into
 * sinks that the caller supplies. Reader::open matches the file's first bytes to formats and keeps
 * the first handler that accepts the file; the other calls need that handler. During extract the
 * library drives ExtractCallback: GetStream fetches a sink and wraps it in a SinkStream, the
 * library writes into it, and SetOperationResult finishes it. Stream and callback share a
 * StreamState, so a failed write spoils the item even if the library reports success. Rar items
 * with an unsupported method and no data yet are parked with their sinks open and decoded through
 * libarchive afterwards.
 */
#include "foundation/archives/sevenzip/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "foundation/archives/sevenzip/libarchive_rar.h"
#include "foundation/archives/sevenzip/streams.h"
#include "foundation/common/path_key.h"

namespace kavrin::sevenzip {

namespace {

// Enough of a file's start for every signature offset of the formats read
// here (tar's lies at 257, ISO's near 32 KiB).
constexpr std::size_t kHeadSize = 1 << 16;

// Returning kOk from the progress calls lets the opening go on. Only the two interfaces named in
// answers are acknowledged, with no password interface among them.
class OpenCallback final : public ComObject<IArchiveOpenCallback> {
public:
    HRESULT SetTotal(const std::uint64_t*, const std::uint64_t*) override { return kOk; }
    HRESULT SetCompleted(const std::uint64_t*, const std::uint64_t*) override { return kOk; }

protected:
    bool answers(const Guid& iid) const override {
        return iid == kIidUnknown || iid == IArchiveOpenCallback::iid;
    }
};

// What became of the data of the item being extracted.
struct StreamState {
    // Set by the first failed write and not cleared again for this item.
    bool failed = false;
    std::uint64_t written = 0;
};

class SinkStream final : public ComObject<ISequentialOutStream> {
public:
    SinkStream(std::shared_ptr<ItemSink> sink, std::shared_ptr<StreamState> state)
        : sink_(std::move(sink)), state_(std::move(state)) {}
    HRESULT Write(const void* data, std::uint32_t size, std::uint32_t* processed) override {
        // Set before any early return, so a refused write reports zero bytes taken.
        if (processed) *processed = 0;
        if (state_->failed) return kFail;
        // Cleared so that an old error isn't taken for the reason of this write, for a sink can
        // also refuse data without a system error.
        errno = 0;
        if (!sink_->write(static_cast<const unsigned char*>(data), size)) {
            state_->failed = true;
            // The system's reason (a full disk), where the sink met one, goes
            // back wrapped as our streams wrap it.
            const int error = errno;
            if (error <= 0) return kFail;
            // A full disk (ENOSPC, 28 on Linux) becomes 0x8007001C. hresultText takes the low 16
            // bits out again to get the system's text.
            return static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFFu));
        }
        state_->written += size;
        if (processed) *processed = size;
        return kOk;
    }

protected:
    bool answers(const Guid& iid) const override {
        return iid == kIidUnknown || iid == ISequentialOutStream::iid;
    }

private:
    std::shared_ptr<ItemSink> sink_;
    std::shared_ptr<StreamState> state_;
};

// Handles one item at a time: current_ is set from GetStream until a result arrives or the next
// item begins. Each sink either gets finish once or moves to undecoded_ unfinished.
class ExtractCallback final : public ComObject<IArchiveExtractCallback> {
public:
    // With `keepUndecoded`, an item whose method the library lacks and that
    // got no data yet keeps its sink open for another decoder.
    ExtractCallback(const Reader::SinkFor& sinkFor, std::uint32_t count, bool keepUndecoded)
        : sinkFor_(sinkFor), count_(count), keepUndecoded_(keepUndecoded) {}

    HRESULT SetTotal(std::uint64_t) override { return kOk; }
    HRESULT SetCompleted(const std::uint64_t*) override { return kOk; }
    HRESULT GetStream(std::uint32_t index, ISequentialOutStream** out, std::int32_t askMode) override {
        if (out == nullptr) return kInvalidArg;
        *out = nullptr;
        // An item still open here never got its result, so it ends as failed before the next one
        // takes its place.
        closeCurrent(false);
        // kOk with a null stream tells the library to pass over this item's data. The same answer
        // serves an item for which the caller gives no sink.
        if (askMode != AskMode::Extract || index >= count_) return kOk;
        auto sink = sinkFor_(index);
        if (!sink) return kOk;
        current_ = sink;
        currentIndex_ = index;
        state_ = std::make_shared<StreamState>();
        auto* stream = new SinkStream(std::move(sink), state_);
        // This reference belongs to the library, which releases it when it is done with the
        // stream.
        stream->AddRef();
        *out = stream;
        return kOk;
    }
    HRESULT PrepareOperation(std::int32_t) override { return kOk; }
    HRESULT SetOperationResult(std::int32_t result) override {
        // Parking needs a sink without data, because the other decoder starts the item from its
        // beginning. A parked item does not count as a failure here.
        if (result == OpResult::UnsupportedMethod && keepUndecoded_ && current_ && !state_->failed &&
            state_->written == 0) {
            undecoded_.emplace_back(currentIndex_, std::move(current_));
            current_.reset();
            return kOk;
        }
        // Items without a sink are ignored, so only a failure the caller can see is remembered,
        // and the first one stays.
        if (result != OpResult::Ok && firstFailure_ == OpResult::Ok && current_) firstFailure_ = result;
        if (result != OpResult::Ok && current_) current_->failure = operationResultText(result);
        closeCurrent(result == OpResult::Ok);
        return kOk;
    }
    // An item that got no result (the call failed midway) is not sound.
    void closeCurrent(bool ok) {
        if (!current_) return;
        // The sink is taken out before finish runs, so a repeated call finds nothing and does
        // nothing.
        auto sink = std::move(current_);
        current_.reset();
        // The reasons go from precise to general, each only where none is set: the library's
        // result text, then the failed write, then the missing result.
        if (state_->failed && sink->failure.empty()) sink->failure = "its data could not be written";
        if (!ok && sink->failure.empty()) sink->failure = "the extraction ended before it";
        sink->finish(ok && !state_->failed);
    }
    std::int32_t firstFailure() const { return firstFailure_; }
    std::vector<std::pair<std::uint32_t, std::shared_ptr<ItemSink>>> takeUndecoded() { return std::move(undecoded_); }

protected:
    bool answers(const Guid& iid) const override {
        return iid == kIidUnknown || iid == IProgress::iid || iid == IArchiveExtractCallback::iid;
    }

private:
    // Only a reference: the caller's function has to outlive the callback, which holds within one
    // extract call.
    const Reader::SinkFor& sinkFor_;
    std::uint32_t count_;
    bool keepUndecoded_;
    std::shared_ptr<ItemSink> current_;
    std::uint32_t currentIndex_ = 0;
    std::shared_ptr<StreamState> state_;
    std::int32_t firstFailure_ = OpResult::Ok;
    std::vector<std::pair<std::uint32_t, std::shared_ptr<ItemSink>>> undecoded_;
};

bool isRar(const Format* format) { return format != nullptr && (format->name == "Rar" || format->name == "Rar5"); }

}  // namespace

std::string hresultText(HRESULT hr) {
    // The library's own codes, which share the Win32 wrap below.
    switch (hr) {
        case kOutOfMemory: return std::strerror(ENOMEM);
        case kInvalidArg: return std::strerror(EINVAL);
        case kNegativeSeek: return "a seek before the start of the file";
        case kNotImpl: return "not supported by the 7-Zip library";
        case kAbort: return "stopped";
        default: break;
    }
    // Our streams hand the system's errors to the library wrapped as Win32
    // codes (0x8007xxxx): told as the zip writer tells them.
    if ((static_cast<std::uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u) {
        const int error = static_cast<int>(static_cast<std::uint32_t>(hr) & 0xFFFFu);
        if (const std::string text = std::strerror(error); error > 0 && !text.starts_with("Unknown error"))
            return text;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "error 0x%08x", static_cast<unsigned>(hr));
    return buffer;
}

std::string operationResultText(std::int32_t result) {
    switch (result) {
        case OpResult::Ok: return "ok";
        case OpResult::UnsupportedMethod: return "unsupported method";
        case OpResult::DataError: return "data error";
        case OpResult::CrcError: return "CRC error";
        case OpResult::Unavailable: return "unavailable data";
        case OpResult::UnexpectedEnd: return "unexpected end of data";
        case OpResult::DataAfterEnd: return "data after the end";
        case OpResult::IsNotArc: return "not an archive";
        case OpResult::HeadersError: return "headers error";
        case OpResult::WrongPassword: return "wrong password";
        default: return "error " + std::to_string(result);
    }
}

KAVRIN_LIBRARY_CALL Reader::~Reader() {
    // Closes the handler while its stream still exists; the members are released only after this
    // body.
    if (archive_) archive_->Close();
}

KAVRIN_LIBRARY_CALL bool Reader::open(const std::filesystem::path& path, std::string& error) {
    // The old archive is dropped first, so a failed open leaves the reader without an archive, not
    // with the previous one.
    if (archive_) {
        archive_->Close();
        archive_.reset();
    }
    format_ = nullptr;
    count_ = 0;
    path_ = path;
    int fd = openForReading(path, error);
    if (fd < 0) return false;
    // Taken from the open descriptor, not the path, so it describes the very file that is read
    // below.
    const auto opened = sourceStateOf(fd);
    if (!opened) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    opened_ = *opened;
    std::string head(kHeadSize, '\0');
    // pread leaves the file position alone. A file shorter than the buffer is fine, as the head is
    // cut to what was read.
    ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    if (got < 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    head.resize(static_cast<std::size_t>(got));
    // The stream takes over the descriptor: the returns above close it by hand, those below do
    // not.
    ComPtr<IInStream> stream(new FileInStream(fd));
    auto candidates = library_.formatsForHead(head);
    if (candidates.empty()) {
        error = "not an archive";
        return false;
    }
    // Stands when every candidate merely declines the file. A more telling error from a candidate
    // replaces it, and the last such error is the one reported.
    error = "can't open as archive";
    for (const Format* format : candidates) {
        ComPtr<IInArchive> archive;
        if (library_.createObject(*format, IInArchive::iid, reinterpret_cast<void**>(archive.receive())) != kOk ||
            !archive)
            continue;
        // The previous candidate may have left the stream anywhere, and each one has to read from
        // the start.
        if (stream->Seek(0, 0, nullptr) != kOk) break;
        ComPtr<IArchiveOpenCallback> callback(new OpenCallback());
        // Zero lets a handler accept an archive only at the very start of the file, without
        // searching further in for one.
        const std::uint64_t maxStart = 0;
        HRESULT hr = archive->Open(stream.get(), &maxStart, callback.get());
        if (hr != kOk) {
            archive->Close();
            // kFalse means "not this format" and says nothing worth reporting.
            if (hr != kFalse) error = hresultText(hr);
            continue;
        }
        std::uint32_t count = 0;
        if (archive->GetNumberOfItems(&count) != kOk) {
            archive->Close();
            continue;
        }
        // A file cut short (a rar past its signature) opens with no items
        // and only a flag that tells its end came early: it is no empty
        // archive, it can't be read.
        if (count == 0) {
            Variant flags(library_);
            if (archive->GetArchiveProperty(Kpid::ErrorFlags, flags.out()) == kOk &&
                flags.number().value_or(0) != 0) {
                archive->Close();
                error = "unexpected end of data";
                continue;
            }
        }
        // The members are set only after all checks have passed, so a rejected handler leaves no
        // trace in the reader.
        archive_ = std::move(archive);
        format_ = format;
        count_ = count;
        error.clear();
        decodeOnOneThread();
        return true;
    }
    return false;
}

// Archives are decoded side by side by the program's own pools, and a
// decoder on several threads holds whole blocks of its archive in memory:
// each archive gets one decoding thread. Handlers without the setting
// decode as they do.
KAVRIN_LIBRARY_CALL void Reader::decodeOnOneThread() {
    // Needs archive_ to be set, so open calls it last. The result of SetProperties is ignored,
    // since an archive that refuses the setting is still readable.
    ComPtr<ISetProperties> setter;
    if (archive_->QueryInterface(ISetProperties::iid, reinterpret_cast<void**>(setter.receive())) != kOk || !setter)
        return;
    const wchar_t* names[] = {L"mt"};
    PropVariant values[1];
    values[0].vt = Vt::UI4;
    values[0].ulVal = 1;
    setter->SetProperties(names, values, 1);
}

KAVRIN_LIBRARY_CALL bool Reader::isMultiVolume() const {
    if (!archive_) return false;
    Variant v(library_);
    if (archive_->GetArchiveProperty(Kpid::IsVolume, v.out()) != kOk) return false;
    return v.flag().value_or(false);
}

// The library allocates what it puts in `value`, so the caller clears it with the library's
// functions, as Variant does.
KAVRIN_LIBRARY_CALL HRESULT Reader::property(std::uint32_t index, PROPID id, PropVariant* value) const {
    if (!archive_ || index >= count_) return kInvalidArg;
    return archive_->GetProperty(index, id, value);
}

KAVRIN_LIBRARY_CALL bool Reader::item(std::uint32_t index, Item& out) const {
    if (!archive_ || index >= count_) return false;
    // Every field starts from its default, so reusing one Item for several indices carries nothing
    // over.
    out = Item{};
    out.index = index;
    Variant v(library_);
    if (archive_->GetProperty(index, Kpid::Path, v.out()) == kOk) out.path = v.text().value_or("");
    // Some archives give an item no path; its name then stands in for it.
    if (out.path.empty() && archive_->GetProperty(index, Kpid::Name, v.out()) == kOk)
        out.path = v.text().value_or("");
    if (archive_->GetProperty(index, Kpid::Size, v.out()) == kOk) out.size = v.number().value_or(0);
    if (archive_->GetProperty(index, Kpid::Crc, v.out()) == kOk) {
        if (auto crc = v.number()) {
            out.crc = static_cast<std::uint32_t>(*crc);
            // Tells a recorded CRC of 0 from none at all.
            out.hasCrc = true;
        }
    }
    if (archive_->GetProperty(index, Kpid::IsDir, v.out()) == kOk) out.isDir = v.flag().value_or(false);
    if (archive_->GetProperty(index, Kpid::MTime, v.out()) == kOk && v.value().vt == Vt::FileTime) {
        // The high half is widened before the shift, which would not fit in 32 bits. With high 1
        // and low 5 the time is 4294967301.
        out.mtime = (static_cast<std::uint64_t>(v.value().filetime.high) << 32) | v.value().filetime.low;
        out.hasMtime = true;
    }
    if (archive_->GetProperty(index, Kpid::VolumeIndex, v.out()) == kOk) {
        // Only unsigned values count; any other kind stands for volume 0.
        auto vt = v.value().vt;
        // number() would turn a signed -1 into a huge volume number.
        if (vt == Vt::UI1 || vt == Vt::UI2 || vt == Vt::UI4 || vt == Vt::UI8 || vt == Vt::UInt)
            out.volumeIndex = v.number().value_or(0);
    }
    return true;
}

KAVRIN_LIBRARY_CALL bool Reader::extract(std::vector<std::uint32_t> indices, const SinkFor& sinkFor, std::string& error) {
    if (!archive_) {
        error = "archive not open";
        return false;
    }
    // The library expects the indices in ascending order. Sorting also brings duplicates together
    // for unique and puts the largest last, so one comparison checks the range.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    if (!indices.empty() && indices.back() >= count_) {
        error = "item index out of range";
        return false;
    }
    if (count_ == 0) return true;
    ComPtr<ExtractCallback> callback(new ExtractCallback(sinkFor, count_, isRar(format_)));
    // An empty list means all items, which the library is told by a null pointer and a count of
    // -1.
    HRESULT hr = indices.empty() ? archive_->Extract(nullptr, static_cast<std::uint32_t>(-1), 0, callback.get())
                                 : archive_->Extract(indices.data(), static_cast<std::uint32_t>(indices.size()), 0,
                                                     callback.get());
    // If Extract stopped within an item, its sink is still open and is finished as failed here.
    callback->closeCurrent(false);
    // Runs even when Extract failed, because the parked sinks still have to be finished.
    decodeThroughLibarchive(callback->takeUndecoded());
    if (hr != kOk) {
        // The first failed item usually says more than the code of the whole call, so it goes
        // first.
        error = callback->firstFailure() != OpResult::Ok ? operationResultText(callback->firstFailure())
                                                          : hresultText(hr);
        return false;
    }
    // The pass ran to its end, so the result is true even if single items failed. `error` then
    // holds the first failure, and each sink its own.
    if (callback->firstFailure() != OpResult::Ok) error = operationResultText(callback->firstFailure());
    return true;
}

// Rar items whose method the 7-Zip library lacks go to libarchive, which finds
// each by its name and the number of items of that name before it.
KAVRIN_LIBRARY_CALL void Reader::decodeThroughLibarchive(
    std::vector<std::pair<std::uint32_t, std::shared_ptr<ItemSink>>> undecoded) {
    if (undecoded.empty()) return;
    std::vector<std::uint32_t> occurrence(count_, 0);
    std::map<std::string, std::uint32_t> seen;
    // Counts over the whole listing, not just the undecoded items, because libarchive meets them
    // all. The names a, b, a get 0, 0 and 1, so the second "a" can be told from the first.
    for (std::uint32_t i = 0; i < count_; ++i) {
        Item listed;
        if (item(i, listed)) occurrence[i] = seen[pathKey(listed.path)]++;
    }
    std::vector<RarTarget> targets;
    for (auto& [index, sink] : undecoded) {
        Item listed;
        item(index, listed);
        // Without a recorded CRC the target carries none, so a default 0 is not compared with the
        // data.
        targets.push_back({listed.path, occurrence[index], listed.size,
                           listed.hasCrc ? std::optional<std::uint32_t>(listed.crc) : std::nullopt, std::move(sink)});
    }
    std::string error;
    // The outcome of each item reaches the caller through its sink, which is finished with its own
    // reason.
    decodeRarItems(path_, targets, "unsupported method, and libarchive: ", error);
}

}  // namespace kavrin::sevenzip
