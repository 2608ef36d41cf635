#include "support/content_inventory.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/archives/sevenzip/library.h"
#include "foundation/common/hash.h"
#include "foundation/common/logging.h"
#include "support/temp_dir.h"

namespace kavrin::test {

namespace fs = std::filesystem;

namespace {

// What a zip or 7z holds, by the archive's bytes: the tests take an
// inventory of the same archives before and after every run, and opening
// one is slow under the sanitizers. Members are (name, SHA-1); none where
// the file is taken as plain bytes. Only archives whose bytes alone say
// what they hold (no volumes beside them) and small enough to key by
// their bytes.
struct ReadArchives {
    std::mutex mutex;
    std::map<std::string, std::optional<std::vector<std::pair<std::string, std::string>>>> byBytes;
};

ReadArchives& readArchives() {
    static ReadArchives archives;
    return archives;
}

// "size SHA-1" of a zip or 7z file named as one; empty for any other file.
std::string archiveKey(const fs::path& file) {
    constexpr std::uintmax_t kLargest = 16u << 20;
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".zip" && extension != ".7z") return {};
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size <= 12 || size > kLargest) return {};
    const std::string bytes = readFile(file);
    if (bytes.size() != size) return {};
    if (std::memcmp(bytes.data(), "PK\x03\x04", 4) != 0 && std::memcmp(bytes.data(), "7z\xBC\xAF", 4) != 0) return {};
    return std::to_string(size) + " " + hashTextOfBytes<HashSHA1>(bytes);
}

// Kept only where the file's bytes stayed as the key says while it was
// read: a file another process wrote meanwhile is read anew next time.
void remember(const fs::path& file, const std::string& key,
              std::optional<std::vector<std::pair<std::string, std::string>>> members) {
    if (key.empty() || archiveKey(file) != key) return;
    ReadArchives& archives = readArchives();
    const std::lock_guard lock(archives.mutex);
    archives.byBytes.emplace(key, std::move(members));
}

}  // namespace

ContentInventory::ContentInventory(const std::vector<fs::path>& roots, bool followLinks) {
    if (!sevenZipLibrary) loadSevenZipLibrary();
    // What the operation failed to read counts again: its failures (also
    // injected ones) say nothing about the bytes on disk.
    forgetDamagedArchives();
    for (const auto& root : roots) {
        std::error_code ec;
        if (fs::is_regular_file(root, ec)) {
            addFile(root);
            continue;
        }
        if (!fs::is_directory(root, ec)) continue;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            // A link round a loop is no file: no status, no throw.
            std::error_code statusError;
            if (followLinks ? it->is_regular_file(statusError)
                            : fs::is_regular_file(it->symlink_status(statusError)))
                addFile(it->path());
        }
    }
}

void ContentInventory::addFile(const fs::path& file) {
    const std::string key = archiveKey(file);
    if (!key.empty()) {
        ReadArchives& archives = readArchives();
        const std::lock_guard lock(archives.mutex);
        if (const auto read = archives.byBytes.find(key); read != archives.byBytes.end()) {
            if (!read->second) {
                places_[key.substr(key.find(' ') + 1)].push_back(file.string());
                return;
            }
            for (const auto& [name, sha1] : *read->second) places_[sha1].push_back(file.string() + "/" + name);
            return;
        }
    }
    auto logger = makeNullLogger();
    std::vector<ArchiveEntryPtr> entries;
    bool unreadableMember = false;
    std::vector<std::pair<std::string, std::string>> members;
    if (auto archive = detectArchiveType(file, entries, logger)) {
        archive->getHashes({HashType::Sha1});
        for (const auto& entry : archive->getEntries()) {
            // A member named like a folder may hold bytes all the same.
            if (entry->isDirectory() && entry->getSize() == 0) continue;
            auto sha1 = entry->getSha1();
            if (sha1.empty()) unreadableMember = true;
            else members.emplace_back(entry->getName(), std::move(sha1));
        }
        if (!unreadableMember) {
            for (const auto& [name, sha1] : members) places_[sha1].push_back(file.string() + "/" + name);
            remember(file, key, std::move(members));
            return;
        }
    }
    // A plain file, a CHD, or an archive whose members can't all be read:
    // the bytes of the file themselves.
    ArchiveEntryFile plain(file, logger);
    const std::string sha1 = plain.getSha1();
    places_[sha1].push_back(file.string());
    if (key.ends_with(" " + sha1)) remember(file, key, std::nullopt);
}

std::vector<std::string> ContentInventory::missingFrom(const ContentInventory& after) const {
    std::vector<std::string> lost;
    for (const auto& [sha1, where] : places_)
        if (!after.contains(sha1)) lost.push_back(sha1 + " (" + where.front() + ")");
    return lost;
}

std::map<std::string, std::string> contentTree(const std::filesystem::path& folder, bool emptyFolders) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    const auto base = folder.string() + "/";
    const ContentInventory inventory({folder});
    for (const auto& [sha1, places] : inventory.places())
        for (const auto& place : places) out[place.substr(base.size())] = sha1;
    if (!emptyFolders) return out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (std::error_code statusError; it->is_directory(statusError) && fs::is_empty(it->path(), statusError))
            out[it->path().string().substr(base.size()) + "/"] = "";
    return out;
}

}  // namespace kavrin::test
