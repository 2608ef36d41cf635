#include "foundation/archives/zip/zip_writer.h"

#include "foundation/archives/zip/commit_queue.h"

#include <zlib.h>
// For the memory estimates of a compression context.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/archives/zip/member_compressor.h"
#include "foundation/common/hash.h"
#include "foundation/common/strings.h"

namespace kavrin::zip {

namespace {

constexpr std::size_t kBufferSize = 1024 * 1024;
constexpr std::size_t kFirstBuffer = 64 * 1024;
constexpr std::size_t kSourceChunk = 1024 * 1024;
// Members up to this size are copied through the write buffer; larger ones
// go file to file in the kernel.
constexpr std::uint64_t kBufferedCopy = 256 * 1024;
constexpr std::uint16_t kMadeBy = (3 << 8) | 63;  // Unix, format 6.3

// The UTF-8 flag only on a name whose bytes are UTF-8: another tool refuses
// an archive whose flagged name is not. A name without it is the system's
// bytes, as the host byte (Unix) says.
std::uint16_t utf8FlagOf(const std::string& name) { return isValidUtf8(name) ? kFlagUtf8 : 0; }
// Members compressed side by side are held in memory up to this size;
// larger ones are compressed while they are written.
constexpr std::uint64_t kHeldMemberMax = 8 * 1024 * 1024;
// What a compressor writes into before handing the bytes on.
constexpr std::size_t kOutputChunk = 256 * 1024;
// A deflate stream at any level (window, hash chains and pending buffer of
// windowBits 15, memLevel 8), with room to spare.
constexpr std::uint64_t kDeflateState = 320 * 1024;
// What a piece of a member in pieces is primed with: deflate's window.
constexpr std::size_t kDeflateWindow = 32 * 1024;
// Room for a deflated piece that does not shrink, with its block headers
// and the flush at its end.
constexpr std::size_t kPieceOutput = kDeflatePiece + kDeflatePiece / 256 + 64;
// Pieces done ahead of the one the member needs next, at most.
constexpr std::size_t kPiecesAhead = 16;
// A Zstandard context larger than this is freed once its member is done:
// the highest levels take hundreds of MiB on a member of a few MiB, and a
// thread that keeps one would hold it outside any bound.
constexpr std::size_t kKeptZstdContext = 4 * 1024 * 1024;

std::uint16_t deflateFlags(int level) {
    if (level >= 8) return 0x0002;
    if (level == 2) return 0x0004;
    if (level <= 1) return 0x0006;
    return 0;
}

std::uint16_t neededVersion(std::uint16_t method, bool zip64) {
    std::uint16_t v = 20;
    if (zip64) v = 45;
    if (method == kMethodBzip2) v = std::max<std::uint16_t>(v, 46);
    if (method == kMethodZstd) v = 63;
    return v;
}

}  // namespace

void unixToDos(std::time_t t, std::uint16_t& dosDate, std::uint16_t& dosTime) {
    std::tm tm{};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
        dosDate = (1 << 5) | 1;  // 1980-01-01
        dosTime = 0;
        return;
    }
    if (tm.tm_year > 207) {
        dosDate = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        dosTime = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    dosDate = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    dosTime = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// ---- sources of new members ----

class ZipWriter::Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly length bytes at offset.
    virtual void read(unsigned char* out, std::size_t length, std::uint64_t offset) = 0;
};

namespace {

class BufferSource final : public ZipWriter::Source {
public:
    BufferSource(const void* data, std::size_t length) : data_(static_cast<const unsigned char*>(data)), length_(length) {}
    std::uint64_t size() const override { return length_; }
    void read(unsigned char* out, std::size_t length, std::uint64_t offset) override {
        std::memcpy(out, data_ + offset, length);
    }

private:
    const unsigned char* data_;
    std::size_t length_;
};

class FileSource final : public ZipWriter::Source {
public:
    explicit FileSource(const std::filesystem::path& path) : path_(path) {
        struct stat st {};
        fd_ = openInput(path, st);
        size_ = static_cast<std::uint64_t>(st.st_size);
        mtime_ = st.st_mtim.tv_sec;
        identity_ = sourceStateOf(st);
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~FileSource() override { ::close(fd_); }
    std::uint64_t size() const override { return size_; }
    std::time_t modified() const { return mtime_; }
    const SourceState& identity() const { return identity_; }
    int fd() const { return fd_; }
    void read(unsigned char* out, std::size_t length, std::uint64_t offset) override {
        while (length > 0) {
            ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                throwIo("can't read " + path_.string());
            }
            if (n == 0) throw ZipError(ZipError::Kind::Io, path_.string() + " became shorter while it was read");
            out += n;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::size_t>(n);
        }
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::time_t mtime_ = 0;
    SourceState identity_;
};

}  // namespace

// ---- compressors, kept across members ----

namespace {
using Emit = std::function<void(const unsigned char*, std::size_t)>;
}

struct ZipWriter::Encoders {
    // A thread's own, kept from member to member: its large buffers are
    // huge pages, touched once rather than 4 KiB at a time.
    explicit Encoders(bool kept = false)
        : in(kept), out(kept), held(kept) {}
    z_stream z{};
    int zLevel = -1;
    ZSTD_CCtx* zstd = nullptr;
    MemberBytes in;  // left unfilled: only what a member reads into it is touched
    std::vector<unsigned char> pieceIn;  // a piece with the window before it
    MemberBytes out;
    MemberBytes held;  // a small member, before it goes into a slab
    ~Encoders() {
        if (zLevel >= 0) deflateEnd(&z);
        ZSTD_freeCCtx(zstd);
    }

