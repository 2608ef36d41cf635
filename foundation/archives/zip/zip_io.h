#pragma once
// Low-level pieces of the zip layer: its error type, little-endian field
// access, and a read-only file that is read by offset (no shared position,
// so one open file can feed several readers in turn).
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "foundation/archives/replace_file.h"
#include "foundation/common/source_state.h"

namespace kavrin::zip {

// Every failure of the zip layer: a file that cannot be opened, read or
// written, a damaged or unsupported archive, a member whose data does not
// match its header.
class ZipError : public std::runtime_error {
public:
    enum class Kind { Open, Format, Io };
    ZipError(Kind kind, const std::string& what, int error = 0)
        : std::runtime_error(what), kind_(kind), errno_(error) {}
    Kind kind() const { return kind_; }
    // The system error behind an Open or Io failure, 0 otherwise.
    int systemError() const { return errno_; }

private:
    Kind kind_;
    int errno_;
};

[[noreturn]] void throwFormat(const std::string& what);
// An Io error for the current errno: "<what>: <system message>".
[[noreturn]] void throwIo(const std::string& what);

namespace le {
inline std::uint16_t u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}
inline void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(unsigned char* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v));
    put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(unsigned char* p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v));
    put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
}  // namespace le

// Record signatures and fixed sizes of the zip format.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kLocator64Size = 20;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;

// General purpose flag bits.
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
// The flags that change how a member's data is laid out or read: encryption,
// sizes in a data descriptor, strong encryption, masked local header values.
constexpr std::uint16_t kFlagsOfLayout = 0x0001 | 0x0008 | 0x0040 | 0x2000;

// Compression methods the layer knows.
constexpr std::uint16_t kMethodStore = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodBzip2 = 12;
constexpr std::uint16_t kMethodZstd = 93;

// A read-only descriptor of a regular file with its status; throws
// ZipError(Open) with the reason otherwise.
int openInput(const std::filesystem::path& path, struct stat& status);

class ReadFile {
public:
    // Throws ZipError(Open) when the file cannot be opened or is not a regular file.
    explicit ReadFile(const std::filesystem::path& path);
    ~ReadFile();
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const { return identity_.size; }
    const SourceState& identity() const { return identity_; }
    // Reads exactly length bytes at offset; a short file is a Format error.
    void readAt(void* buffer, std::size_t length, std::uint64_t offset) const;

private:
    int fd_ = -1;
    SourceState identity_;
};

// A new file written under a temporary name beside its target that takes
// the target's name at commit(); destroyed without commit() it is removed, so
// the target never holds a partial file. It replaces a file only through the
// door handed in by replaceThrough(); without one it takes only a free name
// (ReplaceRefused where the name is borne).
class OutputFile {
public:
    // Throws ZipError(Open) when the temporary file cannot be created.
    explicit OutputFile(const std::filesystem::path& target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // The file goes with its temporary name; the one moved from holds nothing.
    OutputFile(OutputFile&& other) noexcept;

    int fd() const { return fd_; }
    const std::filesystem::path& tempPath() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }
    // Writes exactly length bytes at offset.
    void writeAt(const void* data, std::size_t length, std::uint64_t offset);
    // Optionally sets the permissions and flushes to disk, then renames.
    void commit(bool sync, int mode = -1);
    // commit() in two steps, for another thread to do the second: sets the
    // permissions, then flushes to disk and renames.
    void setMode(int mode);
    void syncAndRename();
    // The target, the file read in `read`, is replaced through `replace`
    // rather than renamed over: another program's file at its name stays.
    void replaceThrough(ReplaceFile replace, const SourceState& read);

private:
    // Closes the file and gives it the target's name.
    void rename();

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    bool committed_ = false;
    // Nothing bore the target's name when the archive was begun.
    bool fresh_ = false;
    ReplaceFile replace_;
    SourceState read_;
};

// The target of an archive was not the file read any more: the new archive
// was not put in place. Its text is the whole error line.
class ReplaceRefused : public std::runtime_error {
public:
    ReplaceRefused(const std::filesystem::path& target, std::string reason)
        : std::runtime_error("can't replace " + target.string() + " due to " + reason), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

}  // namespace kavrin::zip
