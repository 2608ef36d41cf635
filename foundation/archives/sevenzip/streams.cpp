/*
 * Carries bytes between file descriptors and the 7-Zip library. Both streams keep a position of
 * their own and use pread and pwrite, so a seek only changes a number and the descriptor's offset
 * plays no part. Reads and writes share one loop that rides out short transfers, and errors travel
 * back as HRESULTs built from errno. The output stream also remembers failures, so the writer must
 * call close and look at its answer before it trusts the file.
 */
#include "foundation/archives/sevenzip/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "foundation/common/regular_file.h"
#include "foundation/common/hash.h"

namespace kavrin::sevenzip {

namespace {

// HRESULT of a Win32 error as the library expects it.
HRESULT errnoResult(int error) {
    // Without an errno there is no reason to pack: 0x80070000 would carry error code 0.
    if (error == 0) return kFail;
    return static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFF));
}

HRESULT seekTo(int fd, std::uint64_t& position, std::int64_t offset, std::uint32_t origin,
               std::uint64_t* newPosition) {
    std::int64_t base = 0;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = static_cast<std::int64_t>(position); break;
        // The size is asked anew at each seek, since a file being written grows between calls.
        case 2: {
            struct stat st {};
            if (fstat(fd, &st) != 0) return errnoResult(errno);
            base = st.st_size;
            break;
        }
        default: return kInvalidArg;
    }
    // A refused seek leaves the position and newPosition as they were.
    if ((offset < 0 && base + offset < 0)) return kNegativeSeek;
    position = static_cast<std::uint64_t>(base + offset);
    if (newPosition) *newPosition = position;
    return kOk;
}

// Repeats a positioned read or write until `size` bytes are done, the file
// ends (a read of 0) or an error other than an interruption occurs.
template <class Op>
HRESULT transferAll(std::uint32_t size, std::uint64_t& position, std::uint32_t* processed, Op op) {
    if (processed) *processed = 0;
    std::uint32_t done = 0;
    HRESULT result = kOk;
    while (done < size) {
        ssize_t n = op(done, position + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = errnoResult(errno);
            break;
        }
        // The end of the file is no error: the caller sees kOk with a processed count below size.
        if (n == 0) break;
        done += static_cast<std::uint32_t>(n);
    }
    // The position moves past what was transferred even when a later step failed, so it agrees
    // with processed.
    position += done;
    if (processed) *processed = done;
    return result;
}

}  // namespace

int openForReading(const std::filesystem::path& path, std::string& error) {
    OpenFailure failure;
    const int fd = openRegularFile(path, &failure);
    if (fd < 0) error = failure.reason;
    return fd;
}


FileInStream::~FileInStream() {
    if (fd_ >= 0) ::close(fd_);
}

HRESULT FileInStream::Read(void* data, std::uint32_t size, std::uint32_t* processed) {
    const std::uint64_t from = position_;
    std::uint32_t got = 0;
    const HRESULT hr = transferAll(size, position_, &got, [&](std::uint32_t done, std::uint64_t at) {
        return ::pread(fd_, static_cast<char*>(data) + done, size - done, static_cast<off_t>(at));
    });
    if (processed) *processed = got;
    if (tally_) {
        // After 100 bytes handed out, the next read must start at 100; one starting at 0 clears
        // inOrder for good, as the CRC then no longer describes the file from start to end.
        if (from != tally_->bytes) tally_->inOrder = false;
        tally_->crc = crc32Update(tally_->crc, data, got);
        tally_->bytes += got;
    }
    return hr;
}

HRESULT FileInStream::Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* newPosition) {
    return seekTo(fd_, position_, offset, origin, newPosition);
}

FileOutStream::~FileOutStream() {
    if (fd_ >= 0) ::close(fd_);
}

HRESULT FileOutStream::Write(const void* data, std::uint32_t size, std::uint32_t* processed) {
    HRESULT hr = transferAll(size, position_, processed, [&](std::uint32_t done, std::uint64_t at) {
        return ::pwrite(fd_, static_cast<const char*>(data) + done, size - done, static_cast<off_t>(at));
    });
    if (hr != kOk) failed_ = true;
    return hr;
}

HRESULT FileOutStream::Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* newPosition) {
    return seekTo(fd_, position_, offset, origin, newPosition);
}

HRESULT FileOutStream::SetSize(std::uint64_t newSize) {
    // A larger size would turn negative in the cast to off_t.
    if (newSize > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return kInvalidArg;
    if (::ftruncate(fd_, static_cast<off_t>(newSize)) != 0) {
        failed_ = true;
        return errnoResult(errno);
    }
    return kOk;
}

bool FileOutStream::close() {
    if (fd_ < 0) return !failed_;
    int rc = ::close(fd_);
    // Keeps the destructor from closing the descriptor again, and lets a repeated call return the
    // same answer.
    fd_ = -1;
    if (rc != 0) failed_ = true;
    return !failed_;
}

}  // namespace kavrin::sevenzip