    // Sources are read in pieces of one size whatever the thread, so that a
    // member's bytes never depend on where it was compressed.
    std::size_t chunkFor(std::uint64_t size) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kSourceChunk, std::max<std::uint64_t>(size, 1)));
        // A thread's own takes its whole size at once (huge pages, or room
        // left untouched until read into). A writer's own grows at least
        // twofold, so that it grows only a few times (every growth is fresh
        // memory, faulted in again), and stays small for small members.
        if (in.size() < chunk)
            in.resize(in.hugePages() ? kSourceChunk
                                                   : std::max(chunk, std::min(kSourceChunk, 2 * in.size())));
        return chunk;
    }

    // Hands the data over as it is; returns its CRC.
    std::uint32_t store(Source& source, const Emit& emit) {
        const std::uint64_t size = source.size();
        const std::size_t chunk = chunkFor(size);
        std::uint32_t crc = 0;
        for (std::uint64_t off = 0; off < size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - off));
            source.read(in.data(), n, off);
            crc = crc32Update(crc, in.data(), n);
            emit(in.data(), n);
            off += n;
        }
        return crc;
    }

    // A raw deflate stream of `level`, fresh.
    void useDeflate(int level) {
        level = std::clamp(level, 1, 9);
        if (zLevel != level) {
            if (zLevel >= 0) deflateEnd(&z);
            z = z_stream{};
            zLevel = -1;
            if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                throw std::bad_alloc();
            zLevel = level;
        } else {
            deflateReset(&z);
        }
    }

    // Deflates piece `index` of the source into `result`, primed with the
    // window before it; the last piece ends the stream, the others end on a
    // byte boundary so that the next one follows on. Returns its CRC.
    std::uint32_t deflatePiece(Source& source, int level, std::size_t index, std::vector<unsigned char>& result) {
        const std::uint64_t size = source.size();
        const std::uint64_t start = static_cast<std::uint64_t>(index) * kDeflatePiece;
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kDeflatePiece, size - start));
        const auto primed = static_cast<std::size_t>(std::min<std::uint64_t>(kDeflateWindow, start));
        if (pieceIn.size() < primed + length) pieceIn.resize(kDeflateWindow + kDeflatePiece);
        source.read(pieceIn.data(), primed + length, start - primed);
        useDeflate(level);
        if (primed > 0 && deflateSetDictionary(&z, pieceIn.data(), static_cast<uInt>(primed)) != Z_OK)
            throwFormat("deflate failed");
        const bool last = start + length == size;
        z.next_in = pieceIn.data() + primed;
        z.avail_in = static_cast<uInt>(length);
        result.resize(kPieceOutput);
        std::size_t made = 0;
        for (;;) {
            z.next_out = result.data() + made;
            z.avail_out = static_cast<uInt>(result.size() - made);
            const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
            if (rc == Z_STREAM_ERROR) throwFormat("deflate failed");
            made = result.size() - z.avail_out;
            if (last ? rc == Z_STREAM_END : z.avail_out != 0) break;
            result.resize(result.size() + kPieceOutput / 4);
        }
        result.resize(made);
        return crc32Update(0, pieceIn.data() + primed, length);
    }

    bool compressPieced(Source& source, int level, PieceHelpers* helpers, const Emit& emit, std::uint32_t& crc,
                        std::uint64_t& produced);

    // Frees the Zstandard context, whatever its size.
    void dropZstd() {
        ZSTD_freeCCtx(zstd);
        zstd = nullptr;
    }

    // Frees a large Zstandard context; a small one serves the next member.
    void trimZstd() {
        if (zstd && ZSTD_sizeof_CCtx(zstd) > kKeptZstdContext) {
            ZSTD_freeCCtx(zstd);
            zstd = nullptr;
        }
    }

    // Compresses the data with `method` (deflate or Zstandard). False as
    // soon as the output is as large as the input: what was emitted is then
    // to be dropped and the data stored instead.
    // A large member is deflated in pieces, which `helpers` may share.
    // With `into`, a member deflated in one stream goes straight into it
    // rather than through `emit`: the same bytes, without a copy.
    bool compress(Source& source, std::uint16_t method, int level, const Emit& emit, std::uint32_t& crc,
                  std::uint64_t& produced, PieceHelpers* helpers = nullptr, MemberBytes* into = nullptr) {
        if (method == kMethodDeflate && source.size() > kPiecedAbove)
            return compressPieced(source, level, helpers, emit, crc, produced);
        struct Trim {
            Encoders& enc;
            ~Trim() { enc.trimZstd(); }
        } trim{*this};
        const std::uint64_t size = source.size();
        const std::size_t chunk = chunkFor(size);
        if (out.size() < kOutputChunk) out.resize(kOutputChunk);
        if (method == kMethodDeflate) {
            useDeflate(level);
        } else {
            if (!zstd) {
                zstd = ZSTD_createCCtx();
                if (!zstd) throw std::bad_alloc();
            }
            ZSTD_CCtx_reset(zstd, ZSTD_reset_session_only);
            ZSTD_CCtx_setParameter(zstd, ZSTD_c_compressionLevel, std::clamp(level, 1, ZSTD_maxCLevel()));
            ZSTD_CCtx_setParameter(zstd, ZSTD_c_checksumFlag, 0);
            ZSTD_CCtx_setPledgedSrcSize(zstd, size);
        }
        crc = 0;
        produced = 0;
        for (std::uint64_t off = 0; off < size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - off));
            source.read(in.data(), n, off);
            crc = crc32Update(crc, in.data(), n);
            off += n;
            const bool last = off == size;
            if (method == kMethodDeflate) {
                z.next_in = in.data();
                z.avail_in = static_cast<uInt>(n);
                int rc;
                do {
                    unsigned char* target = out.data();
                    std::size_t room = out.size();
                    if (into) {
                        // At most one byte past the source's size: that
                        // tells already that the member does not shrink.
                        const std::size_t at = into->size();
                        room = static_cast<std::size_t>(std::min<std::uint64_t>(size + 1 - produced, kOutputChunk * 16));
                        if (into->capacity() < at + room) into->reserve(std::max(at + room, into->capacity() * 2));
                        into->resize(at + room);
                        target = into->data() + at;
                    }
                    z.next_out = target;
                    z.avail_out = static_cast<uInt>(room);
                    rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                    if (rc == Z_STREAM_ERROR) throwFormat("deflate failed");
                    const std::size_t made = room - z.avail_out;
                    if (into) into->resize(into->size() - z.avail_out);
                    else emit(out.data(), made);
                    produced += made;
                    if (produced >= size) return false;
                } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
            } else {
                ZSTD_inBuffer ib{in.data(), n, 0};
                std::size_t rc;
                do {
                    ZSTD_outBuffer ob{out.data(), out.size(), 0};
                    rc = ZSTD_compressStream2(zstd, &ob, &ib, last ? ZSTD_e_end : ZSTD_e_continue);
                    if (ZSTD_isError(rc)) throwFormat(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(rc));
                    emit(out.data(), ob.pos);
                    produced += ob.pos;
                } while (last ? rc != 0 : ib.pos < ib.size);
            }
            if (produced >= size) return false;
        }
        return true;
    }
};

