#pragma once
// Every distinct content (SHA-1) below some folders: the bytes of each plain
// file (CHDs included) and of each member of a zip, 7z or rar archive. Taken
// before and after an operation that moves users' files, it shows that no
// content was lost: missingFrom lists what is gone.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kavrin::test {

class ContentInventory {
public:
    // Walks the roots (missing ones are skipped). Loads the 7-Zip library
    // when it is not loaded yet. Without followLinks a symbolic link holds
    // nothing: the content must lie in a file of its own.
    explicit ContentInventory(const std::vector<std::filesystem::path>& roots, bool followLinks = true);

    // "sha1 (first place it was seen)" of every content of this inventory
    // that `after` lacks; empty when nothing was lost.
    std::vector<std::string> missingFrom(const ContentInventory& after) const;

    bool contains(const std::string& sha1) const { return places_.count(sha1) != 0; }
    // Content SHA-1 to the places that hold it ("file" or "archive/member").
    const std::map<std::string, std::vector<std::string>>& places() const { return places_; }

private:
    void addFile(const std::filesystem::path& file);

    std::map<std::string, std::vector<std::string>> places_;
};

// Every content below folder by its place relative to it ("set.zip/member",
// "set/file") to its SHA-1; with emptyFolders also every empty folder, as
// "folder/" with an empty text.
std::map<std::string, std::string> contentTree(const std::filesystem::path& folder, bool emptyFolders = false);

}  // namespace kavrin::test
