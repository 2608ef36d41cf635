/*
 * Finds the end record in a zip file's tail, turns the central directory into a member list, and
 * decodes single members as checked streams. Opening a reader runs the whole directory pass:
 * locate the end record, parse the entries, then give each member a stretch of the file that it
 * may not leave. Reading comes afterwards and trusts those stretches, but looks at the member's
 * local header again to find the exact start of its data. Decoder state and the input buffer are
 * shared by successive member streams, so one stream must be done before the next is opened.
 */
#include "foundation/archives/zip/zip_reader.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include "foundation/archives/zip/name_codec.h"
#include "foundation/common/hash.h"

namespace kavrin::zip {

namespace {

// Compressed input is read in pieces of this size.
constexpr std::size_t kInputChunk = 256 * 1024;
// The first look for the end record reads this much of the file's tail; only
// archives with a long comment need the full 64 KiB window.
constexpr std::uint64_t kFirstTail = 16 * 1024;
// The end record, the longest comment its 16-bit length can give, and the Zip64 locator in front
// of it. An end record further from the end of the file than this is not found.
constexpr std::uint64_t kFullTail = kEndSize + 0xFFFF + kLocator64Size;

// Must see the name after its separators were converted, because a trailing backslash counts only
// once it has become "/".
bool isDirectoryMember(const MemberInfo& m) {
    if (!m.name.empty() && m.name.back() == '/') return true;
    if (m.externalAttributes & 0x10) return true;  // MS-DOS directory attribute
    // The high byte 3 means Unix, where the upper 16 attribute bits hold the file mode. For
    // 0x41ED0000 the shift gives 040755, and masking with 0170000 leaves 040000, the directory
    // type.
    if ((m.versionMadeBy >> 8) == 3 && ((m.externalAttributes >> 16) & 0170000) == 0040000) return true;
    return false;
}

// The format separates with "/" only, and a backslash is a character of
// the name, as in a Unix file name. Writers on systems whose names can't
// hold one (MS-DOS, OS/2, NTFS, VFAT) stored it as their separator.
void separateAsHost(std::string& name, std::uint16_t versionMadeBy) {
    // The high byte names the host system and the low byte a version, so 0x0014 selects case 0 and
    // turns "a\b" into "a/b", while 0x0314 selects host 3 and leaves the name alone.
    switch (versionMadeBy >> 8) {
        case 0:
        case 6:
        case 11:
        case 14: std::replace(name.begin(), name.end(), '\\', '/'); break;
        default: break;
    }
}

}  // namespace

// ---- codec state ----

struct Decoders::State {
    // Each codec is reused differently: the deflate stream is reset for the next member, the bzip2
    // stream is torn down and set up again, and the Zstandard context gets a session reset.
    z_stream z{};
    bool zReady = false;
    bz_stream bz{};
    bool bzActive = false;
    ZSTD_DCtx* zstd = nullptr;
    // Grows to the largest size a member has asked for and is not shrunk, so its size can exceed
    // what the current member needs.
    std::vector<unsigned char> in;
    // The compressed bytes not yet decoded are the inAvail bytes starting at inOff. Both are set
    // to 0 when a new member starts.
    std::size_t inOff = 0;
    std::size_t inAvail = 0;

