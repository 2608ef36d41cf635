/*
 * Turns datfiles and folders on disk into entries, and keeps entries as a tree of nested Folder
 * and File elements. Saving takes an entry's path relative to root, splits it into names and finds
 * or makes the Folder elements on the way; reading walks the tree and joins the names again below
 * the root it is given. An id is made whenever an entry is constructed, so an entry read back from
 * the cache has a different id than the one that was saved.
 */
#include "gui/profiler/library.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include "foundation/common/strings.h"
#include "foundation/settings/xml_file.h"

namespace fs = std::filesystem;

namespace kavrin {

bool isDatfileName(const fs::path& name) {
    // Only the last extension counts, dot included: "mame.DAT" passes, "mame.dat.zip" does not,
    // and neither does a file named just ".dat", which has no extension.
    const std::string extension = toLower(name.extension().string());
    return extension == ".dat" || extension == ".xml";
}

std::string makeEntryId() {
    // One engine per thread, seeded once from the random device with many
    // values: an engine seeded anew with a single 32-bit value per id allows
    // only 2^32 ids, so that a library of thousands of entries would now and
    // then give two of them one id, and the maps keyed by id mix them up.
    thread_local std::mt19937 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937(seed);
    }();
    std::uniform_int_distribution<int> digit(0, 15);
    const char* hex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 36; ++i) {
        // Hyphens at these positions split the 36 characters into groups of 8, 4, 4, 4 and 12.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            id += '-';
        } else if (i == 14) {
            id += '4';
        } else if (i == 19) {
            // The variant digit must be 8, 9, a or b. A draw of 6 gives 6 % 4 = 2 and so hex[10],
            // "a"; 16 draws divide evenly by 4, so the four digits stay equally likely.
            id += hex[8 + digit(engine) % 4];
        } else {
            id += hex[digit(engine)];
        }
    }
    return id;
}

std::string formatFileDate(const fs::path& path) {
    // This overload throws when the time can't be read; "-" covers only a failed conversion to
    // local time.
    const auto written = fs::last_write_time(path);
    const auto system = std::chrono::file_clock::to_sys(written);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(system);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return "-";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

DirFile::DirFile(const fs::directory_entry& entry)
    : isDirectory(entry.is_directory()), path(entry.path()), date(formatFileDate(entry.path())), id(makeEntryId()) {
    std::error_code ec;
    // A size that can't be read does not throw, unlike the status and the time above. file_size
    // then returns the largest value, so the error must be turned into 0 below.
    size = isDirectory ? 0 : entry.file_size(ec);
    if (ec) size = 0;
}

DirFile::DirFile(fs::path path, std::uint64_t size, std::string date)
    : path(std::move(path)), size(size), date(std::move(date)), id(makeEntryId()) {}

std::string libraryPathKey(const fs::path& root, const fs::path& path) {
    // Compares the names only, without touching the disk: root "datfiles" and path
    // "datfiles/arcade/mame.xml" give "arcade/mame.xml". Root itself gives ".", which becomes the
    // empty key.
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || relative == ".") return {};
    // A file keeps its extension, so that a.dat and a.xml of one folder are two entries.
    return relative.generic_string();
}

pugi::xml_node appendEntryElement(pugi::xml_node root, const DirFile& entry, const std::string& key) {
    const fs::path parts = key;
    std::vector<std::string> components;
    for (const auto& part : parts) components.push_back(part.string());
    pugi::xml_node folder = root;
    // The last component is the entry itself, so only those before it are folders:
    // "arcade/mame.xml" looks up or makes "arcade" and stops. Writing i + 1 keeps the test right
    // for an empty key, where size() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        pugi::xml_node next = folder.find_child_by_attribute("Folder", "name", components[i].c_str());
        if (!next) {
            next = folder.append_child("Folder");
            next.append_attribute("name") = components[i].c_str();
        }
        folder = next;
    }
    if (entry.isDirectory) {
        pugi::xml_node node = folder.append_child("Folder");
        node.append_attribute("name") = entry.path.filename().c_str();
        return node;
    }
    pugi::xml_node node = folder.append_child("File");
    node.append_attribute("status") = entry.status;
    node.append_attribute("name") = entry.path.filename().c_str();
    node.append_attribute("date") = entry.date.c_str();
    node.append_attribute("size") = static_cast<unsigned long long>(entry.size);
    // The three header texts are written together or not at all, depending on datName; a missing
    // attribute reads back as an empty text.
    if (!entry.datName.empty()) {
        node.append_attribute("datName") = entry.datName.c_str();
        node.append_attribute("datVersion") = entry.datVersion.c_str();
        node.append_attribute("datDescription") = entry.datDescription.c_str();
    }
    return node;
}

void readCacheNode(const pugi::xml_node& element, const fs::path& base, std::vector<DirFilePtr>& out) {
    const fs::path path = base / element.attribute("name").value();
    const std::string name = element.name();
    if (name == "File") {
        auto entry = std::make_shared<DirFile>(path, element.attribute("size").as_ullong(0),
                                               element.attribute("date").value());
        entry->datName = element.attribute("datName").value();
        entry->datVersion = element.attribute("datVersion").value();
        entry->datDescription = element.attribute("datDescription").value();
        entry->status = element.attribute("status").as_int(0);
        out.push_back(entry);
    } else if (name == "Folder") {
        // A folder only contributes its name to the paths below it; no entry is made for the
        // folder itself. Text and comment nodes are skipped.
        for (const pugi::xml_node child : element.children())
            if (child.type() == pugi::node_element) readCacheNode(child, path, out);
    }
}

bool saveProfilesCache(const fs::path& file, const fs::path& root, const std::vector<DirFilePtr>& entries) {
    pugi::xml_document document;
    pugi::xml_node top = document.append_child("DatFiles");
    for (const auto& entry : entries) {
        if (!entry->cached) continue;
        const std::string key = libraryEntryKey(root, *entry);
        if (!key.empty()) appendEntryElement(top, *entry, key);
    }
    // The cache is rebuilt by the next refresh when it can't be written.
    std::string reason;
    return writeXmlFile(document, file, reason);
}

std::vector<DirFilePtr> readProfilesCache(const fs::path& file, const fs::path& root) {
    std::vector<DirFilePtr> found;
    pugi::xml_document document;
    std::string reason;
    // A missing or broken cache only means every header is read again.
    if (!loadXmlFile(document, file, reason, EscapedNames::Always)) return found;
    // The name of the top element isn't checked, only its children are read.
    for (const pugi::xml_node child : document.document_element().children())
        if (child.type() == pugi::node_element) readCacheNode(child, root, found);
    return found;
}

}  // namespace kavrin
