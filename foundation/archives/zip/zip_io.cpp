/*
 * Reads a regular file by absolute offset, and writes a new one under a temporary name that gives
 * way to the target's name only at the end. Short transfers and interrupted calls are continued
 * until the whole length is done; system errors become ZipError, a target that can't be taken
 * ReplaceRefused. An output goes from construction through writeAt() to commit(), or to setMode()
 * and then syncAndRename(); both ways end in rename(), which closes the descriptor, so no write
 * may follow. The committed_ flag tells the destructor whether the temporary file is still its own
 * to remove.
 */
#include "foundation/archives/zip/zip_io.h"

#include "foundation/archives/staged_archives.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/common/regular_file.h"
#include "foundation/common/rename_no_replace.h"
#include "foundation/run/leftovers.h"

namespace kavrin::zip {

void throwFormat(const std::string& what) { throw ZipError(ZipError::Kind::Format, what); }

void throwIo(const std::string& what) {
    // Saved first, since building the message may change errno.
    int e = errno;
    throw ZipError(ZipError::Kind::Io, what + ": " + std::strerror(e), e);
}

int openInput(const std::filesystem::path& path, struct stat& status) {
    OpenFailure failure;
    const int fd = openRegularFile(path, &failure, &status);
    if (fd < 0) throw ZipError(ZipError::Kind::Open, "can't open " + path.string() + ": " + failure.reason, failure.error);
    return fd;
}

ReadFile::ReadFile(const std::filesystem::path& path) {
    struct stat st {};
    fd_ = openInput(path, st);
    identity_ = sourceStateOf(st);
}

ReadFile::~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
}

void ReadFile::readAt(void* buffer, std::size_t length, std::uint64_t offset) const {
    // Compared by subtraction because offset + length could wrap; with size 100 and offset 90, a
    // length of 20 exceeds the 10 left and throws.
    if (offset > identity_.size || length > identity_.size - offset) throwFormat("read beyond the end of the file");
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwIo("read error");
        }
        // The range was checked against the size taken at opening, so the file has shrunk since.
        if (n == 0) throwFormat("unexpected end of file");
        out += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
}


OutputFile::OutputFile(const std::filesystem::path& target) : target_(target) {
    struct stat st {};
    // lstat, so that a dangling symbolic link counts as a name already borne.
    fresh_ = ::lstat(target.c_str(), &st) != 0 && errno == ENOENT;
    fd_ = createTemporaryBeside(target, temp_);
    if (fd_ >= 0) return;
    const int e = errno;
    if (e == EEXIST) throw ZipError(ZipError::Kind::Open, "can't create a temporary file beside " + target.string());
    throw ZipError(ZipError::Kind::Open, "can't create " + temp_.string() + ": " + std::strerror(e), e);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) discardTemporary(temp_);
}

void OutputFile::writeAt(const void* data, std::size_t length, std::uint64_t offset) {
    auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwIo("can't write " + temp_.string());
        }
        p += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      committed_(other.committed_),
      fresh_(other.fresh_),
      replace_(std::move(other.replace_)),
      read_(other.read_) {
    // Leaves the other's destructor nothing to close and no temporary file to remove, as both
    // belong to this object now.
    other.fd_ = -1;
    other.committed_ = true;
}

void OutputFile::setMode(int mode) {
    // A negative mode keeps the permissions; the mask drops file type bits, so 0100644 sets 0644.
    if (mode >= 0 && ::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0)
        throwIo("can't set permissions of " + temp_.string());
}

void OutputFile::commit(bool sync, int mode) {
    setMode(mode);
    if (sync && ::fsync(fd_) != 0) throwIo("can't write " + temp_.string());
    rename();
}

void OutputFile::syncAndRename() {
    if (::fsync(fd_) != 0) throwIo("can't write " + temp_.string());
    rename();
}

void OutputFile::replaceThrough(ReplaceFile replace, const SourceState& read) {
    replace_ = std::move(replace);
    read_ = read;
}

void OutputFile::rename() {
    const int fd = fd_;
    // Cleared before closing, so that the destructor doesn't close the same number again when
    // close() reports a late write error.
    fd_ = -1;
    if (::close(fd) != 0) throwIo("can't write " + temp_.string());
    if (replace_) {
        std::string reason;
        // While a fix stages its archives, the new one waits beside the
        // target, a temporary still, for the fix's other changes; the
        // target stays as read.
        if (const auto staged = stagedArchives().stage(temp_, target_, read_, reason)) {
            // An empty result means nothing is being staged and falls through to the replacement
            // below; false is a refusal.
            if (!*staged)
                throw ReplaceRefused(target_, reason.empty() ? std::string(std::strerror(errno)) : reason);
            committed_ = true;
            return;
        }
        if (!renameTemporary(temp_, [&] { return replace_(temp_, target_, read_, reason); }))
            throw ReplaceRefused(target_, reason.empty() ? std::string(std::strerror(errno)) : reason);
        committed_ = true;
        return;
    }
    // Without a door the archive takes only a free name: never the place of
    // a file another program put there while it was written, nor of the one
    // it was begun over.
    std::error_code ec;
    std::string moved;
    if (!renameTemporaryInto(temp_, target_, ec, &moved)) {
        // The name was either free at the start and taken since, or borne all along with no door
        // to replace it.
        if (ec == std::errc::file_exists) throw ReplaceRefused(target_, fresh_ ? NameTakenWhileWritten : NoDoorHanded);
        if (!moved.empty())
            throw ZipError(ZipError::Kind::Io, "can't create " + target_.string() + ": " + moved, ENOENT);
        // throwIo() reads errno, so the error code is put there, with ECANCELED when there is
        // none.
        errno = ec ? ec.value() : ECANCELED;
        throwIo("can't create " + target_.string());
    }
    committed_ = true;
}

}  // namespace kavrin::zip