    ~State() {
        // The flags record which streams were really initialised, as only those may be ended. The
        // Zstandard context needs no flag because freeing a null one does nothing.
        if (zReady) inflateEnd(&z);
        if (bzActive) BZ2_bzDecompressEnd(&bz);
        ZSTD_freeDCtx(zstd);
    }
};

Decoders::Decoders() : state_(std::make_unique<State>()) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
Decoders::~Decoders() = default;

// ---- member data ----

std::uint64_t memberDataOffset(const ReadFile& file, const MemberInfo& info) {
    const std::uint64_t size = file.size();
    // The size test comes first so that the subtraction can't wrap. Comparing the offset with what
    // is left, instead of adding to it, keeps a huge offset from overflowing into a valid one.
    if (size < kLocalSize || info.localHeaderOffset > size - kLocalSize)
        throwFormat("local header of " + info.name + " lies outside the file");
    unsigned char h[kLocalSize];
    file.readAt(h, sizeof h, info.localHeaderOffset);
    if (le::u32(h) != kLocalSig) throwFormat("local header of " + info.name + " is missing");
    // The name and extra lengths must come from the local header, since its extra field may differ
    // in length from the central one. A header at 100 with a 5-byte name and 28 extra bytes puts
    // the data at 100 + 30 + 5 + 28 = 163.
    const std::uint64_t data = info.localHeaderOffset + kLocalSize + le::u16(h + 26) + le::u16(h + 28);
    if (data > size || info.compressedSize > size - data)
        throwFormat("data of " + info.name + " lies outside the file");
    // This is the exact form of the check in checkSpans, which can't know the local name and extra
    // lengths. Testing data against spanEnd first keeps the subtraction from wrapping.
    if (info.spanEnd != 0 && (data > info.spanEnd || info.compressedSize > info.spanEnd - data))
        throwFormat("data of " + info.name + " overlaps the next member");
    return data;
}

// The file, the member info and the decoders are held by reference and must outlive this reader.
// Construction also resets the shared state, which would break another reader still using the same
// decoders.
MemberReader::MemberReader(const ReadFile& file, const MemberInfo& info, Decoders& decoders)
    : file_(file), info_(info), state_(decoders.state()) {
    if (info.flags & kFlagEncrypted) throwFormat(info.name + " is encrypted");
    switch (info.method) {
        // read() copies stored data by counting uncompressed bytes alone, so unequal sizes would
        // make it read past the member's data or stop short of its end.
        case kMethodStore:
            if (info.compressedSize != info.uncompressedSize)
                throwFormat("sizes of stored member " + info.name + " do not match");
            break;
        case kMethodDeflate:
        case kMethodBzip2:
        case kMethodZstd: break;
        default: throwFormat(info.name + " uses unsupported compression method " + std::to_string(info.method));
    }
    inPos_ = memberDataOffset(file, info);
    inRemaining_ = info.compressedSize;
    remaining_ = info.uncompressedSize;
    // Drops input that the previous member left in the shared buffer, for instance when it was
    // abandoned halfway. Otherwise its bytes would be fed to this member's decoder.
    state_.inOff = 0;
    state_.inAvail = 0;
    if (info.method == kMethodStore) return;
    // A member of 1000 compressed bytes asks for 1000, one of 10 MiB for a single 256 KiB chunk.
    // The minimum of 1 keeps the buffer non-empty when the compressed size is 0.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, std::max<std::uint64_t>(info.compressedSize, 1)));
    if (state_.in.size() < want) state_.in.resize(want);
    switch (info.method) {
        case kMethodDeflate:
            if (!state_.zReady) {
                state_.z = z_stream{};
                // Negative window bits select raw deflate. Zip members carry no zlib header or
                // trailer, so the default would reject them.
                if (inflateInit2(&state_.z, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
                state_.zReady = true;
            } else if (inflateReset(&state_.z) != Z_OK) {
                throwFormat("can't reset the deflate decoder");
            }
            break;
        case kMethodBzip2:
            // The bzip2 library has no reset call, so a stream that is still open is closed before
            // the struct is cleared. Clearing it first would lose its memory.
            if (state_.bzActive) {
                BZ2_bzDecompressEnd(&state_.bz);
                state_.bzActive = false;
            }
            state_.bz = bz_stream{};
            if (BZ2_bzDecompressInit(&state_.bz, 0, 0) != BZ_OK) throw std::bad_alloc();
            state_.bzActive = true;
            break;
        case kMethodZstd:
            if (!state_.zstd) {
                state_.zstd = ZSTD_createDCtx();
                if (!state_.zstd) throw std::bad_alloc();
            } else {
                // Drops a frame left unfinished by an earlier member but keeps the context and its
                // parameters.
                ZSTD_DCtx_reset(state_.zstd, ZSTD_reset_session_only);
            }
            break;
        default: break;
    }
}

MemberReader::~MemberReader() {
    // Only bzip2 is released here. The deflate and Zstandard decoders stay in the shared state for
    // the next member.
    if (info_.method == kMethodBzip2 && state_.bzActive) {
        BZ2_bzDecompressEnd(&state_.bz);
        state_.bzActive = false;
    }
}

// Fills out until length bytes are made or the compressed stream ends, so a result below length
// means that the end was reached. Damaged or truncated input throws instead.
std::size_t MemberReader::decode(unsigned char* out, std::size_t length) {
    std::size_t produced = 0;
    while (produced < length && !streamEnded_) {
        // Refills only when the buffer is used up, so leftover input never has to be moved. The
        // read is capped by inRemaining_, which keeps it inside this member's compressed data.
        if (state_.inAvail == 0 && inRemaining_ > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(state_.in.size(), inRemaining_));
            file_.readAt(state_.in.data(), n, inPos_);
            inPos_ += n;
            inRemaining_ -= n;
            state_.inOff = 0;
            state_.inAvail = n;
        }
        const unsigned char* in = state_.in.data() + state_.inOff;
        const std::size_t inLen = state_.inAvail;
        // zlib and bzip2 count output space in an unsigned int. A larger request is served over
        // several rounds of the loop.
        const std::size_t outLen = std::min<std::size_t>(length - produced, UINT_MAX);
        std::size_t consumed = 0;
        std::size_t made = 0;
        switch (info_.method) {
            case kMethodDeflate: {
                z_stream& z = state_.z;
                z.next_in = const_cast<Bytef*>(in);
                z.avail_in = static_cast<uInt>(inLen);
                z.next_out = out + produced;
                z.avail_out = static_cast<uInt>(outLen);
                const int rc = inflate(&z, Z_NO_FLUSH);
                consumed = inLen - z.avail_in;
                made = outLen - z.avail_out;
                // Z_BUF_ERROR is let through because it only says that no progress was possible in
                // this call. Whether that is fatal is decided by the stall check after the switch.
                if (rc == Z_STREAM_END)
                    streamEnded_ = true;
                else if (rc != Z_OK && rc != Z_BUF_ERROR)
                    throwFormat("damaged deflate data in " + info_.name);
                break;
            }
            case kMethodBzip2: {
                bz_stream& bz = state_.bz;
                bz.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
                bz.avail_in = static_cast<unsigned int>(inLen);
                bz.next_out = reinterpret_cast<char*>(out + produced);
                bz.avail_out = static_cast<unsigned int>(outLen);
                const int rc = BZ2_bzDecompress(&bz);
                consumed = inLen - bz.avail_in;
                made = outLen - bz.avail_out;
                if (rc == BZ_STREAM_END)
                    streamEnded_ = true;
                else if (rc != BZ_OK)
                    throwFormat("damaged bzip2 data in " + info_.name);
                break;
            }
            case kMethodZstd: {
                ZSTD_inBuffer ib{in, inLen, 0};
                ZSTD_outBuffer ob{out + produced, outLen, 0};
                const std::size_t rc = ZSTD_decompressStream(state_.zstd, &ob, &ib);
                if (ZSTD_isError(rc)) throwFormat("damaged Zstandard data in " + info_.name);
                consumed = ib.pos;
                made = ob.pos;
                // Zero means that the frame is completely decoded and flushed. Other values that
                // are not errors are hints that more work remains.
                if (rc == 0) streamEnded_ = true;
                break;
            }
            default: throwFormat("unsupported compression method");
        }
        state_.inOff += consumed;
        state_.inAvail -= consumed;
        produced += made;
        // A round that neither takes input nor makes output would repeat forever. With all input
        // used up the member is cut short, otherwise the decoder is stuck on bytes it can't use.
        if (consumed == 0 && made == 0 && !streamEnded_) {
            if (state_.inAvail == 0 && inRemaining_ == 0) throwFormat("data of " + info_.name + " is truncated");
            throwFormat("damaged data in " + info_.name);
        }
    }
    return produced;
}

std::size_t MemberReader::read(unsigned char* out, std::size_t length) {
    // Covers empty members and calls after the end. Both still go through the final check, so a 0
    // from here means that the member was verified.
    if (remaining_ == 0) {
        verifyEnd();
        return 0;
    }
    if (length == 0) return 0;
    // Never asks the decoder for more than the declared size, however large the caller's buffer
    // is. Excess data is caught by the probe in verifyEnd().
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, remaining_));
    std::size_t produced;
    if (info_.method == kMethodStore) {
        file_.readAt(out, want, inPos_);
        inPos_ += want;
        inRemaining_ -= want;
        produced = want;
    } else {
        produced = decode(out, want);
        if (produced < want) throwFormat(info_.name + " is shorter than its declared size");
    }
    crc_ = crc32Update(crc_, out, produced);
    remaining_ -= produced;
    // Checked before returning, so on a mismatch the caller gets an exception in place of the last
    // piece. Earlier pieces have been handed out by then and must be discarded by the caller.
    if (remaining_ == 0) verifyEnd();
    return produced;
}

