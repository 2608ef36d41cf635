/*
 * Builds the datfile library page and fills it from disk. A refresh runs on its own thread: it
 * walks the library folder, sorts what it finds, takes header texts from the cache or from the
 * datfiles themselves, and indexes the entries by id, key and folder. Only then does it swap the
 * results into the shared members on the UI thread, under the library mutex, and rebuild the
 * folder tree. Saving takes the same mutex to write the cache that the next refresh reads. Layout
 * and progress helpers are made at dialog start-up, which has to come before the first refresh.
 */
#include "gui/profiler/profiler_page.h"

#include <QHeaderView>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <regex>
#include <thread>

#include "foundation/common/strings.h"
#include "foundation/settings/xml_file.h"
#include "gui/shell/tree_ctrl.h"
#include "gui/shell/ui_controller.h"

namespace fs = std::filesystem;

namespace kavrin {

namespace {

// The position in this array is the icon's index in the tree's image list, and deferredInit relies
// on the five folder names coming before the five file names.
const char* const IconNames[] = {"folder_red", "folder_green", "folder_blue", "folder_grey", "folder_black",
                                 "file_red",   "file_green",   "file_blue",   "file_grey",   "file_black"};

// The profile list's columns: stored unscaled widths when the key holds
// exactly three, each entry that is not a number keeping its default.
void setupProfileColumns(CFastListCtrl* list) {
    const int defaults[3] = {315, 52, 108};
    int widths[3] = {scaledByDpi(defaults[0]), scaledByDpi(defaults[1]), scaledByDpi(defaults[2])};
    // Without settings the list is empty, which the size test below treats like a stored list of
    // the wrong length: all defaults stay.
    const auto stored = globalSettings ? globalSettings->getList("Profiler/UI/profiles/colwidth").first
                                       : std::vector<std::string>{};
    // Stored "400", "x", "90" gives 400, 52 and 90 before scaling, while a list of two or four
    // entries is ignored as a whole.
    for (std::size_t i = 0; stored.size() == 3 && i < 3; ++i)
        if (int width = 0; textToInt(stored[i], width)) widths[i] = scaledByDpi(width);
    list->setColumnCount(3);
    list->setHeaderLabels({QStringLiteral("Profile"), QStringLiteral("Version"), QStringLiteral("Timestamp")});
    for (int i = 0; i < 3; ++i) list->setColumnWidth(i, widths[i]);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
}

// The version in a description: the leftmost run of digits (with dots,
// commas and dashes inside) that stands as a word of its own, or one digit,
// optionally after a "v". Only the start of very long texts is searched, so
// that the backtracking matcher stays within its stack.
std::string findVersion(const std::string& description) {
    // Compiled once, on first use. In "0.264 (mame0264)" the match is "0.264"; the digits in
    // "mame0264" could not match even on their own, as no word boundary precedes them. The second
    // alternative is there for a single digit such as "v5", because the first needs at least two.
    static const std::regex pattern(R"(\b[Vv]?\d[\d.,-]*\d\b|\b[Vv]?\d\b)", std::regex::ECMAScript);
    constexpr std::size_t SearchedLength = 4096;
    const std::string text = description.substr(0, SearchedLength);
    std::smatch match;
    return std::regex_search(text, match, pattern) ? match.str() : std::string();
}

}  // namespace

ProfilerUIDlg::ProfilerUIDlg(const fs::path& programFolder, QWidget* parent)
    : ToolPage(QStringLiteral("Profiler"), 504, 382, parent) {
    profilesXmlPath = addLongPathPrefix(programFolder / "profiles.xml");
    datfilesRoot = addLongPathPrefix(programFolder / "datfiles");
    settingsFolder = addLongPathPrefix(programFolder / "settings");
    scansFolder = addLongPathPrefix(programFolder / "scans");
    exportsFolder = addLongPathPrefix(programFolder / "exports");
    fixdatsFolder = addLongPathPrefix(programFolder / "fixdats");
    tree_ = add(IdTree, new CFastTreeCtrl, 7, 11, 140, 260);
    profiles_ = add(IdProfiles, new CFastListCtrl, 153, 11, 344, 260);
    status_ = add(IdStatus, new StatusLine(QStringLiteral("0%")), 7, 273, 419, 8);
    progress_ = add(IdProgress, new QProgressBar, 7, 285, 419, 8);
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    refresh_ = add(IdRefresh, new QPushButton(QStringLiteral("&Refresh")), 433, 276, 64, 17);
    refresh_->setDefault(true);
    log_ = add(IdLog, new CFastListCtrl, 7, 299, 490, 75);
    // Passing the page as context object ends these connections with the page, so no lambda runs
    // on a destroyed one.
    connect(refresh_, &QPushButton::clicked, this, [this] { onRefreshClicked(); });
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { onTreeSelChanged(); });
    profiles_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    profiles_->setRootIsDecorated(false);
    connect(profiles_, &QTreeWidget::itemDoubleClicked, this, [this] { onProfileDoubleClick(); });
    // Qt emits customContextMenuRequested only under this policy, so the three connections below
    // depend on it. The casts give the braced list one common element type.
    for (QTreeWidget* control : {static_cast<QTreeWidget*>(tree_), static_cast<QTreeWidget*>(profiles_),
                                 static_cast<QTreeWidget*>(log_)})
        control->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { onTreeContextMenu(at); });
    connect(profiles_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { onListContextMenu(at); });
    connect(log_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { onLogContextMenu(at); });
    // The logger writes into log_, so it can only be made once that control exists.
    logger_ = makePageLogger("ListControlLoggerProfiler", log_, "Profiler/UI/log/autoscroll");
    connectTreeAndList();
}

