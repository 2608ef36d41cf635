#pragma once
// Writing zip archives. A writer builds the complete archive under a
// temporary name in the target's folder; commit() makes it durable and
// renames it over the target, so the target is either the old file or the
// complete new one. A writer destroyed without commit() removes its file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/archives/content_check.h"
#include "foundation/archives/zip/member_arena.h"
#include "foundation/archives/zip/member_bytes.h"
#include "foundation/archives/zip/zip_reader.h"

namespace kavrin::zip {

// How a new member is compressed: method 0 (store), 8 (deflate, level 1-9)
// or 93 (Zstandard, level 1-22). Members that would not shrink are stored.
struct Compression {
    std::uint16_t method = kMethodDeflate;
    int level = 9;
    bool operator==(const Compression&) const = default;
};

// The compressed bytes of members kept in a file rather than in memory: an
// unnamed file of a temporary folder, whose space goes back with the last
// reference, or with the process however it ends. A large member has a file
// of its own; smaller ones follow each other in a file that the thread
// compressing them appends to, each a stretch of it.
class SpillFile {
public:
    // Throws ZipError(Open) when no file can be made in `folder`.
    explicit SpillFile(const std::filesystem::path& folder);
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // Only the thread that fills the file appends to it or cuts it.
    void append(const unsigned char* data, std::size_t length);
    void truncate(std::uint64_t size);
    // Exactly `length` bytes from `offset`; a short file is an Io error.
    void readAt(unsigned char* out, std::size_t length, std::uint64_t offset) const;

private:
    std::filesystem::path folder_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// A file's member compressed ahead of its turn, exactly as the writer would
// compress it while writing: into memory, or for a large one into a file.
struct PreparedMember {
    SourceState source;     // the file as it was read
    std::uint64_t size = 0;
    std::time_t modified = 0;
    bool streamed = false;   // too large to hold: compressed while it is written
    std::uint16_t method = kMethodStore;
    std::uint32_t crc = 0;
    HeldBytes data;
    std::shared_ptr<SpillFile> spilled;  // holds the bytes instead of `data`,
    std::uint64_t spillOffset = 0;       // from here
    std::uint64_t spillSize = 0;
    std::exception_ptr error;
    std::uint64_t compressedSize() const { return spilled ? spillSize : data.size(); }
};

class MemberCompressor;
class CommitQueue;

// Members deflated into more than this are deflated in pieces of
// kDeflatePiece bytes, each primed with the 32 KiB before it and ended on a
// byte boundary, the last one ending the stream: threads can share such a
// member, and its bytes are the same however many did. Smaller members are
// one stream.
inline constexpr std::uint64_t kPiecedAbove = 64ull << 20;
inline constexpr std::size_t kDeflatePiece = 1024 * 1024;

// The memory that compressing a member of `size` bytes takes while it is
// under way: the codec's state, sized to the member, and its buffers (for a
// member in pieces, the pieces done ahead of their turn as well). A
// compressor keeps at most a few MiB of it from one member to the next.
std::uint64_t encoderMemory(Compression compression, std::uint64_t size);
// What a thread that helps with a member in pieces takes for one piece.
std::uint64_t pieceMemory();

// A member under compression in pieces, offered to threads that help.
class PieceWork {
public:
    // Takes a free piece for the calling thread; false when none is free.
    // Called under the lock of the list the work is offered on.
    virtual bool claim(std::size_t& index) = 0;
    // Compresses a piece taken with claim(); its failure goes to the member.
    virtual void compressPiece(std::size_t index) noexcept = 0;
    virtual ~PieceWork() = default;
};

// Threads that take pieces of members compressed by others.
class PieceHelpers {
public:
    // Lists the work; its pieces are claimed under the list's lock.
    virtual void offer(PieceWork& work) = 0;
    // Once this returns, no thread claims a piece of the work any more.
    virtual void withdraw(PieceWork& work) = 0;
    // The work has free pieces again.
    virtual void morePieces() = 0;
    virtual ~PieceHelpers() = default;
};

class ZipWriter {
public:
    // Throws ZipError(Open) when the temporary file cannot be created.
    explicit ZipWriter(const std::filesystem::path& target);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Raw bytes of the archive comment (at most 65535).
    void setComment(std::string comment);