void MemberReader::verifyEnd() {
    // read() may call this again after each further request, and the probe below must run no more
    // than once.
    if (verified_) return;
    // The output can be complete before the decoder has seen the end mark. With 5 declared bytes,
    // decode() stops at the fifth with streamEnded_ still false, and asking for one more must then
    // reach the end and yield nothing.
    if (info_.method != kMethodStore && !streamEnded_) {
        // The declared size is reached: the compressed data must end here too.
        unsigned char probe;
        if (decode(&probe, 1) != 0) throwFormat(info_.name + " is larger than its declared size");
    }
    // A member of 0 bytes never updates crc_, so it passes only when its recorded CRC is 0.
    if (crc_ != info_.crc) throwFormat("CRC mismatch in " + info_.name);
    verified_ = true;
}

void MemberReader::finish() {
    if (remaining_ > 0) {
        // At most 64 KiB, however much is left. The loop ends because read() either lowers
        // remaining_ or throws.
        std::vector<unsigned char> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, 64 * 1024)));
        while (remaining_ > 0) read(scratch.data(), scratch.size());
    }
    verifyEnd();
}

// ---- central directory ----

ZipReader::ZipReader(const std::filesystem::path& path) : path_(path), file_(path) { parse(); }
ZipReader::~ZipReader() = default;

