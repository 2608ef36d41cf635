#include "foundation/archives/archive_entry_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "foundation/archives/zip/member_bytes.h"
#include "foundation/common/regular_file.h"
#include "foundation/run/read_turn.h"

namespace kavrin {

namespace {

constexpr std::uint64_t kChunkSize = 0x800000;  // 8 MiB
constexpr std::size_t kSmallRead = 64 * 1024;

[[noreturn]] void throwErrno() { throw std::system_error(errno, std::generic_category()); }

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::filesystem::path& path) {
        OpenFailure failure;
        fd_ = openRegularFile(path, &failure, &status_);
        if (fd_ < 0) {
            if (failure.error != 0) throw std::system_error(failure.error, std::generic_category());
            throw std::runtime_error(failure.reason);
        }
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Fills the whole buffer; a file that ends early is a failure.
    void readExactly(unsigned char* buffer, std::size_t length) {
        while (length > 0) {
            ssize_t got = ::read(fd_, buffer, length);
            if (got < 0) {
                if (errno == EINTR) continue;
                throwErrno();
            }
            if (got == 0) throw std::runtime_error("unexpected end of file");
            buffer += got;
            length -= static_cast<std::size_t>(got);
        }
    }
    int fd() const { return fd_; }
    // Taken on the descriptor once it was open.
    const struct stat& status() const { return status_; }
    void close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throwErrno();
    }

private:
    int fd_ = -1;
    struct stat status_ {};
};

}  // namespace

ArchiveEntryFile::ArchiveEntryFile(const std::filesystem::path& path, Logger logger)
    : path_(path), logger_(std::move(logger)) {
    std::error_code ec;
    auto status = std::filesystem::status(path_, ec);
    if (ec && status.type() != std::filesystem::file_type::not_found)
        throw std::filesystem::filesystem_error("can't get status", path_, ec);
    directory_ = std::filesystem::is_directory(status);
    if (directory_) return;
    auto size = std::filesystem::file_size(path_, ec);
    if (ec)
        logger_->error("can't determine file size of {} due to {}", path_.string(), ec.message());
    else
        size_ = size;
}

ArchiveEntryFile::ArchiveEntryFile(const std::filesystem::path& path, std::uint64_t size, Logger logger)
    : path_(path), size_(size), logger_(std::move(logger)) {}

HashValueMap ArchiveEntryFile::getHash(HashTypeSet wanted) {
    auto hashes = createHashes(std::move(wanted), hashes_);
    if (hashes.empty()) return hashes_;
    HashValueMap computed;
    try {
        // A file read in one piece is hashed after its turn; a longer one
        // keeps the turn to its end, so that reads of two files never mix.
        ReadTurn::Hold turn;
        ReadOnlyFile file(path_);
        // Taken before the first byte is read: a write during the read
        // leaves the file in another state than this.
        std::optional<SourceState> state = sourceStateOf(file.status());
        initHashes(hashes);
        // Exactly the size taken at construction is read: a file that has
        // grown since is hashed only up to that size.
        std::uint64_t remaining = size_;
        const auto chunk = static_cast<std::size_t>(std::min(remaining, kChunkSize));
        // Kept by the thread from file to file, as a compressing thread keeps
        // its input: a buffer taken afresh for each is faulted in afresh.
        thread_local zip::MemberBytes buffer{true};
        // A small file is read into a buffer of its size, from the heap; a
        // larger one takes whole huge pages at once (faulted in as one).
        if (buffer.size() < chunk) {
            buffer.clear();
            buffer.resize(chunk <= kSmallRead ? chunk : std::max<std::size_t>(chunk, 1u << 20));
        }
        while (remaining > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk));
            file.readExactly(buffer.data(), n);
            if (n == size_) turn.release();
            updateHashes(hashes, buffer.data(), n);
            remaining -= n;
        }
        finalizeHashes(hashes, computed);
        for (auto& [type, value] : computed) hashes_.try_emplace(type, value);
        file.close();
        if (!hashedState_) hashedState_ = state;
    } catch (const std::exception& e) {
        logger_->error("can't calculate hash of {} due to {}", path_.string(), e.what());
    }
    return hashes_;
}

std::uint32_t ArchiveEntryFile::getCrc() {
    auto hashes = getHash({HashType::Crc32});
    auto it = hashes.find(HashType::Crc32);
    return it == hashes.end() ? 0 : it->second.value;
}

std::string ArchiveEntryFile::getCrcText() { return hashTextOf(*this, HashType::Crc32); }
std::string ArchiveEntryFile::getSha1() { return hashTextOf(*this, HashType::Sha1); }
std::string ArchiveEntryFile::getMd5() { return hashTextOf(*this, HashType::Md5); }

}  // namespace kavrin
