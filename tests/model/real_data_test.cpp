// The whole real data: MAME's full -listxml (made at test time) and every
// software list of its hash folder, loaded and presented in all four modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "model/software_list.h"
#include "model/view_builder.h"
#include "model/views.h"
#include "model_support.h"
#include "support/temp_dir.h"

using namespace kavrin;
using namespace kavrin::test;
namespace fs = std::filesystem;

namespace {

const fs::path kMame = "/usr/games/mame";
const fs::path kHashFolder = "/usr/share/games/mame/hash";

std::size_t countChildren(pugi::xml_node parent, const char* name) {
    std::size_t count = 0;
    for ([[maybe_unused]] auto child : parent.children(name)) ++count;
    return count;
}

// Builds the member lists of every view the view builder makes in the mode.
std::size_t buildAllViews(const std::shared_ptr<DatFile>& datFile, MergeMode mode, const Logger& logger) {
    ViewBuilder builder(datFile, logger, nullptr, nullptr, static_cast<int>(mode), {}, "scanner");
    auto built = builder.buildViews({}, mode == MergeMode::StandAlone);
    // In these two modes each machine counts as selected when the selection is empty, so the count
    // must equal the map. Full mode folds clones into their parent's set, and the count is left
    // unchecked there and in standalone mode.
    if (mode == MergeMode::Split || mode == MergeMode::NonMerged) {
        EXPECT_EQ(built.selectedCount, datFile->machineMap().size());
    }
    std::size_t members = 0;
    // The sum only has to be above zero for the caller; the point is that each view has to produce
    // its three lists over real data.
    for (const auto& [name, view] : builder.views) {
        members += view->getRoms().size() + view->getDisks().size() + view->getSamples().size();
        // The result is dropped: the call is here to run the size calculation on each view too.
        view->getSize();
    }
    return members;
}

void buildEveryMode(const std::shared_ptr<DatFile>& datFile, const Logger& logger) {
    for (MergeMode mode : {MergeMode::Split, MergeMode::Full, MergeMode::StandAlone, MergeMode::NonMerged})
        EXPECT_GT(buildAllViews(datFile, mode, logger), 0u) << "mode " << static_cast<int>(mode);
}

// Keyed by the file name without its extension, so "neogeo.xml" gives "neogeo". An absent folder
// gives an empty map, which makes the callers skip their test.
std::map<std::string, fs::path> hashFilesByList() {
    std::map<std::string, fs::path> files;
    // The directory iterator would throw on a folder that does not exist.
    if (!fs::is_directory(kHashFolder)) return files;
    for (const auto& entry : fs::directory_iterator(kHashFolder))
        if (entry.path().extension() == ".xml") files.emplace(entry.path().stem().string(), entry.path());
    return files;
}

}  // namespace

TEST(RealData, FullListXmlInAllFourModes) {
    TempDir dir;
    const fs::path listXml = dir / "listxml.xml";
    // The order matters: the size is asked only after the command has succeeded, when the shell's
    // redirection has made the file. An absent file would make file_size throw.
    if (!fs::exists(kMame) ||
        run(kMame.string() + " -listxml > '" + listXml.string() + "' 2>/dev/null") != 0 || fs::file_size(listXml) == 0)
        GTEST_SKIP() << kMame << " -listxml cannot be run here";

    auto logger = makeNullLogger();
    auto datFile = openDatFile(listXml, {}, logger);
    ASSERT_TRUE(datFile);
    ASSERT_EQ(datFile->getType(), DatFileType::Standard);
    auto root = datFile->getDocuments().front()->document_element();
    // Counted before load, because load appends generated machines to this same document and a
    // later count would include them.
    const std::size_t elements = countChildren(root, "machine");
    datFile->load(false, logger);

    // Every element is a machine; sample sets the datfile lacks were appended.
    std::size_t generated = 0;
    for (auto machine = root.child("machine"); machine; machine = machine.next_sibling("machine"))
        if (std::string_view(machine.child("description").text().get()).ends_with(" [generated]")) ++generated;
    // A floor, not an exact number, since the count depends on the installed MAME; it keeps a
    // cut-off listing from passing.
    EXPECT_GT(elements, 40000u);
    // Equality also shows that no machine was lost to a duplicate name.
    EXPECT_EQ(datFile->machineMap().size(), elements + generated);
    EXPECT_EQ(countChildren(root, "machine"), elements + generated);
    EXPECT_EQ(datFile->machineList().size(), datFile->machineMap().size());

    buildEveryMode(datFile, logger);
}

TEST(RealData, EveryHashFileLoadsAsASoftwareList) {
    auto files = hashFilesByList();
    if (files.empty()) GTEST_SKIP() << kHashFolder << " holds no software lists";
    auto logger = makeNullLogger();
    for (const auto& [list, path] : files) {
        auto datFile = openDatFile(path, {}, logger);
        ASSERT_TRUE(datFile) << path;
        ASSERT_EQ(datFile->getType(), DatFileType::SoftwareList) << path;
        auto root = datFile->getDocuments().front()->document_element();
        // The file name has to be the list's name, as the collection test below uses it as the key
        // of the hash file map. An ASSERT ends the whole test, so the first bad file stops the
        // loop.
        ASSERT_STREQ(root.attribute("name").value(), list.c_str()) << path;
        std::size_t software = countChildren(root, "software");
        datFile->load(false, logger);
        EXPECT_EQ(datFile->machineMap().size(), software) << path;
    }
}

// Every software item of every list, in all four modes.
TEST(RealData, AllHashFilesAsOneCollectionInAllFourModes) {
    auto files = hashFilesByList();
    if (files.empty()) GTEST_SKIP() << kHashFolder << " holds no software lists";
    auto logger = makeNullLogger();
    // An export without any list in it: the element name alone makes it a collection, and each
    // list then has to come from a hash file.
    auto exportDocument = std::make_shared<pugi::xml_document>();
    exportDocument->append_child("softwarelists");
    HashFileMap hashFiles(files.begin(), files.end());
    auto collection = makeDatFile(exportDocument, hashFiles);
    ASSERT_EQ(collection->getType(), DatFileType::SoftwareListCollection);
    collection->load(false, logger);
    // One document for each hash file, plus the empty export.
    EXPECT_EQ(collection->getDocuments().size(), files.size() + 1);
    EXPECT_EQ(collection->getSoftwareLists().size(), files.size());

    std::size_t software = 0;
    auto documents = collection->getDocuments();
    // Starts at 1 because document 0 is the export, whose root holds no software elements.
    for (std::size_t i = 1; i < documents.size(); ++i)
        software += countChildren(documents[i]->document_element(), "software");
    EXPECT_GT(software, 100000u);
    EXPECT_EQ(collection->machineMap().size(), software);
    buildEveryMode(collection, logger);
}