namespace {

// The findings of the end record search, filled in only once a candidate has passed all checks.
struct EndInfo {
    // A position in the file as it is, with bias already added. The offsets in the directory
    // entries don't include bias and get it added in parse().
    std::uint64_t cdStart = 0;
    std::uint64_t cdSize = 0;
    std::uint64_t bias = 0;  // bytes in front of the archive (self-extractors)
    std::uint64_t entries = 0;
    bool zip64 = false;
    std::uint64_t commentPos = 0;
    std::uint16_t commentLength = 0;
    // The classic end record's own fields, also where a Zip64 record stands for them.
    std::uint16_t classicEntries = 0;
    std::uint32_t classicSize = 0;
    std::uint32_t classicOffset = 0;
};

// Reads `length` bytes at `offset`, from the tail buffer when it holds them.
void readVia(const ReadFile& file, const std::vector<unsigned char>& tail, std::uint64_t tailStart, unsigned char* out,
             std::size_t length, std::uint64_t offset) {
    // The range must lie wholly in the buffer. With a tail of 500 bytes starting at 1000, 20 bytes
    // at 1490 would need 510 and are read from the file.
    if (offset >= tailStart && offset - tailStart + length <= tail.size())
        std::memcpy(out, tail.data() + (offset - tailStart), length);
    else
        file.readAt(out, length, offset);
}

bool checkCentralSig(const ReadFile& file, const std::vector<unsigned char>& tail, std::uint64_t tailStart,
                     std::uint64_t at) {
    // A position outside the file is an answer of false, not an error, because callers use this to
    // try out guesses.
    if (at > file.size() || file.size() - at < 4) return false;
    unsigned char s[4];
    readVia(file, tail, tailStart, s, 4, at);
    return le::u32(s) == kCentralSig;
}

// Interprets an end record candidate; false when it cannot be the real one.
bool interpretEnd(const ReadFile& file, const std::vector<unsigned char>& tail, std::uint64_t tailStart,
                  std::uint64_t endPos, EndInfo& out) {
    // The caller guarantees that a full end record fits between endPos and the end of the tail
    // buffer.
    const unsigned char* e = tail.data() + (endPos - tailStart);
    std::uint32_t disk = le::u16(e + 4);
    std::uint32_t cdDisk = le::u16(e + 6);
    std::uint64_t entries = le::u16(e + 10);
    std::uint64_t cdSize = le::u32(e + 12);
    std::uint64_t cdOffset = le::u32(e + 16);
    const std::uint16_t commentLength = le::u16(e + 20);
    const std::uint16_t classicEntries = static_cast<std::uint16_t>(entries);
    const std::uint32_t classicSize = static_cast<std::uint32_t>(cdSize);
    const std::uint32_t classicOffset = static_cast<std::uint32_t>(cdOffset);
    // The comment may end before the file does, so bytes appended after the archive are tolerated.
    // One that would run past the end marks a false candidate.
    if (endPos + kEndSize + commentLength > file.size()) return false;
    // Where the directory should end: at this record, or at the Zip64 end record if one is found
    // in front of it.
    std::uint64_t cdEnd = endPos;
    bool zip64 = false;
    // A field at its maximum says that the real value is in the Zip64 record.
    const bool marked = entries == kMax16 || cdSize == kMax32 || cdOffset == kMax32;
    if (endPos >= kLocator64Size) {
        unsigned char loc[kLocator64Size];
        readVia(file, tail, tailStart, loc, sizeof loc, endPos - kLocator64Size);
        if (le::u32(loc) == kLocator64Sig) {
            const std::uint64_t locPos = endPos - kLocator64Size;
            if (le::u32(loc + 16) > 1) throwFormat("archives split into volumes are not supported");
            const std::uint64_t declared = le::u64(loc + 8);
            // The declared offset is wrong when data was put in front of the archive, so the place
            // right before the locator is tried as well. If there is no room for a record there,
            // locPos itself is used, which the loop skips because it leaves 0 bytes.
            const std::uint64_t candidates[2] = {declared, locPos >= kEnd64Size ? locPos - kEnd64Size : locPos};
            for (std::uint64_t at : candidates) {
                if (at > locPos || locPos - at < kEnd64Size) continue;
                unsigned char r[kEnd64Size];
                readVia(file, tail, tailStart, r, sizeof r, at);
                if (le::u32(r) != kEnd64Sig) continue;
                disk = le::u32(r + 16);
                cdDisk = le::u32(r + 20);
                entries = le::u64(r + 32);
                cdSize = le::u64(r + 40);
                cdOffset = le::u64(r + 48);
                cdEnd = at;
                zip64 = true;
                break;
            }
            // Without a usable Zip64 record a maximum value can't be resolved. If no field is at
            // its maximum, the classic values are complete and are used.
            if (!zip64 && marked) return false;
        }
    }
    if (disk != 0 || cdDisk != 0) throwFormat("archives split into volumes are not supported");
    if (cdSize > cdEnd) return false;
    // The directory is assumed to touch the record that follows it. A recorded offset beyond this
    // point would make it overlap that record.
    const std::uint64_t expected = cdEnd - cdSize;
    if (cdOffset > expected) return false;
    std::uint64_t bias = 0;
    std::uint64_t cdStart = cdOffset;
    if (cdSize == 0) {
        if (entries != 0) return false;
    } else if (!checkCentralSig(file, tail, tailStart, cdOffset)) {
        // Data in front of the archive shifts every offset by the same amount.
        if (cdOffset == expected || !checkCentralSig(file, tail, tailStart, expected)) return false;
        // With 1000 bytes in front, a directory of 200 bytes recorded at 5000 and an end record at
        // 6200, expected is 6000 and the bias 1000.
        bias = expected - cdOffset;
        cdStart = expected;
    }
    // Each entry takes at least kCentralSize bytes, so a larger count is impossible. Only the
    // Zip64 count is 64 bits wide and could be absurdly large.
    if (zip64 && entries > cdSize / kCentralSize) return false;
    out.cdStart = cdStart;
    out.cdSize = cdSize;
    out.bias = bias;
    out.entries = entries;
    out.zip64 = zip64;
    out.commentPos = endPos + kEndSize;
    out.commentLength = commentLength;
    out.classicEntries = classicEntries;
    out.classicSize = classicSize;
    out.classicOffset = classicOffset;
    return true;
}

bool findEnd(const ReadFile& file, std::vector<unsigned char>& tail, std::uint64_t& tailStart, EndInfo& out) {
    const std::uint64_t size = file.size();
    // The second, larger window is read only if no candidate in the first one was accepted.
    for (std::uint64_t window : {kFirstTail, kFullTail}) {
        const std::uint64_t length = std::min(size, window);
        tailStart = size - length;
        tail.resize(static_cast<std::size_t>(length));
        file.readAt(tail.data(), tail.size(), tailStart);
        // Scans backwards, so the candidate nearest the end of the file is tried first. It starts
        // where a whole record just fits: in a tail of 100 bytes with a 22-byte record, at 78. The
        // tail must hold at least kEndSize bytes or the subtraction wraps.
        for (std::size_t pos = tail.size() - kEndSize + 1; pos-- > 0;) {
            const unsigned char* p = tail.data() + pos;
            if (p[0] != 'P' || p[1] != 'K' || p[2] != 5 || p[3] != 6) continue;
            // The signature may also occur inside a comment or in member data, so a refused
            // candidate only moves the search on. A split archive throws and ends it.
            if (interpretEnd(file, tail, tailStart, tailStart + pos, out)) return true;
        }
        if (length == size) break;
    }
    return false;
}

}  // namespace

