#include "foundation/archives/content_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "foundation/common/hash.h"

namespace kavrin {

std::string contentDifference(const ExpectedContent& expected, std::uint32_t crc, std::uint64_t size) {
    if (size != expected.size)
        return fmt::format("its size is {}, not the matched {}", size, expected.size);
    if (crc != expected.crc)
        return fmt::format("its CRC is {}, not the matched {}", crcToHex(crc), crcToHex(expected.crc));
    return {};
}

std::string stateDifference(const ExpectedContent& expected, const std::optional<SourceState>& now,
                            bool withChangeTime) {
    if (!expected.state) return {};
    if (!now) return "it is no longer there";
    const auto& then = *expected.state;
    if (now->device != then.device || now->inode != then.inode) return "another file took its name after it was matched";
    if (now->size != then.size)
        return fmt::format("its size changed to {} after it was matched at {}", now->size, then.size);
    if (now->mtimeNs != then.mtimeNs || (withChangeTime && now->ctimeNs != then.ctimeNs))
        return "it was changed after it was matched";
    return {};
}

namespace {

// The CRC and size of what `fd` reads to its end, added to `crc` and `size`;
// the system's error, else 0. The file's bytes come mostly from the page
// cache (a copy just written, a file read for its backup): the copy into
// this process and the CRC are the cost, so the chunks are read into one
// buffer of the thread's, neither allocated nor cleared for each file, and
// small enough to stay in the processor's cache between the two.
int crcToEnd(int fd, std::uint32_t& crc, std::uint64_t& size) {
    constexpr std::size_t kChunk = 256u << 10;
    thread_local const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        crc = crc32Update(crc, buffer.get(), static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
}

// The descriptor closed as its reader leaves.
struct Close {
    int fd;
    ~Close() { ::close(fd); }
};

// The bytes of `fd` from where it stands to its end into `content`, the
// descriptor in content.state (change time included) after the read as it
// was before; false with the reason otherwise.
bool readInState(int fd, ExpectedContent& content, std::string& differs, bool dropFromCache) {
    if (const int error = crcToEnd(fd, content.crc, content.size); error != 0) {
        differs = std::string("it can't be read: ") + std::strerror(error);
        return false;
    }
    differs = stateDifference(content, sourceStateOf(fd));
    if (differs.empty() && content.size != content.state->size) differs = "it changed while it was read";
    if (!differs.empty()) return false;
    if (dropFromCache) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return true;
}

}  // namespace

std::optional<ExpectedContent> wholeFileContent(const std::filesystem::path& path, const SourceState& then,
                                                std::string& differs, bool dropFromCache) {
    ExpectedContent content;
    content.state = then;
    differs = stateDifference(content, stateFollowingLinks(path));
    if (!differs.empty()) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        differs = std::string("it can't be read: ") + std::strerror(errno);
        return std::nullopt;
    }
    const Close close{fd};
    // The name may have changed hands since it was looked at: the
    // descriptor's own state decides.
    differs = stateDifference(content, sourceStateOf(fd));
    if (!differs.empty()) return std::nullopt;
    if (!readInState(fd, content, differs, dropFromCache)) return std::nullopt;
    return content;
}

std::optional<ExpectedContent> fileContentAsItStands(const std::filesystem::path& path, std::string& differs,
                                                     bool& noFile, bool dropFromCache) {
    noFile = false;
    // The name itself, never what a link there leads to; a FIFO is not
    // waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        noFile = errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENXIO;
        differs = std::string("it can't be read: ") + std::strerror(errno);
        return std::nullopt;
    }
    const Close close{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        differs = std::string("it can't be read: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        noFile = true;
        differs = "it is no file";
        return std::nullopt;
    }
    ExpectedContent content;
    content.state = sourceStateOf(info);
    if (!readInState(fd, content, differs, dropFromCache)) return std::nullopt;
    return content;
}

std::string descriptorDifference(const ExpectedContent& expected, int fd) {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    if (const int error = crcToEnd(fd, crc, size); error != 0)
        return std::string("it can't be read: ") + std::strerror(error);
    return contentDifference(expected, crc, size);
}

std::string fileDifference(const ExpectedContent& expected, const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("it can't be read: ") + std::strerror(errno);
    auto differs = descriptorDifference(expected, fd);
    ::close(fd);
    return differs;
}

void ContentCheck::expect(const std::string& source, ExpectedContent content) {
    std::lock_guard lock(mutex_);
    expected_[source] = std::move(content);
}

const ExpectedContent* ContentCheck::find(const std::string& source) const {
    auto it = expected_.find(source);
    return it == expected_.end() ? nullptr : &it->second;
}

void ContentCheck::refuse(const std::string& source, const std::string& shown, const std::string& destination,
                          const std::string& reason) {
    logger_->error("{} is not written to {} due to {}", shown, destination, reason);
    if (failures_) failures_->add();
    std::lock_guard lock(mutex_);
    refused_.push_back(source);
}

std::vector<std::string> ContentCheck::takeRefused() {
    std::lock_guard lock(mutex_);
    return std::exchange(refused_, {});
}

}  // namespace kavrin