// ---- members in pieces ----

// The pieces of one member: its compressor takes them in order and writes
// each as its turn comes; helpers take the next free ones meanwhile, at most
// kPiecesAhead ahead of the one written next. Each piece is deflated into
// the slot of its place in that window: the slots' buffers are made once,
// by the member's own thread, and serve every piece.
class ZipWriter::Pieces final : public PieceWork {
public:
    // Without helpers one slot serves.
    Pieces(Source& source, int level, bool shared)
        : source_(source), level_(level), count_(static_cast<std::size_t>((source.size() + kDeflatePiece - 1) / kDeflatePiece)),
          slots_(shared ? std::min(count_, kPiecesAhead) : 1) {
        for (auto& slot : slots_) slot.data.reserve(kPieceOutput);
    }

    bool claim(std::size_t& index) override {
        std::lock_guard lock(mutex_);
        if (!claimable()) return false;
        index = next_++;
        ++helping_;
        return true;
    }

    void compressPiece(std::size_t index) noexcept override {
        // The slot is this thread's until the piece is marked done.
        Slot& slot = slotOf(index);
        std::uint32_t crc = 0;
        std::exception_ptr error;
        try {
            auto& kept = threadEncoders();
            if (!kept) kept = std::make_unique<Encoders>(true);
            crc = kept->deflatePiece(source_, level_, index, slot.data);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            slot.crc = crc;
            slot.error = error;
            slot.index = index;
            slot.ready = true;
            --helping_;
            // Under the lock: once helping_ is 0 the member's thread may end
            // its wait and destroy the condition variable with the pieces.
            changed_.notify_all();
        }
    }

    // Writes every piece in order through `emit`; false as soon as the
    // output is as large as the input.
    bool run(Encoders& own, PieceHelpers* helpers, const Emit& emit, std::uint32_t& crc, std::uint64_t& produced) {
        // However this ends, helpers are gone before the source, the slots
        // and the emitter are.
        struct Close {
            Pieces& work;
            PieceHelpers* helpers;
            ~Close() {
                if (helpers) helpers->withdraw(work);
                std::unique_lock lock(work.mutex_);
                work.closed_ = true;
                work.changed_.wait(lock, [&] { return work.helping_ == 0; });
            }
        } close{*this, count_ > 1 ? helpers : nullptr};
        if (close.helpers) close.helpers->offer(*this);
        const std::uint64_t size = source_.size();
        crc = 0;
        produced = 0;
        for (std::size_t at = 0; at < count_;) {
            Slot& slot = slotOf(at);
            std::size_t mine = 0;
            bool ready = false;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return (slot.ready && slot.index == at) || claimable(); });
                ready = slot.ready && slot.index == at;
                if (!ready) mine = next_++;
            }
            if (!ready) {
                Slot& into = slotOf(mine);
                const std::uint32_t pieceCrc = own.deflatePiece(source_, level_, mine, into.data);
                std::lock_guard lock(mutex_);
                into.crc = pieceCrc;
                into.error = nullptr;
                into.index = mine;
                into.ready = true;
                continue;
            }
            // Written from its slot, which nobody takes until it is released.
            if (slot.error) std::rethrow_exception(slot.error);
            const std::uint64_t length = std::min<std::uint64_t>(kDeflatePiece, size - at * kDeflatePiece);
            crc = at == 0 ? slot.crc
                          : static_cast<std::uint32_t>(crc32_combine(crc, slot.crc, static_cast<z_off_t>(length)));
            emit(slot.data.data(), slot.data.size());
            produced += slot.data.size();
            if (produced >= size) return false;
            bool freed = false;
            {
                std::lock_guard lock(mutex_);
                slot.ready = false;
                ++written_;
                freed = claimable();
            }
            ++at;
            if (close.helpers && freed) close.helpers->morePieces();
        }
        return true;
    }

private:
    struct Slot {
        bool ready = false;
        std::size_t index = 0;
        std::uint32_t crc = 0;
        std::vector<unsigned char> data;
        std::exception_ptr error;
    };
    Slot& slotOf(std::size_t index) { return slots_[index % slots_.size()]; }
    bool claimable() const { return !closed_ && next_ < count_ && next_ < written_ + slots_.size(); }

    Source& source_;
    const int level_;
    const std::size_t count_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;     // the first piece nobody took
    std::size_t written_ = 0;  // pieces written to the member
    int helping_ = 0;          // pieces under way on helpers
    bool closed_ = false;
};