void ZipReader::parse() {
    const std::uint64_t size = file_.size();
    // findEnd() depends on this minimum for its first scan position.
    if (size < kEndSize) throwFormat("not a zip archive (too short)");
    std::vector<unsigned char> tail;
    std::uint64_t tailStart = 0;
    EndInfo end;
    if (!findEnd(file_, tail, tailStart, end)) throwFormat("not a zip archive (no end of central directory)");

    comment_.resize(end.commentLength);
    readVia(file_, tail, tailStart, reinterpret_cast<unsigned char*>(comment_.data()), comment_.size(), end.commentPos);

    // The directory is bounded by the file (checked above), so this buffer is too.
    const unsigned char* cd;
    std::vector<unsigned char> owned;
    // A small archive's directory is often in the tail already, which saves a second read. cd then
    // points into tail, otherwise into owned, so neither may change while entries are parsed.
    if (end.cdStart >= tailStart && end.cdStart - tailStart + end.cdSize <= tail.size()) {
        cd = tail.data() + (end.cdStart - tailStart);
    } else {
        owned.resize(static_cast<std::size_t>(end.cdSize));
        file_.readAt(owned.data(), owned.size(), end.cdStart);
        cd = owned.data();
    }

    // The declared count is capped by what the directory can hold: 65535 entries claimed in 4600
    // bytes reserve 100 places, at 46 bytes each.
    members_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(end.entries, end.cdSize / kCentralSize)));
    std::uint64_t pos = 0;
    // pos never passes cdSize, because each record is checked to fit before it is added. The
    // subtraction therefore can't wrap.
    while (end.cdSize - pos >= 4) {
        const unsigned char* p = cd + pos;
        if (le::u32(p) != kCentralSig) break;  // a digital signature record may follow
        if (end.cdSize - pos < kCentralSize) throwFormat("damaged central directory");
        const std::uint16_t nameLength = le::u16(p + 28);
        const std::uint16_t extraLength = le::u16(p + 30);
        const std::uint16_t commentLength = le::u16(p + 32);
        const std::uint64_t record = kCentralSize + nameLength + extraLength + commentLength;
        if (end.cdSize - pos < record) throwFormat("damaged central directory");

        MemberInfo m;
        m.versionMadeBy = le::u16(p + 4);
        m.versionNeeded = le::u16(p + 6);
        m.flags = le::u16(p + 8);
        m.method = le::u16(p + 10);
        m.dosTime = le::u16(p + 12);
        m.dosDate = le::u16(p + 14);
        m.crc = le::u32(p + 16);
        m.compressedSize = le::u32(p + 20);
        m.uncompressedSize = le::u32(p + 24);
        const std::uint16_t diskStart = le::u16(p + 34);
        m.internalAttributes = le::u16(p + 36);
        m.externalAttributes = le::u32(p + 38);
        m.localHeaderOffset = le::u32(p + 42);
        // A view into the directory buffer, so it is copied where it has to be kept.
        const std::string_view rawName(reinterpret_cast<const char*>(p + kCentralSize), nameLength);
        m.name = decodeName(rawName, m.flags, m.versionMadeBy);
        separateAsHost(m.name, m.versionMadeBy);
        if (m.name != rawName) m.storedName = rawName;

        const bool needU = m.uncompressedSize == kMax32;
        const bool needC = m.compressedSize == kMax32;
        const bool needO = m.localHeaderOffset == kMax32;
        const bool needD = diskStart == kMax16;
        if (needU || needC || needO || needD) {
            const unsigned char* x = p + kCentralSize + nameLength;
            const unsigned char* xEnd = x + extraLength;
            while (xEnd - x >= 4) {
                const std::uint16_t id = le::u16(x);
                const std::uint16_t len = le::u16(x + 2);
                // A field that claims more than is left ends the walk, as nothing after it can be
                // located.
                if (xEnd - x - 4 < len) break;
                if (id == kZip64ExtraId) {
                    const unsigned char* f = x + 4;
                    const unsigned char* fEnd = f + len;
                    // The Zip64 field holds only the values whose 32-bit fields are at their
                    // maximum, in the order of the calls below. If just the compressed size and
                    // the offset are, the first 8 bytes are the compressed size and the next 8 the
                    // offset.
                    auto take64 = [&](std::uint64_t& v) {
                        if (fEnd - f < 8) throwFormat("damaged Zip64 field of " + m.name);
                        v = le::u64(f);
                        f += 8;
                    };
                    if (needU) take64(m.uncompressedSize);
                    if (needC) take64(m.compressedSize);
                    if (needO) take64(m.localHeaderOffset);
                    break;
                }
                x += 4 + len;
            }
            // Without the field the 32-bit values stand as they are; a member
            // that really needed it fails when its data is read.
        }
        // Both comparisons come before the addition, so a huge 64-bit offset can't wrap round into
        // the file.
        if (m.localHeaderOffset > size || end.bias > size - m.localHeaderOffset)
            throwFormat("member " + m.name + " lies outside the file");
        m.localHeaderOffset += end.bias;
        m.directory = isDirectoryMember(m);
        members_.push_back(std::move(m));
        pos += record;
    }
    // Runs after the loop because it needs all members, and it keeps pointers into members_ while
    // it works.
    checkSpans(end.cdStart, end.cdStart + end.cdSize);
    const std::uint64_t count = members_.size();
    // The classic count has 16 bits, and some writers let it wrap: 70000 members are accepted with
    // a count of 4464. A classic 65535 accepts any number, while a Zip64 count must be exact.
    const bool countOk = end.zip64 ? count == end.entries : (count & 0xFFFF) == end.entries || end.entries == kMax16;
    if (!countOk) throwFormat("damaged central directory (member count)");

    // What a copy of the whole file must agree on besides the members.
    if (!end.zip64 && end.classicEntries != count) {
        // Recorded, not thrown, since the members can still be read. The wrapped count accepted
        // above ends up here.
        endDisagreement_ = "its end record counts " + std::to_string(end.classicEntries) +
                           " members, the central directory holds " + std::to_string(count);
    } else if (end.zip64 && ((end.classicEntries != kMax16 && end.classicEntries != count) ||
                             (end.classicSize != kMax32 && end.classicSize != end.cdSize) ||
                             (end.classicOffset != kMax32 && end.classicOffset != end.cdStart))) {
        // Classic fields at their maximum merely defer to the Zip64 record, so they don't count as
        // a disagreement.
        endDisagreement_ = "its end record and its Zip64 end record disagree";
    }
}

