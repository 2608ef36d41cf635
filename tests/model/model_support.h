/*
 * Turns inline XML or an excerpt file into a loaded DatFile, then picks machines and names out of
 * it so that tests can compare plain string vectors. Both loaders run load before they return, so
 * the machine map is ready for machineOf. The checks in here are EXPECT ones, which record a
 * failure and go on, so a null pointer can still reach the caller.
 */
#pragma once
// Datfiles from inline XML or from the excerpts under tests/data/model.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "model/datfile_open.h"
#include "model/machine.h"

namespace kavrin::test {

inline std::filesystem::path modelData(const std::string& name) {
    return std::filesystem::path(KAVRIN_TEST_DATA_DIR) / "model" / name;
}

inline DocumentPtr parseText(const std::string& xml) {
    auto document = std::make_shared<pugi::xml_document>();
    EXPECT_TRUE(document->load_string(xml.c_str())) << xml;
    return document;
}

// Parsed, typed by its document element and loaded.
inline std::shared_ptr<DatFile> loadText(const std::string& xml, const Logger& logger, bool quiet = false) {
    auto datFile = makeDatFile(parseText(xml));
    datFile->load(quiet, logger);
    return datFile;
}

inline std::shared_ptr<DatFile> loadFile(const std::string& name, const Logger& logger, bool quiet = false) {
    auto datFile = openDatFile(modelData(name), {}, logger);
    EXPECT_TRUE(datFile) << name;
    if (datFile) datFile->load(quiet, logger);
    return datFile;
}

// The key is the full name: a software item needs its list prefix, as in "l#s".
inline MachinePtr machineOf(const std::shared_ptr<DatFile>& datFile, const std::string& fullName) {
    const auto& map = datFile->machineMap();
    auto it = map.find(fullName);
    EXPECT_NE(it, map.end()) << fullName;
    return it == map.end() ? nullptr : it->second;
}

inline std::vector<std::string> namesOf(const std::vector<MachinePtr>& machines) {
    std::vector<std::string> names;
    for (const auto& m : machines) names.push_back(m ? m->getName() : "<null>");
    return names;
}

// Takes a range of pointers to roms, disks or samples and keeps their order.
template <class Items>
std::vector<std::string> itemNames(const Items& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item->getName());
    return names;
}

}  // namespace kavrin::test
