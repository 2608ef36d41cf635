// Adding datfiles to the Profiler's library: dropped or chosen files, folders
// and archives are copied below the caret folder, the folders that appeared
// are registered, and every added file is read into a library entry.
//
// Nothing already in the library is replaced: a file of the same name is
// left alone (skipped when it holds the same bytes, refused otherwise).
// Copies and extractions are written under temporary names and renamed into
// place, and no destination may lie outside the library, whatever names an
// archive brings along.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTreeWidgetItemIterator>
#include <QUrl>
#include <algorithm>
#include <thread>

#include "foundation/archives/archive_entry_file.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/common/absolute_path.h"
#include "foundation/common/strings.h"
#include "foundation/files/user_files.h"
#include "foundation/files/safe_paths.h"
#include "foundation/run/thread_pool.h"
#include "gui/profiler/profiler_page.h"
#include "gui/shell/ui_support.h"

namespace fs = std::filesystem;

namespace kavrin {

namespace {

// A member name as a path below the folder it is taken to: "\" and "/" both
// separate, empty and "." parts drop out. False for an absolute name and for
// one with a ".." part, which could reach outside that folder.
bool memberPathBelow(const std::string& name, fs::path& relative) {
    relative.clear();
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    for (const std::string& part : splitString(name, "/\\")) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        relative /= part;
    }
    return !relative.empty();
}

// Equal size and SHA-1; a file that can't be read is never the same.
bool sameContent(const fs::path& a, const fs::path& b, const Logger& logger) {
    ArchiveEntryFile first(a, logger);
    ArchiveEntryFile second(b, logger);
    if (first.getSize() != second.getSize()) return false;
    const std::string hash = first.getSha1();
    return !hash.empty() && hash == second.getSha1();
}

// One add run's copy phase: the target folder, the files placed so far.
struct AddRun {
    ProfilerUIDlg& page;
    Logger logger;
    fs::path target;
    std::vector<fs::path> added;

    // Puts source at destination without replacing anything; `rename` moves
    // a temporary file of the run, otherwise the source is copied. `shown`
    // names the source in messages.
    void place(const fs::path& source, const fs::path& destination, bool rename, const std::string& shown) {
        if (!isInsideRoots(destination, {page.datfilesRoot})) {
            logger->error("can't copy file {} to {} due to {}", shown, pathText(destination),
                          "the destination lies outside the library");
            return;
        }
        std::error_code ec;
        const fs::path folder = destination.parent_path();
        // Parents too: a dropped folder's files may lie only in a sub-folder.
        fs::create_directories(folder, ec);
        if (ec) {
            logger->error("can't create folder {}", pathText(folder));
            return;
        }
        bool placed = false;
        if (!fs::exists(fs::symlink_status(destination, ec)))
            placed = rename ? renameNoReplace(source, destination, ec) : copyFileIntoPlace(source, destination, ec);
        if (placed) {
            added.push_back(destination);
            return;
        }
        if (!fs::exists(fs::symlink_status(destination))) {
            logger->error("can't copy file {} to {} due to {}", shown, pathText(destination), ec.message());
        } else if (sameContent(source, destination, logger)) {
            logger->info("{} is already in the library as {}", shown, pathText(destination));
        } else {
            logger->error("can't copy file {} to {} due to {}", shown, pathText(destination),
                          "a different file of that name is in the library");
        }
    }

    // The datfiles of an archive, all taken out in one call into a temporary
    // folder and renamed below `folder` from there. True when it is an archive.
    bool takeFromArchive(const fs::path& file, const fs::path& folder) {
        ArchivePtr archive = createArchive(file, logger);
        if (!archive) return false;
        if (!archive->load()) {
            logger->error("can't decompress files from {}", pathText(file));
            return true;
        }
        std::vector<NamePair> names;
        for (const auto& entry : archive->getEntries()) {
            if (entry->isDirectory() || !isDatfileName(fs::path(entry->getName()))) continue;
            fs::path relative;
            if (!memberPathBelow(entry->getName(), relative)) {
                logger->error("can't take {} out of {} due to {}", entry->getName(), pathText(file),
                              "an absolute name or \"..\" would leave the library");
                continue;
            }
            names.emplace_back(entry->getName(), relative.string());
        }
        if (names.empty()) return true;
        // Inside the target folder, so that the renames stay on one file system.
        const fs::path temp = target / (AddWorkFolderPrefix + makeEntryId());
        std::vector<ExtractPair> extract;
        std::vector<AddPair> moves;
        makeTransitPairs(names, temp, extract, moves);
        std::error_code ec;
        fs::create_directories(temp, ec);
        if (ec || !archive->decompressFiles(extract)) {
            logger->error("can't decompress files from {}", pathText(file));
        } else {
            for (const auto& [extracted, member] : moves)
                place(extracted, folder / member, true, pathText(file / member));
        }
        // Only copies of members lie there; the archive itself is untouched.
        fs::remove_all(temp, ec);
        return true;
    }

