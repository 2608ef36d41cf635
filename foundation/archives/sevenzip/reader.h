#pragma once
// An archive opened through the 7-Zip library: its format (chosen by the
// file's signature, never by its name), its items and their extraction.
// Indices are checked here: the library does not check them itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/archives/sevenzip/com.h"
#include "foundation/archives/sevenzip/library.h"
#include "foundation/common/source_state.h"

namespace kavrin::sevenzip {

struct Item {
    std::uint32_t index = 0;
    std::string path;  // "/"-separated
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool hasCrc = false;
    bool isDir = false;
    std::uint64_t volumeIndex = 0;  // 0 when not reported
    // The time the archive records, in 100-nanosecond steps since 1601.
    std::uint64_t mtime = 0;
    bool hasMtime = false;
};

// Receives the data of one extracted item. finish is called once, with ok
// only when the library reported the item as sound and every write succeeded.
class ItemSink {
public:
    virtual ~ItemSink() = default;
    virtual bool write(const unsigned char* data, std::size_t size) = 0;
    virtual void finish(bool ok) = 0;
    // Why the item was not sound ("CRC error", ...), set before finish(false).
    std::string failure;
    // Set before finish(false) when no decoder at hand could decode the item
    // (rather than its data being damaged).
    bool undecodable = false;
};

class Reader {
public:
    explicit Reader(const Library& library) : library_(library) {}
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Opens the file with the first format whose signature it carries.
    bool open(const std::filesystem::path& path, std::string& error);
    const Format* format() const { return format_; }
    // The state of the file opened, taken from its descriptor: what the
    // items are read from, whatever bears the name later.
    const SourceState& openedState() const { return opened_; }
    std::uint32_t itemCount() const { return count_; }
    bool isMultiVolume() const;
    // False for an index out of range.
    bool item(std::uint32_t index, Item& out) const;
    // Forwards one raw property of an item; kInvalidArg out of range.
    HRESULT property(std::uint32_t index, PROPID id, PropVariant* value) const;

    // Extracts the given items (all when `indices` is empty); `sinkFor`
    // gives the sink of an item or null to pass over it. False when the call
    // itself failed; the result of each item reaches its sink. Rar items
    // whose method the library lacks are decoded through libarchive.
    using SinkFor = std::function<std::shared_ptr<ItemSink>(std::uint32_t index)>;
    bool extract(std::vector<std::uint32_t> indices, const SinkFor& sinkFor, std::string& error);

    IInArchive* handler() const { return archive_.get(); }
    const Library& library() const { return library_; }

private:
    void decodeOnOneThread();
    void decodeThroughLibarchive(std::vector<std::pair<std::uint32_t, std::shared_ptr<ItemSink>>> undecoded);

    const Library& library_;
    std::filesystem::path path_;
    ComPtr<IInArchive> archive_;
    const Format* format_ = nullptr;
    std::uint32_t count_ = 0;
    SourceState opened_;
};

// Text of a per-item extraction result ("unsupported method", ...).
std::string operationResultText(std::int32_t result);

// Text of a failed call's result: the system's text of an error our streams
// met ("No space left on device"), else "error 0x80004005".
std::string hresultText(HRESULT hr);

}  // namespace kavrin::sevenzip