    // Adds the file's current content under `name`, with its modification time.
    void addFile(const std::string& name, const std::filesystem::path& source, Compression compression);
    struct FileToAdd {
        std::string name;
        std::filesystem::path source;
        // What the file must hold: a member of another CRC or size, or a file
        // not in the state it was hashed in, throws ContentMismatch.
        const ExpectedContent* expected = nullptr;
    };
    // Adds the files in order, each exactly as addFile would. With more than
    // one thread, the members are compressed side by side on that many
    // threads (at most that many held in memory at once, large ones streamed
    // when their turn comes); the archive's bytes are the same. When a file
    // fails, `failed` gets its index and its exception is passed on.
    void addFiles(const std::vector<FileToAdd>& files, Compression compression, int threads,
                  std::size_t* failed = nullptr);
    // The same with the members compressed by `ahead`: those it holds
    // already are taken from it, the others are handed to it first.
    void addFiles(const std::vector<FileToAdd>& files, Compression compression, MemberCompressor& ahead,
                  std::size_t* failed = nullptr);
    // Compresses the file into memory as addFile would write it; a file
    // larger than `largestHeld` goes into an unnamed file of `spillFolder`,
    // or without one is only marked as streamed; a smaller one goes to the
    // end of `spillInto` instead of memory when that is given. `stop`, once
    // set, ends the work on a member that goes to a file. `helpers` take
    // pieces of a member in pieces. A small member held in memory goes into
    // the slab of `slabs` when that is given. Failures are kept in the member.
    static void prepareMember(const std::filesystem::path& source, Compression compression,
                              std::uint64_t largestHeld, PreparedMember& prepared,
                              const std::filesystem::path& spillFolder = {},
                              const std::atomic<bool>* stop = nullptr, PieceHelpers* helpers = nullptr,
                              const std::shared_ptr<SpillFile>& spillInto = nullptr,
                              MemberArena::Cursor* slabs = nullptr);
    // Frees what prepareMember keeps on this thread from member to member.
    static void freeThreadEncoders();
    // Frees only its Zstandard context: the buffers and the deflate state,
    // a MiB or two, stay for the next member (taken afresh, they cost page
    // faults on every start).
    static void trimThreadEncoders();
    // Adds bytes from memory.
    void addBuffer(const std::string& name, const void* data, std::size_t length, Compression compression,
                   std::time_t modified);
    // Copies member `index` of `source` under `name` without decompressing:
    // CRC, sizes, method, time and attributes are carried over.
    void copyRaw(const ZipReader& source, std::size_t index, const std::string& name);
    // The same from an open file and a member description.
    void copyRaw(const ReadFile& file, const MemberInfo& info, const std::string& name);
    // Copies member `index` of `source` as it is stored, its name's bytes and
    // their encoding flag included: two members whose names read alike (a
    // Latin-1 name and the same name in UTF-8) stay two names.
    void copyAsStored(const ZipReader& source, std::size_t index);

    std::size_t count() const { return central_.size(); }

    // Where the bytes of a new member come from.
    class Source;

    // Writes the central directory: the file under the temporary name is
    // complete. Nothing can be added after it.
    void finish();
    const std::filesystem::path& tempPath() const { return out_.tempPath(); }
    // Finishes the file, flushes it to disk and renames it over the target.
    // `mode` (when not negative) sets the permissions; `sync` false skips the
    // flush to disk (scratch archives only).
    void commit(int mode = -1, bool sync = true);
    // The same, with the flush and the rename left to the queue.
    void commit(CommitQueue& queue, int mode = -1);
    // The commit replaces the target, read in `read`, through `replace`.
    void replaceThrough(ReplaceFile replace, const SourceState& read) { out_.replaceThrough(std::move(replace), read); }

private:
    // A member as the central directory will list it.
    using Entry = MemberInfo;
    Entry newEntry(const std::string& name, std::uint64_t size, std::time_t modified, std::uint16_t method,
                   int level) const;
    void writePrepared(const std::string& name, const PreparedMember& prepared, int level);
    // The stretch of a spill file that holds a member, through the buffer
    // (a small one) or file to file.
    void appendSpilled(const SpillFile& spilled, std::uint64_t offset, std::uint64_t size);
    void copySpilled(const SpillFile& spilled, std::uint64_t offset, std::uint64_t size);
    void addFrom(const std::string& name, Source& source, Compression compression, std::time_t modified,
                 PieceHelpers* helpers = nullptr);
    void addChecked(const FileToAdd& file, Compression compression, PieceHelpers* helpers = nullptr);
    // copyRaw with the name's bytes as given and `nameFlag` (kFlagUtf8 or 0).
    void copyMember(const ReadFile& file, const MemberInfo& info, const std::string& name, std::uint16_t nameFlag);
    void writeLocalHeader(const Entry& e, bool zip64);
    void patchLocalHeader(const Entry& e, bool zip64);
    void append(const void* data, std::size_t length);
    void flush();
    void makeRoom(std::size_t length);  // room in buf_ for `length` more bytes
    void pwriteAll(const void* data, std::size_t length, std::uint64_t offset);
    void checkName(const std::string& name) const;

    OutputFile out_;
    std::uint64_t pos_ = 0;           // logical end of the archive so far
    std::vector<unsigned char> buf_;  // bytes from bufStart_ not yet written
    std::uint64_t bufStart_ = 0;
    std::vector<Entry> central_;
    std::string comment_;
    bool finished_ = false;
    struct Encoders;
    class Pieces;
    std::unique_ptr<Encoders> encoders_;
    static std::unique_ptr<Encoders>& threadEncoders();
};

// The modification time of a file as a DOS date and time (local time).
void unixToDos(std::time_t t, std::uint16_t& dosDate, std::uint16_t& dosTime);

}  // namespace kavrin::zip
