#pragma once
// What a rebuild writes is what it matched: each source it writes carries the
// CRC and size it was matched on (and, for a loose file, the file's state when
// it was hashed). Writers compare the CRC and size they compute while they
// compress or copy a source with these; a source that differs is not written,
// its archive or file stays as it was, and the refusal is logged and counted.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/common/logging.h"
#include "foundation/common/source_state.h"
#include "foundation/run/failed_changes.h"

namespace kavrin {

struct ExpectedContent {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::optional<SourceState> state;  // a loose file's state when it was hashed
};

// Why content of this CRC and size is not the expected one; empty when it is.
std::string contentDifference(const ExpectedContent& expected, std::uint32_t crc, std::uint64_t size);
// Why a loose file in this state (device, inode, size, modification time;
// the change time too when `withChangeTime`) may differ from the one
// hashed; empty when it is the same file as then or no state was recorded.
std::string stateDifference(const ExpectedContent& expected, const std::optional<SourceState>& now,
                            bool withChangeTime = true);

// Why the content read from `fd` to its end is not the expected one; empty
// when it is.
std::string descriptorDifference(const ExpectedContent& expected, int fd);

// Why the file's content now is not the expected one (read whole); empty
// when it is.
std::string fileDifference(const ExpectedContent& expected, const std::filesystem::path& path);

// The content of the whole file at `path` as it is in the state `then`:
// read through one descriptor that is in that state (change time included)
// before and after the read. Null, with the reason in `differs`, when the
// file is not in that state or can't be read. With `dropFromCache`, its
// pages leave the page cache once read: a copy read back, which nothing
// reads again soon, leaves the room to the files still to be read.
std::optional<ExpectedContent> wholeFileContent(const std::filesystem::path& path, const SourceState& then,
                                                std::string& differs, bool dropFromCache = false);

// The content of the file that bears `path` now (the name itself, no link
// followed) and the state it was read in (content.state): read through one
// descriptor, whose state is the same before and after the read. Null, with
// the reason in `differs`, when it can't be read or changed while read;
// `noFile` set where the name bears no plain file. `dropFromCache` as above.
std::optional<ExpectedContent> fileContentAsItStands(const std::filesystem::path& path, std::string& differs,
                                                     bool& noFile, bool dropFromCache = false);

// A writer met a source whose content differs from the expected one.
class ContentMismatch : public std::runtime_error {
public:
    ContentMismatch(std::string source, const std::string& reason)
        : std::runtime_error(reason), source_(std::move(source)) {}
    // The source as the writer was handed it (a file path or a member name).
    const std::string& source() const { return source_; }

private:
    std::string source_;
};

// The expected contents of the sources of one write, by the text the writer
// is handed (a loose file's path, a member's name), and the sources it refused.
class ContentCheck {
public:
    ContentCheck(Logger logger, FailedChanges* failures) : logger_(std::move(logger)), failures_(failures) {}
    void expect(const std::string& source, ExpectedContent content);
    // Null for a source without expectation: it is written unchecked.
    const ExpectedContent* find(const std::string& source) const;
    // Logs the refusal (naming `shown`, the source as a user knows it, and the
    // reason), counts it as a failed change and remembers `source`.
    void refuse(const std::string& source, const std::string& shown, const std::string& destination,
                const std::string& reason);
    // The sources refused since the last call.
    std::vector<std::string> takeRefused();

private:
    Logger logger_;
    FailedChanges* failures_;
    std::unordered_map<std::string, ExpectedContent> expected_;
    std::mutex mutex_;
    std::vector<std::string> refused_;
};

using ContentCheckPtr = std::shared_ptr<ContentCheck>;

}  // namespace kavrin
