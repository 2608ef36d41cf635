#include "gui/profiler/profiler_page.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <thread>

#include "foundation/strings.h"
#include "foundation/xml_file.h"
#include "gui/shell/tree_ctrl.h"
#include "gui/shell/ui_controller.h"

namespace fs = std::filesystem;

namespace kavrin {

namespace {

const char* const IconNames[] = {"folder_red", "folder_green", "folder_blue", "folder_grey", "folder_black",
                                 "file_red",   "file_green",   "file_blue",   "file_grey",   "file_black"};

// The profile list's columns: stored unscaled widths when the key holds
// exactly three, each entry that is not a number keeping its default.
void setupProfileColumns(CFastListCtrl* list) {
    const int defaults[3] = {315, 52, 108};
    int widths[3] = {scaledByDpi(defaults[0]), scaledByDpi(defaults[1]), scaledByDpi(defaults[2])};
    const auto stored = globalSettings ? globalSettings->getList("Profiler/UI/profiles/colwidth").first
                                       : std::vector<std::string>{};
    for (std::size_t i = 0; stored.size() == 3 && i < 3; ++i)
        if (int width = 0; textToInt(stored[i], width)) widths[i] = scaledByDpi(width);
    list->setColumnCount(3);
    list->setHeaderLabels({QStringLiteral("Profile"), QStringLiteral("Version"), QStringLiteral("Timestamp")});
    for (int i = 0; i < 3; ++i) list->setColumnWidth(i, widths[i]);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
}

// name, version and description of a datfile's header; empty when it has none.
void readDatHeader(DirFile& entry) {
    pugi::xml_document document;
    std::string reason;
    if (!loadXmlFile(document, entry.path, reason)) return;
    const pugi::xml_node header = document.document_element().child("header");
    entry.datName = header.child("name").text().get();
    entry.datVersion = header.child("version").text().get();
    entry.datDescription = header.child("description").text().get();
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
    status_ = add(IdStatus, new QLabel(QStringLiteral("0%")), 7, 273, 419, 8);
    status_->setAlignment(Qt::AlignCenter);
    progress_ = add(IdProgress, new QProgressBar, 7, 285, 419, 8);
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    refresh_ = add(IdRefresh, new QPushButton(QStringLiteral("&Refresh")), 433, 276, 64, 17);
    refresh_->setDefault(true);
    log_ = add(IdLog, new CFastListCtrl, 7, 299, 490, 75);
    connect(refresh_, &QPushButton::clicked, this, [this] { onRefreshClicked(); });
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { onTreeSelChanged(); });
    profiles_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    profiles_->setRootIsDecorated(false);
    connect(profiles_, &QTreeWidget::itemDoubleClicked, this, [this] { onProfileDoubleClick(); });
    for (QTreeWidget* control : {static_cast<QTreeWidget*>(tree_), static_cast<QTreeWidget*>(profiles_),
                                 static_cast<QTreeWidget*>(log_)})
        control->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { onTreeContextMenu(at); });
    connect(profiles_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { onListContextMenu(at); });
    connect(log_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { onLogContextMenu(at); });
    logger_ = makePageLogger("ListControlLoggerProfiler", log_, "Profiler/UI/log/autoscroll");
}

ProfilerUIDlg::~ProfilerUIDlg() = default;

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
    controller->captureLayout();
    controller_ = std::move(controller);
    progressUI_ = makeProgressUI(progress_, status_);
    // No sub-pages: the page reports its own start-up.
    postPageInitialised(this);
}

void ProfilerUIDlg::deferredInit() {
    iconIndex.clear();
    std::vector<QIcon> icons;
    for (int i = 0; i < static_cast<int>(std::size(IconNames)); ++i) {
        iconIndex[IconNames[i]] = i;
        icons.push_back(style()->standardIcon(i < 5 ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
    }
    tree_->setImageList(icons);
    log_->deleteAllItems();
    profiles_->deleteAllItems();
    tree_->deleteAllItems();
    setupLogColumns(log_, "Profiler/UI/log/colwidth");
    setupProfileColumns(profiles_);
    finishPageStartUp();
    startRefresh();
}

void ProfilerUIDlg::onRefreshClicked() { startRefresh(); }

void ProfilerUIDlg::startRefresh() {
    std::thread([this] { refreshProfiles(); }).detach();
}

void ProfilerUIDlg::refreshProfiles() {
    if (!beginLibraryChange()) return;
    runOnUiThread(
        this,
        [this] {
            profiles_->deleteAllItems();
            tree_->deleteAllItems();
        },
        true);
    try {
        progressUI_->setMarquee(true, "refreshing profiles");
        std::error_code ec;
        fs::create_directories(datfilesRoot, ec);
        // The cache, indexed by key: the first entry read of a key wins.
        std::map<std::string, DirFilePtr> cache;
        for (auto& entry : readProfilesCache(profilesXmlPath, datfilesRoot)) cache.emplace(entryKey(entry), entry);
        std::vector<DirFilePtr> found;
        for (auto it = fs::recursive_directory_iterator(datfilesRoot, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const fs::directory_entry& item = *it;
            if (item.is_directory()) {
                found.push_back(std::make_shared<DirFile>(item));
                continue;
            }
            const std::string extension = toLower(item.path().extension().string());
            if (!item.is_regular_file() || (extension != ".xml" && extension != ".dat")) continue;
            auto entry = std::make_shared<DirFile>(item);
            auto cached = cache.find(entryKey(entry));
            if (cached != cache.end() && cached->second->date == entry->date && cached->second->size == entry->size) {
                entry->status = cached->second->status;
                entry->datName = cached->second->datName;
                entry->datVersion = cached->second->datVersion;
                entry->datDescription = cached->second->datDescription;
            } else {
                readDatHeader(*entry);
                ++headersRead;
            }
            found.push_back(entry);
        }
        if (ec) logger_->error("can't read {} due to {}", pathText(datfilesRoot), ec.message());
        std::sort(found.begin(), found.end(), [](const DirFilePtr& a, const DirFilePtr& b) { return a->path < b->path; });
        std::size_t files = 0;
        pugi::xml_document folders;
        pugi::xml_node top = folders.append_child("DatFiles");
        {
            std::lock_guard lock(libraryMutex);
            entries = found;
            entryById.clear();
            idByKey.clear();
            keyById.clear();
            folderContents.clear();
            folderContents[""];
            for (const auto& entry : entries) {
                const std::string key = entryKey(entry);
                entryById[entry->id] = entry;
                idByKey.emplace(key, entry->id);
                keyById[entry->id] = key;
                if (entry->isDirectory) {
                    folderContents[key];
                    appendEntryElement(top, *entry, key);
                } else {
                    folderContents[fs::path(key).parent_path().generic_string()].push_back(entry->id);
                    ++files;
                }
            }
        }
        runOnUiThread(this, [this, &folders] { buildFolderTree(folders); }, true);
        progressUI_->setMarquee(false, {});
        logger_->info("{} profiles in {} folders", files, entries.size() - files);
    } catch (const std::exception& error) {
        progressUI_->setMarquee(false, {});
        logger_->error("refreshing profiles failed due to {}", error.what());
    }
    endLibraryChange();
}

bool ProfilerUIDlg::saveState() {
    if (controller_) controller_->saveLayout();
    {
        std::lock_guard lock(libraryMutex);
        saveProfilesCache(profilesXmlPath, datfilesRoot, entries);
    }
    saveLogColumns(log_, "Profiler/UI/log/colwidth");
    saveLogColumns(profiles_, "Profiler/UI/profiles/colwidth");
    return true;
}

}  // namespace kavrin