    void takeFile(const fs::path& file, const fs::path& destinationFolder) {
        if (!takeFromArchive(file, destinationFolder))
            place(file, destinationFolder / file.filename(), false, pathText(file));
    }

    // A dropped folder keeps its own name below the target: each dropped
    // item's paths are taken relative to its own parent.
    void takeFolder(const fs::path& dropped) {
        const fs::path base = dropped.parent_path();
        // The whole listing first, so that copies into the walked folder
        // (a drop onto itself) are not walked again.
        std::vector<fs::directory_entry> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dropped, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code statusError;
            if (it->is_regular_file(statusError) && page.acceptedExtensions.count(toLower(it->path().extension().string())))
                found.push_back(*it);
        }
        if (ec) logger->error("analyzing {} failed due to {}", pathText(dropped), ec.message());
        for (const auto& entry : found) {
            try {
                takeFile(entry.path(), target / entry.path().parent_path().lexically_relative(base));
            } catch (const std::exception& error) {
                reportAnalysisFailure(logger, entry, error);
            }
        }
    }
};

// URL drops from a file manager onto the page or the profile list.
class FileDropFilter final : public QObject {
public:
    explicit FileDropFilter(ProfilerUIDlg* page) : QObject(page), page_(page) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                auto* drag = static_cast<QDropEvent*>(event);
                if (!drag->mimeData()->hasUrls()) return false;
                drag->acceptProposedAction();
                return true;
            }
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                if (!drop->mimeData()->hasUrls()) return false;
                std::vector<fs::path> paths;
                for (const QUrl& url : drop->mimeData()->urls())
                    if (url.isLocalFile()) paths.emplace_back(url.toLocalFile().toStdString());
                drop->acceptProposedAction();
                page_->onDropFiles(paths);
                return true;
            }
            default:
                return QObject::eventFilter(watched, event);
        }
    }

private:
    ProfilerUIDlg* page_;
};

}  // namespace

void ProfilerUIDlg::installFileDrops() {
    auto* filter = new FileDropFilter(this);
    for (QWidget* target : {static_cast<QWidget*>(this), profiles_->viewport()}) {
        target->setAcceptDrops(true);
        target->installEventFilter(filter);
    }
}

