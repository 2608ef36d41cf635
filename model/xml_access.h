#pragma once
// Reading datfile elements: a missing element, attribute or text reads as "".
#include <cstring>
#include <string>

#include <pugixml.hpp>

namespace kavrin {

inline std::string attributeText(pugi::xml_node node, const char* name) {
    return node.attribute(name).value();
}

// "yes" exactly; anything else, a missing attribute included, is no.
inline bool attributeIsYes(pugi::xml_node node, const char* name) {
    return std::strcmp(node.attribute(name).value(), "yes") == 0;
}

inline std::string childText(pugi::xml_node node, const char* name) { return node.child(name).text().get(); }

// Attribute value, or "default" when it is missing or empty.
inline std::string attributeOrDefault(pugi::xml_node node, const char* name) {
    const char* value = node.attribute(name).value();
    return *value ? std::string(value) : std::string("default");
}

}  // namespace kavrin