bool ZipWriter::Encoders::compressPieced(Source& source, int level, PieceHelpers* helpers, const Emit& emit,
                                         std::uint32_t& crc, std::uint64_t& produced) {
    Pieces pieces(source, std::clamp(level, 1, 9), helpers != nullptr);
    return pieces.run(*this, helpers, emit, crc, produced);
}

// ---- members compressed into files ----

SpillFile::SpillFile(const std::filesystem::path& folder) : folder_(folder) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        // Where unnamed files are not supported, a named one that goes at once.
        std::string name = (folder / "member-XXXXXX").string();
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ >= 0) ::unlink(name.c_str());
    }
    if (fd_ < 0) {
        const int e = errno;
        throw ZipError(ZipError::Kind::Open, "can't make a temporary file in " + folder.string() + ": " +
                                                  std::strerror(e), e);
    }
}

SpillFile::~SpillFile() { ::close(fd_); }

void SpillFile::append(const unsigned char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd_, data, length, static_cast<off_t>(size_));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwIo("can't write a temporary file in " + folder_.string());
        }
        data += n;
        length -= static_cast<std::size_t>(n);
        size_ += static_cast<std::uint64_t>(n);
    }
}

void SpillFile::readAt(unsigned char* out, std::size_t length, std::uint64_t offset) const {
    while (length > 0) {
        const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwIo("can't read a member compressed ahead");
        }
        if (n == 0) throw ZipError(ZipError::Kind::Io, "a member compressed ahead became shorter");
        out += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
}

void SpillFile::truncate(std::uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throwIo("can't truncate a temporary file in " + folder_.string());
    size_ = size;
}

// ---- writer ----

ZipWriter::ZipWriter(const std::filesystem::path& target)
    : out_(target), encoders_(std::make_unique<Encoders>()) {}

void ZipWriter::makeRoom(std::size_t length) {
    // Grown with what is written, up to its full size: an archive of a few
    // KiB costs no MiB of fresh memory, a large one reaches it in a few steps.
    const std::size_t needed = buf_.size() + length;
    if (needed > buf_.capacity())
        buf_.reserve(std::min(kBufferSize, std::max({needed, 2 * buf_.capacity(), kFirstBuffer})));
}

ZipWriter::~ZipWriter() = default;

void ZipWriter::setComment(std::string comment) {
    if (comment.size() > kMax16) comment.resize(kMax16);
    comment_ = std::move(comment);
}

void ZipWriter::checkName(const std::string& name) const {
    if (name.empty() || name.size() > kMax16) throwFormat("invalid member name \"" + name + "\"");
}

void ZipWriter::pwriteAll(const void* data, std::size_t length, std::uint64_t offset) {
    out_.writeAt(data, length, offset);
}

void ZipWriter::flush() {
    if (!buf_.empty()) pwriteAll(buf_.data(), buf_.size(), bufStart_);
    buf_.clear();
    bufStart_ = pos_;
}

void ZipWriter::append(const void* data, std::size_t length) {
    auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        if (buf_.size() == kBufferSize) flush();
        const std::size_t n = std::min(length, kBufferSize - buf_.size());
        makeRoom(n);
        buf_.insert(buf_.end(), p, p + n);
        pos_ += n;
        p += n;
        length -= n;
    }
}

namespace {

std::vector<unsigned char> localHeader(const std::string& name, std::uint16_t needed, std::uint16_t flags,
                                       std::uint16_t method, std::uint16_t time, std::uint16_t date, std::uint32_t crc,
                                       std::uint64_t csize, std::uint64_t usize, bool zip64) {
    std::vector<unsigned char> h(kLocalSize + name.size() + (zip64 ? 20 : 0));
    unsigned char* p = h.data();
    le::put32(p, kLocalSig);
    le::put16(p + 4, needed);
    le::put16(p + 6, flags);
    le::put16(p + 8, method);
    le::put16(p + 10, time);
    le::put16(p + 12, date);
    le::put32(p + 14, crc);
    le::put32(p + 18, zip64 ? kMax32 : static_cast<std::uint32_t>(csize));
    le::put32(p + 22, zip64 ? kMax32 : static_cast<std::uint32_t>(usize));
    le::put16(p + 26, static_cast<std::uint16_t>(name.size()));
    le::put16(p + 28, zip64 ? 20 : 0);
    std::memcpy(p + kLocalSize, name.data(), name.size());
    if (zip64) {
        unsigned char* x = p + kLocalSize + name.size();
        le::put16(x, kZip64ExtraId);
        le::put16(x + 2, 16);
        le::put64(x + 4, usize);
        le::put64(x + 12, csize);
    }
    return h;
}

// The method a member of this size gets: empty members and level 0 are stored.
std::uint16_t memberMethod(const Compression& compression, std::uint64_t size) {
    std::uint16_t method = compression.method;
    if (size == 0 || compression.level <= 0) method = kMethodStore;
    if (method != kMethodStore && method != kMethodDeflate && method != kMethodZstd)
        throwFormat("can't compress with method " + std::to_string(method));
    return method;
}

}  // namespace

