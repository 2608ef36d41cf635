/*
 * Brings files and archive members to a destination: whole files by copy, hard link, symbolic link
 * or move, members either passed from archive to archive or unpacked to a temporary folder and
 * packed again. Both kinds of transfer first refuse a destination outside the given roots, where
 * an empty list sets no limit, and turn file-system errors into a log line and a false result.
 * They share the caller's set of known folders, which gains a folder only once it has served or
 * been made.
 */
#include "foundation/file_transfer.h"

#include <cerrno>

#include "foundation/archive_factory.h"
#include "foundation/safe_paths.h"
#include "foundation/strings.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// A move between file systems: the data is copied beside the destination,
// its size checked, renamed into place, and only then is the source removed.
void moveAcrossFileSystems(const fs::path& source, const fs::path& destination) {
    // The copy is a sibling of the destination, "b/x.zip.kavrin-move" for "b/x.zip", so the last
    // rename stays within one folder and copies no data.
    fs::path temp = destination;
    temp += ".kavrin-move";
    // A copy left by an interrupted move would make copy_file fail, or mix its old files into a
    // folder copied over it.
    if (fs::exists(temp)) fs::remove_all(temp);
    try {
        if (fs::is_directory(source)) {
            fs::copy(source, temp, fs::copy_options::recursive);
        } else {
            fs::copy_file(source, temp);
            if (fs::file_size(temp) != fs::file_size(source))
                throw fs::filesystem_error("size differs after copy", source, temp,
                                           std::make_error_code(std::errc::io_error));
        }
        fs::rename(temp, destination);
    } catch (...) {
        // With an error code, a failed cleanup throws no file-system error of its own, so the
        // caller gets the failure that came first.
        std::error_code ignored;
        fs::remove_all(temp, ignored);
        throw;
    }
    // Reached only after the rename: any failure before it leaves the source untouched, and one
    // here leaves the destination complete.
    fs::remove_all(source);
}

}  // namespace

bool transferFile(fs::path source, fs::path destination, bool move, KnownFolders& knownFolders, bool link,
                  bool symbolic, const Logger& logger, const std::vector<fs::path>& roots) {
    // Move with a symbolic link is a move: see the header.
    const bool linking = link && !(move && symbolic);
    // With move, link and symbolic all true, linking is false: the verb is "move" and the rename
    // branch below runs.
    const char* verb = linking ? "link" : move ? "move" : "copy";
    if (!roots.empty()) {
        // The source is held to the roots only for a move, the one case that removes it.
        const SafeRoots safe(roots);
        if (!safe.contains(destination) || (move && !safe.contains(source))) {
            logger->error("can't {} from {} to {} due to {}", verb, pathText(source), pathText(destination),
                          kOutsideRootsReason);
            return false;
        }
    }
    try {
        const fs::path folder = destination.parent_path();
        if (!folder.empty() && !knownFolders.count(folder.string())) {
            // Made meanwhile by another task is as good as made here.
            if (!fs::exists(folder)) fs::create_directories(folder);
            // Inserted after the folder exists, so a failed creation is tried again by the next
            // transfer.
            knownFolders.insert(folder.string());
        }
        if (!move && !link) {
            fs::copy(source, destination, fs::copy_options::recursive);
        } else if (!move && !symbolic) {
            fs::create_hard_link(source, destination);
        } else if (!move) {
            // The link must name the file wherever it is read from.
            fs::create_symlink(fs::absolute(source), destination);
        } else if (!linking) {
            // The error code lets a rename between file systems be told apart and done by copying;
            // any other error is thrown to the handler below.
            std::error_code ec;
            fs::rename(source, destination, ec);
            if (ec == std::errc::cross_device_link) moveAcrossFileSystems(source, destination);
            else if (ec) throw fs::filesystem_error("rename", source, destination, ec);
        } else {
            // Unlike a rename, a hard link fails when the destination exists, so nothing is
            // overwritten. The source name goes only once the second name stands.
            fs::create_hard_link(source, destination);
            if (!fs::remove(source))
                throw fs::filesystem_error("remove", source, std::make_error_code(std::errc::no_such_file_or_directory));
        }
    } catch (const fs::filesystem_error& e) {
        logger->error("can't {} from {} to {} due to {}", verb, pathText(source), pathText(destination),
                      e.code().message());
        return false;
    }
    // Failing to set the time doesn't fail the transfer. A hard link shares its time with the
    // source and a symbolic link is followed, so in those cases the source's time changes too.
    std::error_code ignored;
    fs::last_write_time(destination, fs::file_time_type::clock::now(), ignored);
    logger->trace("{} -> {} {}", pathText(source), pathText(destination),
                  linking ? "linked" : move ? "moved" : "copied");
    return true;
}