// Returns the first difference found, with the end records before the members. It reads every
// local header up to that point, so its cost grows with the number of members.
std::string ZipReader::recordDisagreement() const {
    if (!endDisagreement_.empty()) return endDisagreement_;
    const std::uint64_t size = file_.size();
    std::vector<unsigned char> header;
    for (const auto& m : members_) {
        auto differs = [&](const std::string& what) {
            return "the local header of " + m.name + " gives another " + what + " than the central directory";
        };
        // Tested in this order so that the subtraction can't wrap.
        if (m.localHeaderOffset > size || size - m.localHeaderOffset < kLocalSize)
            return "the local header of " + m.name + " lies outside the file";
        header.resize(kLocalSize);
        file_.readAt(header.data(), kLocalSize, m.localHeaderOffset);
        const unsigned char* h = header.data();
        if (le::u32(h) != kLocalSig) return "the local header of " + m.name + " is missing";
        const std::uint16_t flags = le::u16(h + 6);
        const std::uint16_t method = le::u16(h + 8);
        const std::uint32_t crc = le::u32(h + 14);
        std::uint64_t compressed = le::u32(h + 18);
        std::uint64_t uncompressed = le::u32(h + 22);
        const std::uint16_t nameLength = le::u16(h + 26);
        const std::uint16_t extraLength = le::u16(h + 28);
        if (size - m.localHeaderOffset - kLocalSize < std::uint64_t{nameLength} + extraLength)
            return "the local header of " + m.name + " runs past the end of the file";
        header.resize(kLocalSize + nameLength + extraLength);
        file_.readAt(header.data() + kLocalSize, nameLength + extraLength, m.localHeaderOffset + kLocalSize);
        // The resize may have moved the buffer, so the earlier pointer must not be used any more.
        h = header.data();
        std::string name = decodeName(
            std::string_view(reinterpret_cast<const char*>(h + kLocalSize), nameLength), flags, m.versionMadeBy);
        // The local header doesn't record the host system, so the central entry's value is used.
        // The name must go through the same steps as in parse() to be comparable.
        separateAsHost(name, m.versionMadeBy);
        if (name != m.name) return differs("name");
        if (method != m.method) return differs("compression method");
        if ((flags & kFlagEncrypted) != (m.flags & kFlagEncrypted)) return differs("encryption");
        // A reader that follows the local header finds the data elsewhere, or
        // reads it otherwise, than one that follows the central directory.
        if ((flags & kFlagsOfLayout) != (m.flags & kFlagsOfLayout)) return differs("general purpose flags");
        // Sizes of 0xFFFFFFFF stand for the Zip64 field, which then holds both.
        if (compressed == kMax32 || uncompressed == kMax32) {
            const unsigned char* x = h + kLocalSize + nameLength;
            const unsigned char* xEnd = x + extraLength;
            bool found = false;
            while (xEnd - x >= 4) {
                const std::uint16_t id = le::u16(x);
                const std::uint16_t length = le::u16(x + 2);
                if (xEnd - x - 4 < length) break;
                // In a local header the field must hold both sizes, uncompressed first, hence at
                // least 16 bytes.
                if (id == kZip64ExtraId && length >= 16) {
                    uncompressed = le::u64(x + 4);
                    compressed = le::u64(x + 12);
                    found = true;
                    break;
                }
                x += 4 + length;
            }
            if (!found) return "the local header of " + m.name + " lacks its Zip64 sizes";
        }
        // With a data descriptor the local header may leave them at 0.
        const bool later = (flags & kFlagDescriptor) != 0;
        // Only a CRC of 0 is excused by a data descriptor. A different non-zero value is still a
        // disagreement.
        if (crc != m.crc && !(later && crc == 0)) return differs("CRC");
        // The descriptor excuses the sizes only when both are 0. If just one is 0, the values are
        // compared as they stand.
        if ((compressed != m.compressedSize || uncompressed != m.uncompressedSize) &&
            !(later && compressed == 0 && uncompressed == 0))
            return differs("size");
    }
    return {};
}

