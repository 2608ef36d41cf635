/*
 * Keeps the settings as an XML tree under one Settings root, beside a table of registered keys
 * that gives each its type, default and list flag. Loading parses the file into a scratch document
 * and rebuilds the live tree from the registered keys alone, so what no key covers is dropped.
 * Values pass through validateValue to setValue, while Text keys are copied as whole subtrees. The
 * constructor registers keys but writes no values, so defaults enter the tree only when load runs.
 * One mutex guards loading, saving, reading and writing.
 */
#include "foundation/settings/settings.h"

#include "foundation/run/stop_signals.h"

#include "foundation/common/strings.h"
#include "foundation/settings/xml_file.h"

namespace kavrin {

namespace {

int activeValue(const pugi::xml_node& node) {
    int value = -1;
    // Returns -1 outright rather than value, which the failed conversion may have changed.
    if (!textToInt(node.attribute("active").value(), value)) return -1;
    return value;
}

// Value of a node found by XPath: an attribute's or text node's own value,
// otherwise the element's first text or CDATA child.
std::string nodeText(const pugi::xpath_node& found) {
    // An XPath result holds either an attribute or a node; for an attribute, node() is null, so
    // this test comes first.
    if (found.attribute()) return found.attribute().value();
    pugi::xml_node node = found.node();
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) return node.value();
    return node.child_value();
}

}  // namespace

Settings::Settings() {
    root_ = document_.append_child("Settings");
    // The step captures this and runs on the watcher thread, so the object must stay alive at this
    // address while the step is registered.
    setLastStopStep(this, [this] { removeTempFoldersAtStop(); });

    registerEntry("TypeNames/Bios", "bios", SettingType::Name, false);
    registerEntry("TypeNames/Default", "default", SettingType::Name, false);
    registerEntry("TypeNames/Mechanical", "mechanical", SettingType::Name, false);
    registerEntry("TypeNames/Device", "device", SettingType::Name, false);
    registerEntry("TypeNames/BiosSplit", "bios_", SettingType::Name, false);
    registerEntry("TempFolder", "", SettingType::Path, false);
    registerEntry("HashFolder", "", SettingType::Path, false);
    registerEntry("CHDVersion", "5", SettingType::Int, false);
    registerEntry("CHDVersionNoBadDump", "true", SettingType::Bool, false);

    // The GUI's page state.
    for (const char* key : {"Kavrin/UI/activeTab", "Scanner/UI/activeTab", "Rebuilder/UI/activeTab",
                            "Dir2Dat/UI/activeTab"})
        registerEntry(key, "", SettingType::Int, false);
    // The key names the list's parent node; load reads its "item" children and checks each one as
    // an Int.
    for (const char* key : {"Rebuilder/UI/log/colwidth", "Scanner/UI/log/colwidth", "Profiler/UI/log/colwidth",
                            "Profiler/UI/profiles/colwidth", "Dir2Dat/UI/log/colwidth"})
        registerEntry(key, "", SettingType::Int, true);
    // A source is an XML path or an emulator command: kept as typed.
    for (const char* key : {"Rebuilder/UI/xml", "Scanner/UI/xml"}) registerEntry(key, "", SettingType::Text, true);
    for (const char* key :
         {"Rebuilder/UI/log/autoscroll", "Scanner/UI/log/autoscroll", "Profiler/UI/log/autoscroll",
          "Dir2Dat/UI/log/autoscroll", "Rebuilder/UI/tree/show_complete", "Rebuilder/UI/tree/show_incomplete",
          "Rebuilder/UI/tree/show_complete_sl", "Rebuilder/UI/tree/show_incomplete_sl",
          "Rebuilder/UI/tree/info/cloneof", "Rebuilder/UI/tree/info/sampleof", "Rebuilder/UI/tree/info/romcrc32",
          "Rebuilder/UI/tree/info/disksha1", "Scanner/UI/tree/show_partly", "Scanner/UI/tree/show_fully",
          "Scanner/UI/tree/show_partly_sl", "Scanner/UI/tree/show_fully_sl", "Scanner/UI/tree/info/cloneof",
          "Scanner/UI/tree/info/sampleof", "Scanner/UI/tree/info/romcrc32", "Scanner/UI/tree/info/disksha1"})
        registerEntry(key, "true", SettingType::Bool, false);
    for (const char* key :
         {"Kavrin/UI/linkScannerRebuilder", "Rebuilder/UI/tree/show_complete_existing",
          "Rebuilder/UI/tree/show_incomplete_existing", "Rebuilder/UI/tree/show_complete_existing_sl",
          "Rebuilder/UI/tree/show_incomplete_existing_sl", "Rebuilder/UI/tree/info/romof",
          "Rebuilder/UI/tree/info/bios", "Rebuilder/UI/tree/info/manufacturer", "Rebuilder/UI/tree/info/year",
          "Rebuilder/UI/tree/info/sourcefile", "Rebuilder/UI/tree/info/size", "Rebuilder/UI/tree/info/romsize",
          "Rebuilder/UI/tree/info/romsha1", "Scanner/UI/tree/show_complete", "Scanner/UI/tree/show_empty",
          "Scanner/UI/tree/show_complete_sl", "Scanner/UI/tree/show_empty_sl", "Scanner/UI/tree/info/romof",
          "Scanner/UI/tree/info/bios", "Scanner/UI/tree/info/manufacturer", "Scanner/UI/tree/info/year",
          "Scanner/UI/tree/info/sourcefile", "Scanner/UI/tree/info/size", "Scanner/UI/tree/info/romsize",
          "Scanner/UI/tree/info/romsha1", "Scanner/UI/tree/restoreselection"})
        registerEntry(key, "false", SettingType::Bool, false);
    // The list flag makes no difference to load for Text keys: they are copied with whatever
    // children they have.
    for (const char* key :
         {"Rebuilder/UI/settingsMap", "Scanner/UI/settingsMap", "Dir2Dat/UI/settingsMap", "Scanner/UI/slhash",
          "Rebuilder/UI/slhash", "Kavrin/UI/window/uicMain", "Scanner/UI/window/uicTree",
          "Scanner/UI/window/uicSettings", "Scanner/UI/window/uicScanBt", "Rebuilder/UI/window/uicTree",
          "Rebuilder/UI/window/uicSettings", "Rebuilder/UI/window/uicRebuildBt",
          "Profiler/UI/window/uicListProfiles", "Profiler/UI/window/uicTreeProfiles",
          "Profiler/UI/window/uicRefreshBt", "Dir2Dat/UI/window/uicTree", "Dir2Dat/UI/window/uicSettings",
          "Dir2Dat/UI/window/uicRebuildBt"})
        registerEntry(key, "", SettingType::Text, false);
    registerEntry("Dir2Dat/UI/xml", "", SettingType::Text, true);
}