// No names means every entry is looked at. Names the archive lacks and entries without a
// compression method don't count, so they never force a recompression.
bool needsRecompression(ArchivePtr archive, std::vector<NamePair> names, int method, const Logger&) {
    std::vector<ArchiveEntryPtr> entries;
    if (names.empty()) {
        entries = archive->getEntries();
    } else {
        for (auto& [name, ignored] : names)
            if (auto entry = archive->getEntry(name)) entries.push_back(std::move(entry));
    }
    for (auto& entry : entries)
        if (entry->hasCompressionMethod() && entry->getCompressionMethod() != method) return true;
    return false;
}

void makeTransitPairs(const std::vector<NamePair>& names, const fs::path& tempFolder,
                      std::vector<ExtractPair>& extract, std::vector<AddPair>& add) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Numbered names keep members apart whatever they are called: for the first pair {"a/x",
        // "b/x"}, "a/x" is unpacked to "member0", which is then added as "b/x".
        fs::path temp = tempFolder / ("member" + std::to_string(i));
        extract.emplace_back(names[i].first, temp);
        add.emplace_back(temp, names[i].second);
    }
}

bool copyArchiveEntries(const std::string& module, ArchivePtr source, fs::path destination,
                        std::vector<NamePair> names, KnownFolders& knownFolders, bool forceRecompress,
                        SettingsPtr settings, const Logger& logger, int method, const std::string& level,
                        const std::vector<fs::path>& roots) {
    const fs::path sourcePath(source->getPath());
    if (!roots.empty() && !isInsideRoots(destination, roots)) {
        logger->error("can't copy archive entries from {} to {} due to {}", source->getPath(), pathText(destination),
                      kOutsideRootsReason);
        return false;
    }
    const fs::path temp = settings->getTempFolder(module, logger, sourcePath.stem().string());
    bool added = false;
    bool addingDone = false;
    try {
        // Compares the extensions that stand for the archive types, not the paths' own. The
        // entries are read last, only when the types agree and no recompression is forced.
        auto kindExtension = [](const fs::path& p) { return getArchiveExtension(getArchiveTypeByExtension(p)); };
        if (!forceRecompress && kindExtension(destination) == kindExtension(sourcePath) &&
            !needsRecompression(source, names, method, logger)) {
            const std::string folder = destination.parent_path().string();
            const bool newFolder = !knownFolders.count(folder);
            bool ok = source->copyFiles(names, destination, temp, newFolder);
            if (ok && newFolder) knownFolders.insert(folder);
            return ok;
        }
        std::vector<ExtractPair> extract;
        std::vector<AddPair> add;
        makeTransitPairs(names, temp, extract, add);
        if (source->decompressFiles(extract)) {
            if (ArchivePtr dest = createArchive(destination, logger)) {
                dest->setCompressionLevel(level);
                dest->setCompressionMethod(method);
                added = dest->addFiles(add);
            }
        }
        // Set before the cleanup, so that if removing the temporary folder throws, the handler
        // still returns the result of the adding.
        addingDone = true;
        fs::remove_all(temp);
        return added;
    } catch (const fs::filesystem_error& e) {
        logger->error("can't copy archive entries from {} to {} due to {}", source->getPath(), pathText(destination),
                      e.code().message());
        if (!addingDone) {
            std::error_code ignored;
            fs::remove_all(temp, ignored);
        }
        return addingDone && added;
    }
}

}  // namespace kavrin