// Every member must own its stretch of the file. Members that share or
// overlap their data (a zip bomb makes thousands of names out of one huge
// member) or run past the end make the whole archive damaged. The local
// header and data take at least 30 bytes plus the compressed size; the
// exact extent is checked again when the data is read.
void ZipReader::checkSpans(std::uint64_t directoryStart, std::uint64_t directoryEnd) {
    const std::uint64_t size = file_.size();
    // Pointers are sorted instead of the members, so members_ keeps the order of the directory.
    std::vector<MemberInfo*> order;
    order.reserve(members_.size());
    for (auto& m : members_) order.push_back(&m);
    std::sort(order.begin(), order.end(),
              [](const MemberInfo* a, const MemberInfo* b) { return a->localHeaderOffset < b->localHeaderOffset; });
    for (std::size_t i = 0; i < order.size(); ++i) {
        MemberInfo& m = *order[i];
        const std::uint64_t start = m.localHeaderOffset;
        if (start >= directoryStart && start < directoryEnd)
            throwFormat("member " + m.name + " lies inside the central directory");
        // The limit if no other member comes first: the directory for members in front of it, the
        // end of the file for those behind it.
        std::uint64_t end = start < directoryStart ? directoryStart : size;
        const MemberInfo* next = i + 1 < order.size() ? order[i + 1] : nullptr;
        if (next && next->localHeaderOffset == start)
            throwFormat("members " + m.name + " and " + next->name + " share their data");
        if (next && next->localHeaderOffset < end) {
            end = next->localHeaderOffset;
        } else {
            // The next member lies beyond the directory or doesn't exist, so it is not what limits
            // this one and must not be named in the error.
            next = nullptr;
        }
        // The first test keeps the second from wrapping. With members at 0 and 100, the first may
        // have at most 100 - 30 = 70 compressed bytes.
        if (end - start < kLocalSize || m.compressedSize > end - start - kLocalSize) {
            if (next) throwFormat("data of " + m.name + " overlaps member " + next->name);
            throwFormat("data of " + m.name + (end == size ? " runs past the end of the file"
                                                           : " runs into the central directory"));
        }
        // memberDataOffset() holds the member to this limit once the real length of its local
        // header is known.
        m.spanEnd = end;
    }
}