void Settings::registerEntry(const std::string& key, const std::string& defaultValue, SettingType type,
                             bool isList, std::set<std::string> choices) {
    // The first registration of a key wins. A repeat changes nothing and adds no second place in
    // keyOrder_, so load handles each key once and builds the tree in registration order.
    auto [it, inserted] = entries_.try_emplace(key, SettingEntry{std::move(choices), isList, type, defaultValue});
    if (inserted) keyOrder_.push_back(key);
}

void Settings::load(const std::filesystem::path& path) {
    // Held for the whole rebuild, so another thread's getValue or save waits instead of seeing a
    // half-filled tree.
    std::lock_guard lock(documentMutex_);
    pugi::xml_document scratch;
    std::string reason;
    const bool parsed = loadXmlFile(scratch, path, reason, EscapedNames::Always);

    // The reset destroys the node root_ points at, so root_ must be set again before anything is
    // written.
    document_.reset();
    root_ = document_.append_child("Settings");

    for (const auto& key : keyOrder_) {
        const SettingEntry& entry = entries_.at(key);
        const std::string query = "/Settings/" + key;
        if (entry.type != SettingType::Text) {
            if (!entry.isList) {
                // The default stands when the file didn't parse or lacks the key. A node that is
                // present but empty counts as found: an empty TypeNames/Bios stays empty, since an
                // empty name passes the check, and doesn't become "bios".
                std::string value = entry.defaultValue;
                if (parsed) {
                    if (auto found = scratch.select_node(query.c_str())) value = nodeText(found);
                }
                validateValue(key, value, entry, {});
            } else if (parsed) {
                auto found = scratch.select_node(query.c_str());
                // A list missing from the file leaves no node behind, unlike a single value, which
                // gets its default.
                if (!found || !found.node()) continue;
                // Passed along with every item, because setValue writes it on the items' parent. A
                // list without items therefore loses its active attribute.
                const std::string active = found.node().attribute("active").value();
                for (auto item : found.node().children("item"))
                    validateValue(key + "/item", item.child_value(), entry, active);
            }
            continue;
        }

        // Text keys are copied whole, whatever the parse status: a file that
        // parsed only partly still gives up the subtrees the parser built.
        auto parts = splitString(key, "/");
        if (parts.empty()) continue;
        const std::string last = parts.back();
        parts.pop_back();
        pugi::xml_node parent = root_;
        // For "Rebuilder/UI/xml" this finds or creates Rebuilder and UI. The xml node itself is
        // left to the copy below, which brings its own name, attributes and children; creating it
        // here would double it.
        for (const auto& part : parts) {
            pugi::xml_node child = parent.child(part.c_str());
            parent = child ? child : parent.append_child(part.c_str());
        }
        if (auto found = scratch.select_node(query.c_str()); found && found.node())
            parent.append_copy(found.node());
    }
}

bool Settings::save(const std::filesystem::path& path) const {
    std::string reason;
    return save(path, reason);
}

