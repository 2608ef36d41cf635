// A bounded, deterministic mutation run over datfiles: machine lists,
// software lists and collections with broken bytes, and well-formed ones
// whose references (romof, cloneof, sampleof, device_ref, merge) point
// anywhere, at nothing or in loops. Loading, repairing, building the views
// in every merge mode and the hash maps must end cleanly, never crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include <pugixml.hpp>

#include "foundation/settings/settings.h"
#include "model/datfile_open.h"
#include "model/view_builder.h"
#include "support/mutation.h"

namespace kavrin::test {
namespace {

namespace fs = std::filesystem;

fs::path seedPath(const std::string& name) { return fs::path(KAVRIN_TEST_DATA_DIR) / "model" / name; }

// Rewires the references of a well-formed datfile: a handful of attributes
// set to another machine's name, the machine's own name, a missing name or
// an empty text; now and then a machine doubled or removed.
std::string rewire(const std::string& seed, std::mt19937& gen) {
    pugi::xml_document document;
    if (!document.load_string(seed.c_str())) return seed;
    std::vector<pugi::xml_node> machines, items;
    for (auto node : document.select_nodes("//machine | //game | //software")) machines.push_back(node.node());
    for (auto node : document.select_nodes("//rom | //disk | //sample | //device_ref")) items.push_back(node.node());
    if (machines.empty()) return seed;
    auto pick = [&](const std::vector<pugi::xml_node>& from) { return from[gen() % from.size()]; };
    auto someName = [&]() -> std::string {
        switch (gen() % 4) {
            case 0: return "";
            case 1: return "missing" + std::to_string(gen() % 3);
            default: return pick(machines).attribute("name").value();
        }
    };
    auto set = [](pugi::xml_node node, const char* name, const std::string& value) {
        auto attribute = node.attribute(name);
        if (!attribute) attribute = node.append_attribute(name);
        attribute.set_value(value.c_str());
    };
    const int edits = 1 + static_cast<int>(gen() % 8);
    for (int i = 0; i < edits; ++i) {
        auto machine = pick(machines);
        switch (gen() % 9) {
            case 0: set(machine, "romof", someName()); break;
            case 1: set(machine, "cloneof", someName()); break;
            case 2: set(machine, "sampleof", someName()); break;
            case 3: set(machine, "romof", machine.attribute("name").value()); break;
            case 4: set(machine, gen() % 2 ? "isbios" : "isdevice", gen() % 2 ? "yes" : "no"); break;
            case 5: machine.parent().insert_copy_after(machine, machine); break;
            case 6:
                if (!items.empty()) {
                    auto item = pick(items);
                    set(item, std::string(item.name()) == "device_ref" ? "name" : "merge", someName());
                }
                break;
            case 7:
                if (!items.empty()) set(pick(items), gen() % 2 ? "size" : "crc", gen() % 2 ? "-1" : "ffffffffffff");
                break;
            default: set(machine, "name", someName()); break;
        }
    }
    std::ostringstream out;
    document.save(out, "", pugi::format_raw);
    return out.str();
}

// At least as many as the sanitizer build checked in the six seconds it was
// once given on a fast machine: some seven seconds of it on a quiet one.
constexpr int kDatfileCases = 500;

TEST(DatFileFuzz, MutatedDatfilesLoadOrFailCleanly) {
    std::vector<std::string> seeds;
    for (const char* name : {"listxml_excerpt.xml", "hash_neogeo_excerpt.xml", "listsoftware_excerpt.xml"})
        seeds.push_back(readFile(seedPath(name)));
    ScratchFolder scratch;
    const auto input = scratch / "dat.xml";
    // The collection finds its lists' hash files here.
    writeFile(scratch / "neogeo.xml", seeds[1]);
    const HashFileMap hashFiles{{"neogeo", scratch / "neogeo.xml"}};
    const auto quiet = makeNullLogger();
    auto settings = std::make_shared<Settings>();
    settings->load(scratch / "no-settings.xml");
    // A fixed number of cases from a fixed seed: every machine checks the
    // same ones, however fast it is.
    std::mt19937 gen(20261213);
    int loaded = 0, refused = 0, iterations = 0;
    for (; iterations < kDatfileCases; ++iterations) {
        const auto& seed = seeds[gen() % seeds.size()];
        writeFile(input, gen() % 3 == 0 ? mutate(seed, gen) : rewire(seed, gen));
        auto datFile = openDatFile(input, hashFiles, quiet);
        if (!datFile) {
            ++refused;
            continue;
        }
        ++loaded;
        datFile->load(gen() % 2 == 0, quiet);
        const int mode = static_cast<int>(gen() % 4);
        ViewBuilder builder(datFile, quiet, settings, std::make_shared<CancelHandlerNIL>(), mode, "#BIOS#/#YEAR#",
                            "scanner");
        auto selected = builder.selectMachines(gen() % 2 ? "" : ".*o.*", {}, gen() % 2 == 0);
        builder.buildViews(selected, gen() % 2 == 0);
        builder.buildHashMaps();
        builder.buildDestinationPatterns("/out");
        for (const auto& [name, view] : builder.views) {
            view->getRoms();
            view->getDisks();
            view->getSamples();
        }
    }
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
    std::printf("%d iterations: %d loaded, %d refused\n", iterations, loaded, refused);
}

}  // namespace
}  // namespace kavrin::test