ProfilerUIDlg::~ProfilerUIDlg() = default;

// Registers the controls with the layout controller and prepares what a refresh needs.
// refreshProfiles uses progressUI_ without a null test, so it must be set here before deferredInit
// starts the first refresh.
void ProfilerUIDlg::OnInitDialog() {
    auto controller = std::make_unique<ProfilerUIController>(this, globalSettings);
    controller->addSplitter(ProfilerLayout.verticalBar, SplitterVertical);
    controller->addSplitter(ProfilerLayout.horizontalBar, SplitterHorizontal);
    controller->addControl(IdProfiles, controller->area(AreaRightView), AxisNeither, AxisBoth);
    controller->addControl(IdTree, controller->area(AreaLeftColumn), AxisNeither, AxisBoth);
    controller->addControl(IdRefresh, controller->area(AreaRightEdge), AxisBoth, AxisNeither);
    controller->addControl(IdLog, controller->area(AreaLogBand), AxisNeither, AxisBoth);
    controller->addControl(IdProgress, controller->area(AreaProgressBand), AxisVertical, AxisHorizontal);
    controller->addControl(IdStatus, controller->area(AreaProgressBand), AxisVertical, AxisHorizontal);
    // Comes after every splitter and control has been registered, so that the captured layout
    // covers them all.
    controller->captureLayout();
    controller_ = std::move(controller);
    progressUI_ = makeProgressUI(progress_, status_);
    installFileDrops();
    installDragAndDrop();
    // No sub-pages: the page reports its own start-up.
    postPageInitialised(this);
}