bool Settings::save(const std::filesystem::path& path, std::string& reason) const {
    std::lock_guard lock(documentMutex_);
    // Saved at the start of every run: most times with the bytes it holds.
    return writeXmlFile(document_, path, reason, true);
}

std::string Settings::getValue(const std::string& query) const {
    std::lock_guard lock(documentMutex_);
    // The search starts at root_, so a query is written like a key, "TypeNames/Bios", without the
    // Settings element.
    auto found = root_.select_node(query.c_str());
    if (!found) return {};
    return nodeText(found);
}

// A refused value is replaced by the entry's default, not rejected, so the key is written either
// way. "yes" for CHDVersionNoBadDump becomes "true". The default itself isn't checked, which lets
// Int keys have an empty one.
void Settings::validateValue(const std::string& key, const std::string& value, const SettingEntry& entry,
                             const std::string& active) {
    bool valid = true;
    switch (entry.type) {
        case SettingType::Name:
            valid = value.find_first_of(illegalNameCharacters) == std::string::npos;
            break;
        case SettingType::Path:
            valid = value.find_first_of(illegalPathCharacters) == std::string::npos;
            break;
        case SettingType::Choice:
            valid = entry.choices.contains(value);
            break;
        case SettingType::Bool:
            // Case matters: "True" is refused and gives the default.
            valid = value == "true" || value == "false";
            break;
        case SettingType::Int: {
            int ignored = 0;
            valid = textToInt(value, ignored);
            break;
        }
        case SettingType::Text:
            break;
    }
    setValue(key, valid ? value : entry.defaultValue, entry.isList, active);
}

void Settings::setValue(const std::string& key, const std::string& value, bool isList, const std::string& active) {
    // load calls down to here with this mutex already held, so it has to be a recursive one.
    std::lock_guard lock(documentMutex_);
    auto parts = splitString(key, "/");
    if (parts.empty()) return;
    pugi::xml_node node = root_;
    bool existed = true;
    for (const auto& part : parts) {
        pugi::xml_node child = node.child(part.c_str());
        // Overwritten for each part, so after the loop it tells only whether the last one was
        // there.
        existed = static_cast<bool>(child);
        node = existed ? child : node.append_child(part.c_str());
    }
    // The first item uses the node the loop has just created; later ones find it there and append
    // a sibling. For "Scanner/UI/log/colwidth/item", three calls give three items under colwidth.
    // Setting a list again thus adds to it, while a plain key is overwritten.
    if (isList && existed) node = node.parent().append_child(parts.back().c_str());
    // Goes on the parent, which for a list key ending in "/item" is the list node. An empty active
    // leaves an existing attribute as it is.
    if (!active.empty()) {
        pugi::xml_node parent = node.parent();
        pugi::xml_attribute attr = parent.attribute("active");
        if (!attr) attr = parent.append_attribute("active");
        attr.set_value(active.c_str());
    }
    node.text().set(value.c_str());
}

// Reads two levels of items: the outer ones carry a source in their "xml" attribute, the inner
// ones an option in "name". The result is a copy, usable after the lock is gone; an absent key
// gives an empty map.
SettingsMap Settings::getSettingsMap(const std::string& key) const {
    std::lock_guard lock(documentMutex_);
    SettingsMap result;
    auto found = root_.select_node(key.c_str());
    if (!found || !found.node()) return result;
    for (auto sourceItem : found.node().children("item")) {
        std::string source = sourceItem.attribute("xml").value();
        std::unordered_map<std::string, std::vector<std::pair<std::string, int>>> options;
        for (auto option : sourceItem.children("item")) {
            // Options repeated under one source gather their values in the same list.
            auto& values = options[option.attribute("name").value()];
            // An option with nested items gives one value for each, with that item's own active
            // number; otherwise its own text is its single value.
            if (option.child("item")) {
                for (auto value : option.children("item")) values.emplace_back(value.child_value(), activeValue(value));
            } else {
                values.emplace_back(option.child_value(), activeValue(option));
            }
        }
        // When two items name the same source, the first is kept and the later one dropped.
        result.try_emplace(std::move(source), std::move(options));
    }
    return result;
}

std::filesystem::path Settings::resolveHashFolder() const {
    const std::string folder = getValue("HashFolder");
    if (folder.empty()) return {};
    // A relative folder is resolved against the working directory at the time of the call, so the
    // answer can change if the process changes directory.
    return addLongPathPrefix(std::filesystem::absolute(folder));
}

SettingsPtr makeSettings() { return std::make_shared<Settings>(); }

// Throws filesystem_error when the link can't be read, as no error code is passed.
std::filesystem::path getExeFolder() {
    // The Windows design caps the module name at 260 characters; the link
    // here has no such limit and is taken whole.
    return addLongPathPrefix(std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

std::string getSettingsFileName() { return "settings.xml"; }

}  // namespace kavrin