std::uint64_t encoderMemory(Compression compression, std::uint64_t size) {
    const std::uint64_t input = std::min<std::uint64_t>(kSourceChunk, std::max<std::uint64_t>(size, 1));
    // A method it can't compress with fails when the member is compressed.
    const std::uint16_t method = size == 0 || compression.level <= 0 ? kMethodStore : compression.method;
    // In pieces: the piece under way here and those done ahead.
    if (method == kMethodDeflate && size > kPiecedAbove)
        return kDeflateWindow + kDeflatePiece + kDeflateState + kPiecesAhead * kPieceOutput;
    if (method == kMethodDeflate) return input + kOutputChunk + kDeflateState;
    if (method != kMethodZstd) return input;
    // The context as the pledged size shapes it: its window and tables
    // shrink with the member.
    const auto params = ZSTD_getCParams(std::clamp(compression.level, 1, ZSTD_maxCLevel()),
                                        static_cast<unsigned long long>(size), 0);
    return input + kOutputChunk + ZSTD_estimateCStreamSize_usingCParams(params);
}

std::uint64_t pieceMemory() { return kDeflateWindow + kDeflatePiece + kPieceOutput + kDeflateState; }

void ZipWriter::writeLocalHeader(const Entry& e, bool zip64) {
    auto h = localHeader(e.name, e.versionNeeded, e.flags, e.method, e.dosTime, e.dosDate, e.crc, e.compressedSize,
                         e.uncompressedSize, zip64);
    append(h.data(), h.size());
}

void ZipWriter::patchLocalHeader(const Entry& e, bool zip64) {
    auto h = localHeader(e.name, e.versionNeeded, e.flags, e.method, e.dosTime, e.dosDate, e.crc, e.compressedSize,
                         e.uncompressedSize, zip64);
    std::uint64_t at = e.localHeaderOffset;
    std::size_t done = 0;
    // The part still in the buffer is patched there, the rest on disk.
    if (at < bufStart_) {
        const std::size_t onDisk = static_cast<std::size_t>(std::min<std::uint64_t>(h.size(), bufStart_ - at));
        pwriteAll(h.data(), onDisk, at);
        done = onDisk;
    }
    if (done < h.size()) std::memcpy(buf_.data() + (at + done - bufStart_), h.data() + done, h.size() - done);
}

void ZipWriter::addFile(const std::string& name, const std::filesystem::path& source, Compression compression) {
    FileSource src(source);
    addFrom(name, src, compression, src.modified());
}

void ZipWriter::addChecked(const FileToAdd& file, Compression compression, PieceHelpers* helpers) {
    FileSource src(file.source);
    if (!file.expected) {
        addFrom(file.name, src, compression, src.modified(), helpers);
        return;
    }
    const std::string source = file.source.string();
    // The change time alone (a new link to the file, a new mode) is no
    // refusal: the CRC of what is read decides.
    if (auto changed = stateDifference(*file.expected, sourceStateOf(src.fd()), false); !changed.empty())
        throw ContentMismatch(source, changed);
    addFrom(file.name, src, compression, src.modified(), helpers);
    const Entry& e = central_.back();
    if (auto differs = contentDifference(*file.expected, e.crc, e.uncompressedSize); !differs.empty())
        throw ContentMismatch(source, differs);
}

void ZipWriter::addBuffer(const std::string& name, const void* data, std::size_t length, Compression compression,
                          std::time_t modified) {
    BufferSource src(data, length);
    addFrom(name, src, compression, modified);
}

ZipWriter::Entry ZipWriter::newEntry(const std::string& name, std::uint64_t size, std::time_t modified,
                                     std::uint16_t method, int level) const {
    checkName(name);
    Entry e;
    e.name = name;
    e.versionMadeBy = kMadeBy;
    const bool dir = name.back() == '/';
    e.externalAttributes = dir ? ((040755u << 16) | 0x10) : (0100644u << 16);
    unixToDos(modified, e.dosDate, e.dosTime);
    e.uncompressedSize = size;
    e.method = method;
    e.flags = static_cast<std::uint16_t>(utf8FlagOf(name) | (method == kMethodDeflate ? deflateFlags(level) : 0));
    e.versionNeeded = neededVersion(method, size >= kMax32);
    return e;
}

void ZipWriter::addFrom(const std::string& name, Source& source, Compression compression, std::time_t modified,
                        PieceHelpers* helpers) {
    const std::uint16_t method = memberMethod(compression, source.size());
    Entry e = newEntry(name, source.size(), modified, method, compression.level);
    const bool zip64 = e.uncompressedSize >= kMax32;
    e.localHeaderOffset = pos_;
    writeLocalHeader(e, zip64);
    const std::uint64_t dataStart = pos_;

    Encoders& enc = *encoders_;
    const Emit toArchive = [this](const unsigned char* data, std::size_t length) { append(data, length); };
    e.compressedSize = e.uncompressedSize;
    if (method == kMethodStore) {
        e.crc = enc.store(source, toArchive);
    } else if (std::uint64_t produced = 0;
               enc.compress(source, method, compression.level, toArchive, e.crc, produced, helpers)) {
        e.compressedSize = produced;
    } else {
        // Would not shrink: rewind and store the bytes as they are.
        flush();
        if (::ftruncate(out_.fd(), static_cast<off_t>(dataStart)) != 0) throwIo("can't truncate " + out_.tempPath().string());
        pos_ = bufStart_ = dataStart;
        e.method = kMethodStore;
        e.flags = utf8FlagOf(e.name);
        e.versionNeeded = neededVersion(kMethodStore, zip64);
        e.crc = enc.store(source, toArchive);
    }
    patchLocalHeader(e, zip64);
    central_.push_back(std::move(e));
}

