#pragma once
// Whether a file is still the one that was read: every way of writing a
// source compares the state it was hashed (or listed) in with the state it
// is in when it is written. A write to the file changes its change time,
// which no program can set back, also when it puts size and modification
// time back; a link or a rename changes the change time alone.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kavrin {

struct SourceState {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const SourceState&) const = default;
};

// The state in a status already taken (of a descriptor, by fstat).
SourceState sourceStateOf(const struct stat& status);
// Of an open descriptor; none when its status can't be taken.
std::optional<SourceState> sourceStateOf(int fd);
// Of the file `path` leads to, every link on the way followed: what a read
// through the name sees. None when nothing is there.
std::optional<SourceState> stateFollowingLinks(const std::filesystem::path& path);
// Of what bears the name `path` itself: a link is not followed, its own
// state is taken. None when nothing bears the name.
std::optional<SourceState> stateOfLinkItself(const std::filesystem::path& path);

}  // namespace kavrin
