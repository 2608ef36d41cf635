// Typed accessors of the settings document for the GUI's stored state:
// rectangles, switches, lists with a selected entry, and settings maps.
#include <cmath>

#include "foundation/common/strings.h"
#include "foundation/settings/settings.h"

namespace kavrin {

namespace {

// lround rounds halves away from zero, so both signs behave alike. At a scale of 1.25, -101 is
// stored as -81 (from -80.8) and read back as -101 (from -101.25); a plain cast would store -80
// and return -100.
int scaled(double value, double factor) { return static_cast<int>(std::lround(value * factor)); }

// Appends without looking for an existing attribute, so the node must not carry "active" yet. For
// -1 nothing is written, which getList reads back as -1.
void setActive(pugi::xml_node node, int active) {
    if (active == -1) return;
    node.append_attribute("active").set_value(active);
}

}  // namespace

// Takes no lock itself: callers hold documentMutex_ across this call and their change to the node.
// Empty parts are skipped, so "a//b" is "a/b", and a key without any named part gives root_
// itself.
pugi::xml_node Settings::ensureElement(const std::string& key) {
    pugi::xml_node node = root_;
    for (const auto& part : splitString(key, "/")) {
        if (part.empty()) continue;
        pugi::xml_node child = node.child(part.c_str());
        node = child ? child : node.append_child(part.c_str());
    }
    return node;
}

void Settings::setValue(const std::string& key, const std::string& value) {
    std::lock_guard lock(documentMutex_);
    ensureElement(key).text().set(value.c_str());
}

bool Settings::getRect(const std::string& key, Rect& rect, double scale) const {
    const auto parts = splitString(getValue(key), " ");
    if (parts.size() != 4) return false;
    // Parsed here first, so that a bad fourth number can't leave rect half changed.
    int values[4] = {};
    for (std::size_t i = 0; i < 4; ++i)
        if (!textToInt(parts[i], values[i])) return false;
    rect = {scaled(values[0], scale), scaled(values[1], scale), scaled(values[2], scale), scaled(values[3], scale)};
    return true;
}

void Settings::setRect(const std::string& key, const Rect& rect, double scale) {
    // A scale of zero or below counts as 1, which avoids a division by zero.
    const double inverse = scale > 0 ? 1.0 / scale : 1.0;
    setValue(key, std::to_string(scaled(rect.left, inverse)) + " " + std::to_string(scaled(rect.top, inverse)) + " " +
                      std::to_string(scaled(rect.right, inverse)) + " " +
                      std::to_string(scaled(rect.bottom, inverse)));
}

bool Settings::getBool(const std::string& key) const {
    const std::string text = getValue(key);
    // front() must not be called on an empty string; a key without text thus reads as false.
    if (text.empty()) return false;
    const char first = text.front();
    return first == '1' || first == 't' || first == 'T' || first == 'y' || first == 'Y';
}

SettingsList Settings::getList(const std::string& key) const {
    std::lock_guard lock(documentMutex_);
    SettingsList list{{}, -1};
    // The key is evaluated as an XPath query here, while setList walks it as a plain path; a
    // simple slash path suits both.
    auto found = root_.select_node(key.c_str());
    if (!found || !found.node()) return list;
    if (!textToInt(found.node().attribute("active").value(), list.second)) list.second = -1;
    // Items without text are kept as empty strings, so the active index still fits the positions.
    for (auto item : found.node().children("item")) list.first.emplace_back(item.child_value());
    return list;
}

void Settings::setList(const std::string& key, const SettingsList& list) {
    std::lock_guard lock(documentMutex_);
    pugi::xml_node node = ensureElement(key);
    node.remove_children();
    // Without this, a list saved with -1 would keep the previous selection, as setActive then
    // writes nothing.
    node.remove_attribute("active");
    setActive(node, list.second);
    for (const auto& entry : list.first) node.append_child("item").text().set(entry.c_str());
}

void Settings::setSettingsMap(const std::string& key, const SettingsMap& map) {
    std::lock_guard lock(documentMutex_);
    pugi::xml_node node = ensureElement(key);
    node.remove_children();
    for (const auto& [source, options] : map) {
        pugi::xml_node sourceItem = node.append_child("item");
        sourceItem.append_attribute("xml").set_value(source.c_str());
        for (const auto& [name, values] : options) {
            pugi::xml_node option = sourceItem.append_child("item");
            option.append_attribute("name").set_value(name.c_str());
            // A single value sits directly in the option's element, with its own "active"; none or
            // several become nested items, so an empty vector leaves an option with only its name.
            if (values.size() == 1) {
                option.text().set(values.front().first.c_str());
                setActive(option, values.front().second);
                continue;
            }
            for (const auto& [value, active] : values) {
                pugi::xml_node item = option.append_child("item");
                item.text().set(value.c_str());
                setActive(item, active);
            }
        }
    }
}

}  // namespace kavrin
