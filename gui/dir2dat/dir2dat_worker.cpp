// The Dir2Dat page's runs: inputs read on the UI thread, the operation and
// the tree of its datfile on a detached worker thread, the end of the run
// back on the UI thread.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <thread>

#include "dir2dat/dir2dat.h"
#include "foundation/common/strings.h"
#include "foundation/settings/xml_text.h"
#include "gui/dir2dat/dir2dat_page.h"
#include "gui/dir2dat/option_pages.h"
#include "gui/shell/combo_storage.h"
#include "gui/shell/misc_about.h"
#include "gui/shell/page_entries.h"

namespace kavrin {

// Copies everything a run needs into plain values, so the worker thread never has to ask a widget
// for them. Switches and header texts are paired with the engine member or setter they belong to,
// which lets createDir2Dat apply them without knowing them one by one.
Dir2DatInputs Dir2DatUIDlg::readInputs() {
    Dir2DatInputs in;
    in.profile = profile_->getCurrent();
    in.input = input_->getCurrent();
    in.output = output_->getCurrent();
    in.matchDatfile = matchInfo_->isChecked() ? match_->getCurrent() : std::string();
    in.recursive = recursive_->isChecked();
    in.threads = misc_->threads->getCurrent();
    in.logLevel = misc_->logLevel->getCurrent();
    in.addHeader = header_->addHeader->isChecked();
    for (std::size_t i = 0; i < Dir2DatSwitches.size(); ++i)
        in.switches.emplace_back(Dir2DatSwitches[i].member, options_->boxes[i]->isChecked());
    for (std::size_t i = 0; i < Dir2DatHeaderFields.size(); ++i)
        in.header.emplace_back(Dir2DatHeaderFields[i].setter, header_->fields[i]->getCurrent());
    return in;
}

void Dir2DatUIDlg::onStartPressed() {
    // During a run the same button means "Stop", so this test comes first and a second press ends
    // here with nothing cleared or restarted.
    if (stopIfRunning()) return;
    const auto start = std::chrono::steady_clock::now();
    const Dir2DatInputs inputs = readInputs();
    // A refused claim leaves the log, the tree and the cancel state alone. After a successful one
    // every path has to reach finishRun, which ends the run and frees the controls.
    if (!claimUserRun()) return;
    applyLogLevelText(logger_, inputs.logLevel);
    // Has to happen before the worker starts: runDir2Dat asks this handler at its end, and a stop
    // request left from the previous run would turn the new one into "Cancelled".
    cancelHandler_->reset();
    clearRunView();

    // Only the first missing input is reported, in the order profile, input, output. With both
    // paths empty, for instance, the log names the input path alone.
    const char* missing = nullptr;
    if (inputs.profile.empty())
        missing = "Profile Name is required";
    else if (inputs.input.empty())
        missing = "I/O input path is required";
    else if (inputs.output.empty())
        missing = "I/O output file is required";
    if (missing) {
        logger_->error(missing);
        // No thread exists yet, so the run is ended directly, with no tree to show.
        finishRun("failed", nullptr, start);
        return;
    }
    start_->setText(QStringLiteral("S&top"));
    setControlsEnabled(false);
    // The inputs are copied into the thread, but the page is held by a bare pointer and nobody
    // joins the thread, so the page must outlive the run.
    std::thread([this, inputs, start] { runDir2Dat(inputs, start); }).detach();
}

// The engine object is kept from run to run until deferredInit drops it, and it would carry old
// values along. Each setting is therefore assigned every time, including switches that are off and
// texts that are empty.
void Dir2DatUIDlg::createDir2Dat(const Dir2DatInputs& in, const std::shared_ptr<ProgressBar>& progress) {
    if (!dir2dat_) dir2dat_ = std::make_unique<Dir2Dat>(globalSettings);
    Dir2Dat& engine = *dir2dat_;
    // No selection counts as the default, as on the Scanner page.
    engine.setThreads(in.threads.empty() ? "auto" : threadSetting(in.threads));
    engine.recursive = in.recursive;
    // member is a pointer to a bool of Dir2Dat, so this line sets whichever switch the pair names;
    // the header line below calls its setter in the same way.
    for (const auto& [member, on] : in.switches) engine.*member = on;
    engine.addHeader = in.addHeader;
    for (const auto& [setter, text] : in.header) (engine.*setter)(text);
    // Relative paths are taken against the program's folder, as setPaths does.
    engine.setMatchDatFile(in.matchDatfile);
    engine.setProgressBar(progress);
    // The engine shares the page's handler, so the stop request of the start button reaches an
    // operation already under way.
    engine.cancelHandler = cancelHandler_;
    engine.setLogger(logger_);
}

// The outcome starts as "failed" and becomes "Done" only when the paths were accepted, the run
// went through without a stop and the output was written. Every other way through, exceptions
// included, keeps "failed" or ends as "Cancelled".
void Dir2DatUIDlg::runDir2Dat(const Dir2DatInputs& inputs, std::chrono::steady_clock::time_point start) {
    std::string outcome = "failed";
    TreeItemPtr root;
    try {
        auto progress = makeProgressUI(progress_, status_);
        createDir2Dat(inputs, progress);
        if (dir2dat_->setPaths(inputs.input, inputs.output, programFolder)) {
            const pugi::xml_document document = dir2dat_->run();
            if (ranThrough(dir2dat_->runOutcome()) && !cancelHandler_->isCancelled() && dir2dat_->outputWritten()) {
                root = buildResultTree(document);
                outcome = "Done";
            }
        }
        progress->init(0);
    } catch (const std::exception& error) {
        logger_->error("dir2dat {} failed due to {}", inputs.input, error.what());
    }
    // Asked again after the tree is built, because a stop during that work leaves a partial tree.
    // If it comes at the third of 500 sets, the outcome "Done" is replaced and the tree with two
    // sets is dropped.
    if (cancelHandler_->isCancelled()) {
        outcome = "Cancelled";
        root.reset();
    }
    // Widgets may be changed on the UI thread only. Outcome and tree are captured by value, as
    // this function may have returned by the time finishRun is called.
    runOnUiThread(this, [this, outcome, root, start] { finishRun(outcome, root, start); });
}

void Dir2DatUIDlg::finishRun(const std::string& progressText, const TreeItemPtr& root,
                             std::chrono::steady_clock::time_point start) {
    // Without a root, as after a failure or a stop, nothing is put into the tree.
    if (root) {
        QTreeWidgetItem* node = tree_->setRoot(root);
        if (node) tree_->expandItem(node), node->setExpanded(true);
    }
    status_->setText(toQ(progressText));
    setControlsEnabled(true);
    start_->setText(QStringLiteral("S&tart"));
    endRun(start, progressText);
}

// ---- result tree ------------------------------------------------------------------

namespace {

struct HeaderLine {
    const char* label;
    const char* element;
};
// The lines appear in this order. An element the header lacks still gets its line, with nothing
// after the colon, because pugixml gives an empty text for a missing node.
const HeaderLine HeaderLines[] = {{"Name", "name"},         {"Description", "description"}, {"Category", "category"},
                                  {"Version", "version"},   {"Date", "date"},               {"Author", "author"},
                                  {"Email", "email"},       {"Homepage", "homepage"},       {"Url", "url"},
                                  {"Comment", "comment"}};

const std::string& itemText(const TreeItemPtr& item) { return item->text; }

// The document holds its texts as the file does, escaped (toXmlText); the
// tree shows the names themselves, which it escapes as the log does.
std::string stored(const char* text) { return fromXmlText(text); }

// "kind: name [info]" of a rom or disk element.
TreeItemPtr fileNode(int image, const char* kind, const pugi::xml_node& element, const std::string& setName,
                     std::vector<std::pair<std::string, std::string>> info) {
    std::string text = std::string(kind) + ": " + stored(element.attribute("name").value());
    const std::string details = buildInfoText(info, false, ", ");
    // A file without details shows no empty brackets: "rom: a.bin".
    if (!details.empty()) text += " [" + details + "]";
    return makeNode(image, std::move(text), setName);
}

}  // namespace

// Builds plain nodes and no widgets, which is why it can run on the worker thread; finishRun hands
// the result to the tree control. Below "Collection" come the header, if there is one, and then
// one node per set, with its roms before its disks.
TreeItemPtr Dir2DatUIDlg::buildResultTree(const pugi::xml_document& document) {
    auto icon = [this](const char* name) {
        auto found = iconMap.find(name);
        // A name without an icon gets image 0 instead of failing.
        return found == iconMap.end() ? 0 : found->second;
    };
    TreeItemPtr root = makeNode(icon("database"), "Collection", "");
    const pugi::xml_node top = document.document_element();
    const std::string rootName = top.name();
    // An empty document has an empty root name and ends here as well, with the bare "Collection"
    // node as the result.
    if (rootName != "softwarelist" && rootName != "datafile") return root;
    const bool softlist = rootName == "softwarelist";
    if (const pugi::xml_node header = top.child("header")) {
        TreeItemPtr node = makeNode(icon("machine"), "Header", "_Header_");
        for (const auto& line : HeaderLines)
            node->children.push_back(makeNode(
                icon("machine"), std::string(line.label) + ": " + stored(header.child(line.element).text().get()), "_Header_"));
        root->children.push_back(node);
    }
    for (const pugi::xml_node set : top.children(softlist ? "software" : "machine")) {
        if (cancelHandler_ && cancelHandler_->isCancelled()) break;
        const std::string name = stored(set.attribute("name").value());
        // The vectors hold light handles into the document, not copies, so the document must stay
        // alive until the nodes are built.
        std::vector<pugi::xml_node> roms;
        std::vector<pugi::xml_node> disks;
        for (const pugi::xml_node rom : set.children("rom")) roms.push_back(rom);
        for (const pugi::xml_node disk : set.children("disk")) disks.push_back(disk);
        if (softlist) {
            for (const pugi::xml_node part : set.children("part")) {
                for (const pugi::xml_node rom : part.child("dataarea").children("rom")) roms.push_back(rom);
                for (const pugi::xml_node disk : part.child("diskarea").children("disk")) disks.push_back(disk);
            }
        }
        // A set with neither roms nor disks gets no node, so the tree can show fewer sets than the
        // datfile holds.
        if (roms.empty() && disks.empty()) continue;
        std::vector<TreeItemPtr> romNodes;
        std::vector<TreeItemPtr> diskNodes;
        for (const pugi::xml_node rom : roms)
            romNodes.push_back(fileNode(icon("rom"), "rom", rom, name,
                                        {{"size: ", rom.attribute("size").value()},
                                         {"crc: ", rom.attribute("crc").value()},
                                         {"md5: ", rom.attribute("md5").value()},
                                         {"sha1: ", rom.attribute("sha1").value()}}));
        for (const pugi::xml_node disk : disks)
            diskNodes.push_back(fileNode(icon("disk"), "disk", disk, name, {{"sha1: ", disk.attribute("sha1").value()}}));
        // Sorted apart and joined afterwards: in one common sort "disk: ..." would come before
        // "rom: ...". The key is the whole shown text, so files of the same name are ordered by
        // their details.
        stableSortNoCase(romNodes, itemText);
        stableSortNoCase(diskNodes, itemText);
        // The description's brackets are always there, even when empty, while those for
        // manufacturer and year appear only with content: "abc [Abc Game]" or "abc []" when
        // neither is known.
        std::string text = name + " [" + stored(set.child("description").text().get()) + "]";
        const std::string info = buildInfoText(
            {makeManufacturerInfo(stored(set.child(softlist ? "publisher" : "manufacturer").text().get())),
             {"year: ", stored(set.child("year").text().get())}},
            false, ", ");
        if (!info.empty()) text += " [" + info + "]";
        TreeItemPtr node = makeNode(icon("file"), std::move(text), name);
        node->children = std::move(romNodes);
        node->children.insert(node->children.end(), diskNodes.begin(), diskNodes.end());
        root->children.push_back(node);
    }
    return root;
}

}  // namespace kavrin