void ZipWriter::prepareMember(const std::filesystem::path& source, Compression compression, std::uint64_t largestHeld,
                              PreparedMember& p, const std::filesystem::path& spillFolder,
                              const std::atomic<bool>* stop, PieceHelpers* helpers,
                              const std::shared_ptr<SpillFile>& spillInto, MemberArena::Cursor* slabs) {
    try {
        FileSource src(source);
        p.source = src.identity();
        p.size = src.size();
        p.modified = src.modified();
        const bool large = p.size > largestHeld;
        if (large && spillFolder.empty()) {
            p.streamed = true;
            return;
        }
        const bool spill = large || spillInto;
        p.method = memberMethod(compression, p.size);
        // Each thread keeps its compressors from member to member.
        auto& kept = threadEncoders();
        if (!kept) kept = std::make_unique<Encoders>(true);
        Encoders& enc = *kept;
        Emit emit;
        if (spill) {
            p.spilled = large ? std::make_shared<SpillFile>(spillFolder) : spillInto;
            p.spillOffset = p.spilled->size();
            emit = [&p, stop](const unsigned char* data, std::size_t length) {
                if (stop && stop->load(std::memory_order_relaxed))
                    throw ZipError(ZipError::Kind::Io, "compressing ahead was stopped");
                p.spilled->append(data, length);
            };
        }
        // A small member is made in this thread's own buffer and then copied
        // into the slab it fills; others are made in bytes of their own.
        const bool inSlab = !spill && slabs && p.size < 2 * MemberArena::kLargest;
        MemberBytes& fill = inSlab ? enc.held : p.data.own();
        if (!spill) {
            // Room for the member, and for the one byte more that tells it does not shrink.
            fill.clear();
            fill.reserve(inSlab ? 2 * MemberArena::kLargest : static_cast<std::size_t>(p.size) + 1);
            emit = [&fill](const unsigned char* data, std::size_t length) {
                fill.append(data, length);
            };
        }
        std::uint64_t produced = 0;
        if (p.method == kMethodStore) {
            p.crc = enc.store(src, emit);
        } else if (!enc.compress(src, p.method, compression.level, emit, p.crc, produced, helpers,
                                 spill ? nullptr : &fill)) {
            fill.clear();
            if (p.spilled) p.spilled->truncate(p.spillOffset);
            p.method = kMethodStore;
            p.crc = enc.store(src, emit);
        }
        if (p.spilled) p.spillSize = p.spilled->size() - p.spillOffset;
        if (inSlab && !slabs->copy(fill.data(), fill.size(), p.data)) p.data.own().assign(fill.data(), fill.size());
    } catch (...) {
        p.spilled.reset();
        p.error = std::current_exception();
    }
}

std::unique_ptr<ZipWriter::Encoders>& ZipWriter::threadEncoders() {
    thread_local std::unique_ptr<Encoders> encoders;
    return encoders;
}

void ZipWriter::freeThreadEncoders() { threadEncoders().reset(); }

void ZipWriter::trimThreadEncoders() {
    if (auto& kept = threadEncoders()) kept->dropZstd();
}

void ZipWriter::writePrepared(const std::string& name, const PreparedMember& p, int level) {
    Entry e = newEntry(name, p.size, p.modified, p.method, level);
    e.crc = p.crc;
    e.compressedSize = p.compressedSize();
    e.localHeaderOffset = pos_;
    writeLocalHeader(e, e.uncompressedSize >= kMax32);
    if (!p.spilled && p.data.size() < kBufferedCopy) {
        append(p.data.data(), p.data.size());
    } else if (!p.spilled) {
        // Straight from the member's bytes, not through the buffer.
        flush();
        pwriteAll(p.data.data(), p.data.size(), pos_);
        pos_ += p.data.size();
        bufStart_ = pos_;
    } else if (p.spillSize < kBufferedCopy) {
        appendSpilled(*p.spilled, p.spillOffset, p.spillSize);
    } else {
        flush();
        copySpilled(*p.spilled, p.spillOffset, p.spillSize);
    }
    central_.push_back(std::move(e));
}

void ZipWriter::appendSpilled(const SpillFile& spilled, std::uint64_t offset, std::uint64_t size) {
    // Below kBufferedCopy, so within one buffer.
    if (buf_.size() + size > kBufferSize) flush();
    makeRoom(static_cast<std::size_t>(size));
    const std::size_t at = buf_.size();
    buf_.resize(at + static_cast<std::size_t>(size));
    spilled.readAt(buf_.data() + at, static_cast<std::size_t>(size), offset);
    pos_ += size;
}

void ZipWriter::copySpilled(const SpillFile& spilled, std::uint64_t offset, std::uint64_t size) {
    // File to file in the kernel where it can; through a buffer elsewhere.
    std::uint64_t left = size;
    loff_t inOff = static_cast<loff_t>(offset);
    loff_t outOff = static_cast<loff_t>(pos_);
    while (left > 0) {
        ssize_t n = ::copy_file_range(spilled.fd(), &inOff, out_.fd(), &outOff,
                                      static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) break;
            throwIo("can't copy into " + out_.tempPath().string());
        }
        if (n == 0) throw ZipError(ZipError::Kind::Io, "a member compressed ahead became shorter");
        left -= static_cast<std::uint64_t>(n);
    }
    std::vector<unsigned char> tmp;
    while (left > 0) {
        if (tmp.empty()) tmp.resize(kBufferSize);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, tmp.size()));
        spilled.readAt(tmp.data(), n, static_cast<std::uint64_t>(inOff));
        pwriteAll(tmp.data(), n, static_cast<std::uint64_t>(outOff));
        inOff += n;
        outOff += n;
        left -= static_cast<std::uint64_t>(n);
    }
    pos_ += size;
    bufStart_ = pos_;
}