std::size_t ZipReader::find(std::string_view name) const {
    // The index is built on the first search. Its keys are views of the names in members_, so it
    // must be cleared whenever that list is given away.
    if (index_.empty() && !members_.empty()) {
        index_.reserve(members_.size());
        // emplace() leaves an existing key alone, so of several members with equal names the first
        // in the directory is found.
        for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].name, i);
    }
    auto it = index_.find(name);
    return it == index_.end() ? npos : it->second;
}

std::unique_ptr<MemberReader> ZipReader::open(std::size_t index) {
    // An index out of range, npos included, throws std::out_of_range. The returned reader refers
    // to this object's file, member list and decoders, so it must not outlive them.
    return std::make_unique<MemberReader>(file_, members_.at(index), decoders_);
}

// Seconds are stored halved, so times have a resolution of two seconds: 0x63C5 gives hour 12,
// minute 30 and 5 * 2 = 10 seconds.
std::int64_t dosToUnixTime(std::uint16_t dosDate, std::uint16_t dosTime) {
    std::tm tm{};
    tm.tm_year = ((dosDate >> 9) & 0x7F) + 80;
    // DOS months count from 1 and tm_mon from 0. Month 0 and day 0, as in an all-zero date, are
    // raised to the first month and day.
    tm.tm_mon = std::max(((dosDate >> 5) & 0x0F) - 1, 0);
    tm.tm_mday = std::max(dosDate & 0x1F, 1);
    tm.tm_hour = (dosTime >> 11) & 0x1F;
    tm.tm_min = (dosTime >> 5) & 0x3F;
    tm.tm_sec = (dosTime & 0x1F) * 2;
    // Lets the C library decide whether daylight saving time applied, as the DOS fields don't say.
    tm.tm_isdst = -1;
    // mktime() also normalises fields beyond their range, so a month of 13 becomes January of the
    // next year.
    return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace kavrin::zip