void ProfilerUIDlg::onDropFiles(const std::vector<fs::path>& paths) {
    std::vector<fs::path> taken;
    for (const fs::path& path : paths) {
        try {
            if (fs::is_directory(path) || acceptedExtensions.count(toLower(path.extension().string())))
                taken.push_back(addLongPathPrefix(path));
        } catch (const fs::filesystem_error& error) {
            logger_->error("analyzing dropped files failed due to {}", error.what());
        }
    }
    std::sort(taken.begin(), taken.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    // Also with nothing taken: the run reports its counts.
    startAddFiles(std::move(taken));
}

void ProfilerUIDlg::startAddFiles(std::vector<fs::path> paths) {
    // Taken here, on the UI thread, so that no second drop or refresh slips
    // in before the run's thread starts.
    if (!beginLibraryChange()) {
        logger_->warn("{}", LibraryBusyMessage);
        return;
    }
    std::thread([this, paths = std::move(paths)] {
        try {
            addFiles(paths);
        } catch (const std::exception& error) {
            logger_->error("adding files failed due to {}", error.what());
        }
        endLibraryChange();
    }).detach();
}

void ProfilerUIDlg::addFiles(const std::vector<fs::path>& paths) {
    progressUI_->setMarquee(true, "adding files");
    // The caret folder receives the files; none or the root: the library's top.
    std::string caretId;
    DirFilePtr caret;
    runOnUiThread(
        this,
        [&] {
            if (const TreeItemPtr info = tree_->currentItem() ? tree_->getItemInfo(tree_->currentItem()) : nullptr)
                caretId = info->name;
            caret = getCaretFolderEntry();
        },
        true);
    AddRun run{*this, logger_, caret ? caret->path : datfilesRoot, {}};
    std::error_code ec;
    fs::create_directories(run.target, ec);

    for (fs::path path : paths) {
        // A ".." after a link means its target's parent, as for the system.
        std::error_code absoluteError;
        if (fs::path absolute = makeAbsolute(path, {}, absoluteError); !absoluteError) path = absolute;
        if (path.has_parent_path() && path.filename().empty()) path = path.parent_path();
        try {
            if (fs::is_directory(path))
                run.takeFolder(path);
            else
                run.takeFile(path, run.target);
        } catch (const std::exception& error) {
            logger_->error("can't copy file {} to {} due to {}", pathText(path), pathText(run.target / path.filename()),
                           error.what());
        }
    }

    // Folder phase: every folder that received a file, with the folders
    // above it that the library does not know yet.
    progressUI_->setMarquee(false, {});
    std::set<fs::path> handled;
    std::vector<std::pair<std::string, TreeItemPtr>> newItems;  // parent id, item
    for (const fs::path& file : run.added) {
        const fs::path folder = file.parent_path();
        if (folder == run.target || handled.count(folder)) continue;
        try {
            std::set<std::string> keys;
            for (fs::path key = libraryPathKey(datfilesRoot, folder); !key.empty(); key = key.parent_path())
                keys.insert(key.generic_string());
            for (const std::string& key : keys) {
                if (folderContents.count(key)) continue;
                auto entry = std::make_shared<DirFile>(fs::directory_entry(datfilesRoot / key));
                const std::string parentKey = fs::path(key).parent_path().generic_string();
                const auto parentId = idByKey.find(parentKey);
                {
                    std::lock_guard lock(libraryMutex);
                    entries.push_back(entry);
                    entryById[entry->id] = entry;
                    idByKey[key] = entry->id;
                    keyById[entry->id] = key;
                    folderContents[key];
                }
                newItems.emplace_back(parentId == idByKey.end() ? std::string() : parentId->second,
                                      makeFolderItemInfo(fs::path(key).filename().string(), entry->id));
            }
            handled.insert(folder);
        } catch (const std::exception& error) {
            logger_->error("can't access folder {} due to {}", pathText(folder), error.what());
        }
    }
    if (!newItems.empty())
        runOnUiThread(
            this,
            [&] {
                std::set<TreeItemPtr> grown;
                for (const auto& [parentId, item] : newItems) {
                    if (!attachTreeItem(tree_->root(), parentId, item)) continue;
                    for (const TreeItemPtr& info : tree_->items())
                        if (!info->children.empty() && info->children.back() == item) grown.insert(info);
                }
                // Folders already shown get their new children now; the rest
                // get them when they are expanded.
                for (QTreeWidgetItemIterator it(tree_); *it; ++it)
                    if (grown.count(tree_->getItemInfo(*it))) tree_->expandItem(*it);
            },
            true);

    // Read phase: one task per added file.
    progressUI_->init(run.added.size());
    {
        ThreadPool pool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
        for (const fs::path& file : run.added) {
            pool.enqueue([this, file] { addProfileTask(file); });
            progressUI_->step("adding files");
        }
    }

    runOnUiThread(
        this,
        [&] {
            if (QTreeWidgetItem* node = tree_->currentItem()) {
                tree_->expandItem(node);
                node->setExpanded(true);
            }
            showFolderProfiles(caretId);
        },
        true);
    progressUI_->init(0);
    progressUI_->setText({});
    logger_->info("added {} files and {} folders", run.added.size(), handled.size());
}

void ProfilerUIDlg::addProfileTask(const fs::path& file) {
    try {
        auto entry = std::make_shared<DirFile>(fs::directory_entry(file));
        const std::string key = entryKey(entry);
        // Read before the lock: the tasks overlap in the slow part.
        readDatfileHeader(entry);
        std::lock_guard lock(libraryMutex);
        if (auto known = idByKey.find(key); known != idByKey.end()) {
            const DirFilePtr& existing = entryById.at(known->second);
            existing->path = entry->path;
            existing->date = entry->date;
            existing->size = entry->size;
            existing->cached = true;
            existing->datName = entry->datName;
            existing->datVersion = entry->datVersion;
            existing->datDescription = entry->datDescription;
            return;
        }
        entries.push_back(entry);
        entryById[entry->id] = entry;
        idByKey[key] = entry->id;
        keyById[entry->id] = key;
        if (auto folder = folderContents.find(fs::path(key).parent_path().generic_string()); folder != folderContents.end())
            folder->second.push_back(entry->id);
    } catch (const std::exception& error) {
        logger_->error("can't access file {} due to {}", pathText(file), error.what());
    }
}

}  // namespace kavrin
