#include "support/content_inventory.h"

#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/archives/damaged_archives.h"
#include "foundation/archives/sevenzip/library.h"
#include "foundation/common/logging.h"

namespace kavrin::test {

namespace fs = std::filesystem;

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
    auto logger = makeNullLogger();
    std::vector<ArchiveEntryPtr> entries;
    bool unreadableMember = false;
    if (auto archive = detectArchiveType(file, entries, logger)) {
        archive->getHashes({HashType::Sha1});
        for (const auto& entry : archive->getEntries()) {
            // A member named like a folder may hold bytes all the same.
            if (entry->isDirectory() && entry->getSize() == 0) continue;
            auto sha1 = entry->getSha1();
            if (sha1.empty()) unreadableMember = true;
            else places_[sha1].push_back(file.string() + "/" + entry->getName());
        }
        if (!unreadableMember) return;
    }
    // A plain file, a CHD, or an archive whose members can't all be read:
    // the bytes of the file themselves.
    ArchiveEntryFile plain(file, logger);
    places_[plain.getSha1()].push_back(file.string());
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