void ZipWriter::addFiles(const std::vector<FileToAdd>& files, Compression compression, int threads,
                         std::size_t* failed) {
    if (threads <= 1 || files.size() <= 1) {
        std::size_t current = 0;
        try {
            for (; current < files.size(); ++current) addChecked(files[current], compression);
        } catch (...) {
            if (failed) *failed = current;
            throw;
        }
        return;
    }
    // At most `threads` members of ordinary size are held at once, with
    // their encoders when these are no larger than deflate's; larger ones
    // (Zstandard at high levels) leave fewer under way.
    const auto workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), files.size()));
    const std::uint64_t each = kHeldMemberMax + encoderMemory({kMethodDeflate, 9}, kHeldMemberMax);
    MemberCompressor ahead(workers, static_cast<std::uint64_t>(workers) * each, kHeldMemberMax);
    addFiles(files, compression, ahead, failed);
}

void ZipWriter::addFiles(const std::vector<FileToAdd>& files, Compression compression, MemberCompressor& ahead,
                         std::size_t* failed) {
    std::vector<std::filesystem::path> sources;
    sources.reserve(files.size());
    for (const auto& file : files) sources.push_back(file.source);
    // What this call handed over and did not take is dropped again, also
    // when a member fails.
    std::vector<char> mine = ahead.scheduleNow(sources, compression);
    struct Forget {
        MemberCompressor& ahead;
        const std::vector<std::filesystem::path>& sources;
        std::vector<char>& mine;
        Compression compression;
        ~Forget() {
            for (std::size_t i = 0; i < sources.size(); ++i)
                if (mine[i]) ahead.forget(sources[i], compression);
        }
    } forget{ahead, sources, mine, compression};
    std::size_t current = 0;
    try {
        for (; current < files.size(); ++current) {
            const FileToAdd& file = files[current];
            auto p = ahead.take(sources[current], compression);
            mine[current] = 0;
            bool usable = p && !p->error && !p->streamed;
            if (usable && file.expected) {
                // Written only as it was matched: compressed from the file in
                // the state it was hashed in, which it is in still, and of
                // the CRC and size it was matched on.
                const auto now = stateFollowingLinks(file.source);
                const std::string changed = stateDifference(*file.expected, now, false);
                if (!changed.empty()) throw ContentMismatch(file.source.string(), changed);
                // Where the change time alone differs (a new link to the
                // file, or a write that put its time back), it is compressed
                // again below and the CRC of what is read decides.
                const bool asHashed = stateDifference(*file.expected, now).empty() &&
                                      (!file.expected->state || p->source == *file.expected->state);
                if (asHashed && contentDifference(*file.expected, p->crc, p->size).empty()) {
                    writePrepared(file.name, *p, compression.level);
                    continue;
                }
                // Compressed before the file was hashed, from another state
                // or content of it: the file is compressed again below, and
                // checked as it is read.
                usable = false;
            }
            // A source that changed since it was compressed, or failed then,
            // is read again now: its failure is this call's.
            bool unchanged = usable;
            if (unchanged) {
                struct stat st {};
                unchanged = ::stat(sources[current].c_str(), &st) == 0 && sourceStateOf(st) == p->source;
            }
            if (unchanged) {
                writePrepared(file.name, *p, compression.level);
            } else {
                std::error_code ec;
                const auto size = std::filesystem::file_size(file.source, ec);
                ahead.compressHere(compression, ec ? 0 : size,
                                   [&](PieceHelpers* helpers) { addChecked(file, compression, helpers); });
            }
        }
    } catch (...) {
        if (failed) *failed = current;
        throw;
    }
}

void ZipWriter::copyRaw(const ZipReader& source, std::size_t index, const std::string& name) {
    copyRaw(source.file(), source.members().at(index), name);
}

void ZipWriter::copyRaw(const ReadFile& file, const MemberInfo& info, const std::string& name) {
    const std::uint16_t flag = utf8FlagOf(name);
    // A name is read by the system that made the member: one without the
    // flag as its bytes, and a backslash as a character, only from Unix,
    // which the copy then says, with a Unix mode.
    const bool readsAsItIs = (info.versionMadeBy >> 8) == 3 || (flag != 0 && name.find('\\') == std::string::npos);
    if (readsAsItIs) return copyMember(file, info, name, flag);
    MemberInfo fromUnix = info;
    fromUnix.versionMadeBy = static_cast<std::uint16_t>((3 << 8) | (info.versionMadeBy & 0xFF));
    if ((fromUnix.externalAttributes >> 16) == 0)
        fromUnix.externalAttributes |= ((info.externalAttributes & 0x10) ? 040755u : 0100644u) << 16;
    copyMember(file, fromUnix, name, flag);
}

void ZipWriter::copyAsStored(const ZipReader& source, std::size_t index) {
    const MemberInfo& info = source.members().at(index);
    copyMember(source.file(), info, info.storedName.empty() ? info.name : info.storedName,
               static_cast<std::uint16_t>(info.flags & kFlagUtf8));
}

