/*
 * Turns the system's file status into a SourceState that compares by value. Whether the status is
 * taken from a descriptor, through links or of a link itself, it ends in the same conversion, so
 * states taken in different ways can be compared.
 */
#include "foundation/common/source_state.h"

namespace kavrin {

SourceState sourceStateOf(const struct stat& st) {
    SourceState s;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    // The seconds are widened to 64 bits before they are multiplied: 2 s and 5 ns give 2000000005.
    s.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

std::optional<SourceState> sourceStateOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return sourceStateOf(st);
}

std::optional<SourceState> stateFollowingLinks(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return sourceStateOf(st);
}

std::optional<SourceState> stateOfLinkItself(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return sourceStateOf(st);
}

}  // namespace kavrin