// Puts the controls into their starting state, then starts the first refresh as the last step,
// since its thread goes on to clear and fill these same controls.
void ProfilerUIDlg::deferredInit() {
    iconIndex.clear();
    std::vector<QIcon> icons;
    for (int i = 0; i < static_cast<int>(std::size(IconNames)); ++i) {
        iconIndex[IconNames[i]] = i;
        // Pushed in step with iconIndex, so that a name's index finds its icon: "folder_grey" is 3
        // and gets the folder icon, "file_red" is 5 and gets the file icon.
        icons.push_back(style()->standardIcon(i < 5 ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
    }
    tree_->setImageList(icons);
    log_->deleteAllItems();
    profiles_->deleteAllItems();
    tree_->deleteAllItems();
    setupLogColumns(log_, "Profiler/UI/log/colwidth");
    setupProfileColumns(profiles_);
    // Shows the arrow for the current sort members; the initial column 0 and direction 1 give an
    // ascending arrow on "Profile".
    profiles_->header()->setSortIndicator(sortColumn, sortDirection > 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    finishPageStartUp();
    startRefresh();
}

void ProfilerUIDlg::onRefreshClicked() { startRefresh(); }

// The walk and the header reads can take long, so they run off the UI thread; refreshProfiles
// hands its widget work back through runOnUiThread. The thread is detached, so nothing waits for
// it or collects a result.
void ProfilerUIDlg::startRefresh() {
    std::thread([this] { refreshProfiles(); }).detach();
}

// Tries the known layouts in a fixed order: a "header" child of any root element, then a
// "softwarelist" root, then a "mame" root, and last the file name. The texts are gathered in
// locals and assigned together at the end.
bool ProfilerUIDlg::readDatfileHeader(const DirFilePtr& entry) {
    pugi::xml_document document;
    std::string reason;
    if (!loadXmlFile(document, entry->path, reason)) return false;
    std::string name, version, description;
    // pugixml returns null nodes for missing elements, and reading text or attributes from those
    // yields empty strings, so an absent name or version needs no test of its own.
    const pugi::xml_node header = document.document_element().child("header");
    const pugi::xml_node softwareList = document.child("softwarelist");
    const pugi::xml_node mame = document.child("mame");
    if (header) {
        name = header.child("name").text().get();
        description = header.child("description").text().get();
        version = header.child("version").text().get();
    } else if (softwareList) {
        // No version is looked for in this layout, so it stays empty.
        name = softwareList.attribute("name").value();
        description = softwareList.attribute("description").value();
    } else if (mame) {
        // The build text serves as both name and description; a build of "0.264 (mame0264)" gives
        // the version "0.264".
        name = mame.attribute("build").value();
        description = name;
        version = findVersion(description);
    } else {
        // Any other XML that parses is still accepted under its file name: "Set 2.1.dat" becomes
        // "Set 2.1" with version "2.1".
        name = entry->path.stem().string();
        description = name;
        version = findVersion(description);
    }
    entry->datName = name;
    entry->datVersion = version;
    entry->datDescription = description;
    return true;
}

// Comparing the full text instead could put a folder "a b" between "a" and "a/x.dat", because a
// space sorts before the slash. refreshProfiles needs each folder ahead of its files.
bool ProfilerUIDlg::entryPathLess(const DirFilePtr& a, const DirFilePtr& b) {
    // Element by element: a folder comes right before its own contents.
    return a->path.compare(b->path) < 0;
}

// Appends the folder's entries to out and then calls itself for the subfolders. The folder passed
// in gets no entry of its own, and the order is whatever the file system gives, so the caller has
// to sort.
bool ProfilerUIDlg::collectLibraryEntries(const fs::path& folder, std::vector<DirFilePtr>& out) {
    auto failed = [this, &folder](const std::string& why) {
        logger_->error("analyzing datfiles path {} failed due to {}", pathText(folder), why);
    };
    std::error_code ec;
    const bool exists = fs::exists(folder, ec);
    // A missing folder is not an error: it is created, and the walk then finds it empty.
    if (!ec && !exists) fs::create_directory(folder, ec);
    if (ec) {
        failed(ec.message());
        return false;
    }
    // One folder at a time, so that a failure skips only the entry or the
    // folder it hit: the rest of the library (and its cached headers) stays.
    bool complete = true;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        // A folder that denies access is skipped without a message.
        if (ec == std::errc::permission_denied) return true;
        failed(ec.message());
        return false;
    }
    std::vector<fs::path> subFolders;
    // Advancing with an error code does not throw; on failure the iterator becomes the end
    // iterator, the loop stops, and the test after it reports the error.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& item = *it;
        try {
            if (item.is_directory()) {
                // Skipping the folder here also keeps its contents out, since it never reaches
                // subFolders.
                if (item.path().filename().string().starts_with(AddWorkFolderPrefix)) continue;
            } else if (!isDatfileName(item.path())) {
                continue;
            }
            auto entry = std::make_shared<DirFile>(item);
            // Linked folders are entries but are not walked into (no loops).
            if (entry->isDirectory && !item.is_symlink()) subFolders.push_back(item.path());
            out.push_back(std::move(entry));
        } catch (const fs::filesystem_error& error) {
            logger_->error("analyzing datfiles path {} failed due to {}", pathText(item.path()), error.what());
            complete = false;
        }
    }
    if (ec) {
        failed(ec.message());
        complete = false;
    }
    // The recursive call comes first in the condition, so the remaining subfolders are still
    // walked after one has failed.
    for (const auto& subFolder : subFolders)
        if (!collectLibraryEntries(subFolder, out)) complete = false;
    return complete;
}

// Once the busy state is taken, the work runs in stages: clear the controls, read the cache, walk
// the disk, fill in header texts, build the indexes, build the tree document, and swap everything
// in. Until the swap, the new library lives only in locals.
void ProfilerUIDlg::refreshProfiles() {
    // The Refresh button is disabled while the library is busy, so a refused
    // refresh has nobody to tell.
    if (!beginLibraryChange()) return;
    runOnUiThread(
        this,
        [this] {
            // The members keep the last complete library until the new one
            // replaces them, so a cache saved meanwhile loses nothing.
            profiles_->deleteAllItems();
            tree_->deleteAllItems();
            shownFolderKey.clear();
        },
        true);
    try {
        progressUI_->setMarquee(true, "reading profiles");
        // The cache, indexed by key: the first entry read of a key wins.
        std::map<std::string, DirFilePtr> cache;
        // Matching goes by key because ids change with every refresh and could not link a cached
        // entry to its file.
        for (auto& entry : readProfilesCache(profilesXmlPath, datfilesRoot)) cache.emplace(entryKey(entry), entry);
        runOnUiThread(this, [this] { refresh_->setText(QStringLiteral("S&top")); }, true);

        std::vector<DirFilePtr> found;
        // The result is not needed here: failures are already logged, and whatever was found is
        // used.
        collectLibraryEntries(datfilesRoot, found);
        // Must come before the keys are worked out, as keys[i] belongs to found[i] from here on.
        std::sort(found.begin(), found.end(), entryPathLess);
        // Each entry's key, worked out once for the three passes below.
        std::vector<std::string> keys;
        keys.reserve(found.size());
        for (const auto& entry : found) keys.push_back(entryKey(entry));
        progressUI_->setMarquee(false, {});
        // Each of the three loops below steps once per entry, so 40 entries make 120 steps;
        // another pass that steps would need this factor raised.
        progressUI_->init(3 * found.size());

        for (std::size_t i = 0; i < found.size(); ++i) {
            const DirFilePtr& entry = found[i];
            if (!entry->isDirectory) {
                const auto cached = cache.find(keys[i]);
                // Date and size must both be unchanged for the cached texts to count; a file saved
                // again with the same size but a new date is read afresh.
                if (cached != cache.end() && cached->second->date == entry->date &&
                    cached->second->size == entry->size) {
                    entry->status = cached->second->status;
                    entry->datName = cached->second->datName;
                    entry->datVersion = cached->second->datVersion;
                    entry->datDescription = cached->second->datDescription;
                } else {
                    // A file that does not parse stays in the library with the texts its entry
                    // already had.
                    readDatfileHeader(entry);
                    ++headersRead;
                }
            }
            progressUI_->step("reading profiles");
        }

        std::map<std::string, DirFilePtr> byId;
        std::map<std::string, std::string> idOfKey;
        std::map<std::string, std::string> keyOfId;
        std::map<std::string, std::vector<std::string>> contents;
        // The library root has no entry in found, so its list is made here; otherwise files lying
        // directly in the root would find no folder.
        contents[""];
        std::size_t files = 0;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const DirFilePtr& entry = found[i];
            const std::string& key = keys[i];
            byId.emplace(entry->id, entry);
            idOfKey.emplace(key, entry->id);
            keyOfId.emplace(entry->id, key);
            if (entry->isDirectory) {
                contents.try_emplace(key);
            } else {
                ++files;
                // The sort has already brought the parent folder past this loop, so its list
                // exists. A key "a/x.dat" goes to the list of "a", and "x.dat" to that of "". A
                // file whose folder has no list is still indexed but appears in none.
                auto folder = contents.find(fs::path(key).parent_path().generic_string());
                if (folder != contents.end()) folder->second.push_back(entry->id);
            }
            progressUI_->step("reading profiles");
        }

        // The folder tree's document: its folders only, as the tree shows no files.
        pugi::xml_document document;
        const pugi::xml_node top = document.append_child("DatFiles");
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (found[i]->cached && found[i]->isDirectory) appendEntryElement(top, *found[i], keys[i]);
            progressUI_->step("reading profiles");
        }

        // The members change in one step on the UI thread, where the tree is built from them.
        runOnUiThread(
            this,
            [&] {
                {
                    // saveState reads entries under this mutex. The inner block releases it before
                    // the tree is built, because a std::mutex cannot be locked twice by one
                    // thread, should a handler called meanwhile need it.
                    std::lock_guard lock(libraryMutex);
                    entries = std::move(found);
                    entryById = std::move(byId);
                    idByKey = std::move(idOfKey);
                    keyById = std::move(keyOfId);
                    folderContents = std::move(contents);
                }
                // This call has to finish before refreshProfiles goes on, since the lambda holds
                // references to its locals and the log line below reads the new entries.
                buildFolderTree(document);
            },
            true);
        // entries holds files and folders together, so 12 entries with 9 files are logged as 9
        // profiles in 3 folders.
        logger_->info("{} profiles in {} folders", files, entries.size() - files);
    } catch (const std::exception& error) {
        // An exception thrown before the swap leaves the members holding the previous library.
        logger_->error("refreshing profiles failed due to {}", error.what());
    }
    // Reached after success and after a caught exception alike; the walk may have ended with the
    // marquee still running.
    progressUI_->setMarquee(false, {});
    progressUI_->init(0);
    progressUI_->setText({});
    runOnUiThread(this, [this] { refresh_->setText(QStringLiteral("&Refresh")); }, true);
    // Pairs with beginLibraryChange at the top; an early return added in between would leave the
    // library busy and the controls disabled.
    endLibraryChange();
}

// The controller is null until OnInitDialog has run, hence the test. The lock keeps a refresh from
// replacing entries while they are being written.
bool ProfilerUIDlg::saveState() {
    if (controller_) controller_->saveLayout();
    {
        std::lock_guard lock(libraryMutex);
        saveProfilesCache(profilesXmlPath, datfilesRoot, entries);
    }
    storeState();
    return true;
}

void ProfilerUIDlg::storeState() {
    saveLogColumns(log_, "Profiler/UI/log/colwidth");
    // The same key that setupProfileColumns reads, so the number of columns must stay at three for
    // the stored widths to be taken up again.
    saveLogColumns(profiles_, "Profiler/UI/profiles/colwidth");
}

}  // namespace kavrin