void ZipWriter::copyMember(const ReadFile& file, const MemberInfo& info, const std::string& name,
                           std::uint16_t nameFlag) {
    checkName(name);
    if (info.flags & kFlagEncrypted) throwFormat(info.name + " is encrypted");
    std::uint64_t in = memberDataOffset(file, info);
    Entry e = info;
    e.name = name;
    e.storedName.clear();
    // Copied under a file's name, a member marked as a folder that holds
    // bytes is a file: marked as a folder, it would be unpacked as one.
    if (info.uncompressedSize > 0 && name.back() != '/') {
        e.externalAttributes &= ~0x10u;
        if (((e.externalAttributes >> 16) & 0170000) == 0040000) e.externalAttributes = 0100644u << 16;
    }
    e.flags = static_cast<std::uint16_t>((info.flags & 0x0006) | nameFlag);
    const bool zip64 = e.compressedSize >= kMax32 || e.uncompressedSize >= kMax32;
    e.versionNeeded = std::max<std::uint16_t>(info.versionNeeded & 0xFF, neededVersion(e.method, zip64));
    e.localHeaderOffset = pos_;
    writeLocalHeader(e, zip64);

    std::uint64_t left = e.compressedSize;
    if (left <= kBufferedCopy) {
        if (buf_.size() + left > kBufferSize) flush();
        makeRoom(static_cast<std::size_t>(left));
        const std::size_t at = buf_.size();
        buf_.resize(at + static_cast<std::size_t>(left));
        file.readAt(buf_.data() + at, static_cast<std::size_t>(left), in);
        pos_ += left;
    } else {
        flush();
        loff_t inOff = static_cast<loff_t>(in);
        loff_t outOff = static_cast<loff_t>(pos_);
        bool kernel = true;
        while (left > 0 && kernel) {
            ssize_t n = ::copy_file_range(file.fd(), &inOff, out_.fd(), &outOff, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
                    kernel = false;
                    break;
                }
                throwIo("can't copy into " + out_.tempPath().string());
            }
            if (n == 0) throwFormat("data of " + info.name + " is truncated");
            left -= static_cast<std::uint64_t>(n);
        }
        std::vector<unsigned char> tmp;
        while (left > 0) {
            if (tmp.empty()) tmp.resize(kBufferSize);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, tmp.size()));
            file.readAt(tmp.data(), n, static_cast<std::uint64_t>(inOff));
            pwriteAll(tmp.data(), n, static_cast<std::uint64_t>(outOff));
            inOff += static_cast<loff_t>(n);
            outOff += static_cast<loff_t>(n);
            left -= n;
        }
        pos_ += e.compressedSize;
        bufStart_ = pos_;
    }
    central_.push_back(std::move(e));
}

void ZipWriter::commit(int mode, bool sync) {
    finish();
    out_.commit(sync, mode);
}

void ZipWriter::commit(CommitQueue& queue, int mode) {
    finish();
    out_.setMode(mode);
    queue.add(std::move(out_));
}

void ZipWriter::finish() {
    if (finished_) return;
    finished_ = true;
    const std::uint64_t cdStart = pos_;
    std::vector<unsigned char> rec;
    for (const Entry& e : central_) {
        const bool bigU = e.uncompressedSize >= kMax32;
        const bool bigC = e.compressedSize >= kMax32;
        const bool bigO = e.localHeaderOffset >= kMax32;
        const std::size_t extra = (bigU || bigC || bigO) ? 4 + 8 * (bigU + bigC + bigO) : 0;
        rec.assign(kCentralSize + e.name.size() + extra, 0);
        unsigned char* p = rec.data();
        le::put32(p, kCentralSig);
        le::put16(p + 4, e.versionMadeBy);
        le::put16(p + 6, extra ? std::max<std::uint16_t>(e.versionNeeded, 45) : e.versionNeeded);
        le::put16(p + 8, e.flags);
        le::put16(p + 10, e.method);
        le::put16(p + 12, e.dosTime);
        le::put16(p + 14, e.dosDate);
        le::put32(p + 16, e.crc);
        le::put32(p + 20, bigC ? kMax32 : static_cast<std::uint32_t>(e.compressedSize));
        le::put32(p + 24, bigU ? kMax32 : static_cast<std::uint32_t>(e.uncompressedSize));
        le::put16(p + 28, static_cast<std::uint16_t>(e.name.size()));
        le::put16(p + 30, static_cast<std::uint16_t>(extra));
        le::put16(p + 36, e.internalAttributes);
        le::put32(p + 38, e.externalAttributes);
        le::put32(p + 42, bigO ? kMax32 : static_cast<std::uint32_t>(e.localHeaderOffset));
        std::memcpy(p + kCentralSize, e.name.data(), e.name.size());
        if (extra) {
            unsigned char* x = p + kCentralSize + e.name.size();
            le::put16(x, kZip64ExtraId);
            le::put16(x + 2, static_cast<std::uint16_t>(extra - 4));
            x += 4;
            if (bigU) { le::put64(x, e.uncompressedSize); x += 8; }
            if (bigC) { le::put64(x, e.compressedSize); x += 8; }
            if (bigO) { le::put64(x, e.localHeaderOffset); x += 8; }
        }
        append(rec.data(), rec.size());
    }
    const std::uint64_t cdSize = pos_ - cdStart;
    const std::uint64_t count = central_.size();
    const bool zip64 = count >= kMax16 || cdStart >= kMax32 || cdSize >= kMax32;
    if (zip64) {
        const std::uint64_t recordPos = pos_;
        unsigned char r[kEnd64Size] = {};
        le::put32(r, kEnd64Sig);
        le::put64(r + 4, kEnd64Size - 12);
        le::put16(r + 12, kMadeBy);
        le::put16(r + 14, 45);
        le::put64(r + 24, count);
        le::put64(r + 32, count);
        le::put64(r + 40, cdSize);
        le::put64(r + 48, cdStart);
        append(r, sizeof r);
        unsigned char l[kLocator64Size] = {};
        le::put32(l, kLocator64Sig);
        le::put64(l + 8, recordPos);
        le::put32(l + 16, 1);
        append(l, sizeof l);
    }
    unsigned char end[kEndSize] = {};
    le::put32(end, kEndSig);
    const auto count16 = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16));
    le::put16(end + 8, count16);
    le::put16(end + 10, count16);
    le::put32(end + 12, static_cast<std::uint32_t>(std::min<std::uint64_t>(cdSize, kMax32)));
    le::put32(end + 16, static_cast<std::uint32_t>(std::min<std::uint64_t>(cdStart, kMax32)));
    le::put16(end + 20, static_cast<std::uint16_t>(comment_.size()));
    append(end, sizeof end);
    append(comment_.data(), comment_.size());
    flush();
}

}  // namespace kavrin::zip
