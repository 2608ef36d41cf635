// A rom's name is written as its bytes stand: a name that is no UTF-8
// (Latin-1 from a folder, through a datfile dir2dat wrote) goes into a zip
// without the UTF-8 flag, so that other tools open the archive, and a 7z,
// which stores UTF-16 names, refuses it once with its reason; a backslash
// is a character of the name like any other, in folders, zips and 7z, and
// never stands for a "/". Each row writes one set through a rebuild or a
// fix from the add path, checks the set with other tools (Python's zipfile,
// 7z) and runs the same command again, which must change nothing.
#include <sys/stat.h>

#include <map>
#include <tuple>

#include <pugixml.hpp>

#include "e2e/e2e_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

const std::string G = "g's only rom, under an odd name";
const std::string K = "k's rom, which sets the kind of container a fix makes";
const std::string H = "a rom under a hostile name";
const std::string S = "g's second rom, under a sound name";

enum class Shape { Zip, SevenZip, Folder };
enum class Route { Rebuild, FixFromAdd };

const char* shapeName(Shape shape) {
    switch (shape) {
        case Shape::Zip: return "zip";
        case Shape::SevenZip: return "7z";
        case Shape::Folder: return "folder";
    }
    return "";
}

// A datfile another tool wrote: names as they stand.
std::string plainDat(const std::string& machines) { return "<?xml version=\"1.0\"?><mame>" + machines + "</mame>"; }
// One that kavrin wrote: names escaped.
std::string markedDat(const std::string& machines) {
    return "<?xml version=\"1.0\"?>\n<!-- names escaped by kavrin -->\n<mame>" + machines + "</mame>";
}

class NameBytes : public ProgramTest {
protected:
    void reset(const std::string& dat) {
        for (const auto& folder : {"roms", "add", "in", "out", "backup", "bin/scans", "bin/fixdats"})
            fs::remove_all(dir / folder);
        for (const auto& folder : {"roms", "add", "in", "out", "backup"}) fs::create_directories(dir / folder);
        writeFile(dir / "dat.xml", dat);
    }

    // A set of the shape holding the members.
    void makeMembers(const fs::path& set, Shape shape, const Members& members) {
        if (shape == Shape::Zip) makeZip(set, members);
        if (shape == Shape::SevenZip) make7z(set, members);
        if (shape == Shape::Folder) makeFolder(set, members);
    }

    static std::string setPath(const fs::path& folder, const std::string& set, Shape shape) {
        switch (shape) {
            case Shape::Zip: return (folder / (set + ".zip")).string();
            case Shape::SevenZip: return (folder / (set + ".7z")).string();
            case Shape::Folder: return (folder / set).string();
        }
        return {};
    }

    // The set's member or file names as other tools read them: a zip's
    // through Python's zipfile (which refuses a whole archive whose flagged
    // name is no UTF-8; the name's bytes back in the code its flag gives),
    // a 7z's through 7z after its test. Empty where the set is not there.
    std::set<std::string> namesOf(const std::string& path, Shape shape) {
        std::set<std::string> names;
        if (!fs::exists(fs::symlink_status(path))) return names;
        const std::string listing = (dir / "listing.txt").string();
        if (shape == Shape::Folder) {
            for (const auto& entry : fs::recursive_directory_iterator(path))
                if (!entry.is_directory()) names.insert(fs::relative(entry.path(), path).string());
            return names;
        }
        if (shape == Shape::Zip) {
            const std::string script =
                "import sys, zipfile\n"
                "z = zipfile.ZipFile(sys.argv[1])\n"
                "assert z.testzip() is None\n"
                "for i in z.infolist():\n"
                "    code = 'utf-8' if i.flag_bits & 0x800 else 'cp437'\n"
                "    sys.stdout.buffer.write(i.filename.encode(code) + b'\\0')\n";
            writeFile(dir / "names.py", script);
            EXPECT_EQ(run("python3 '" + (dir / "names.py").string() + "' '" + path + "' > '" + listing + "'"), 0)
                << path;
        } else {
            EXPECT_EQ(run("LANG=C.UTF-8 7z t '" + path + "' > /dev/null 2>&1"), 0) << path;
            EXPECT_EQ(run("LANG=C.UTF-8 7z l -slt -ba '" + path + "' | sed -n 's/^Path = //p' | tr '\\n' '\\0' > '" +
                          listing + "'"),
                      0);
        }
        const std::string text = readFile(listing);
        for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
            names.insert(text.substr(at, end - at));
        return names;
    }

    // Every name below the run's folders with its inode, size and time: a
    // file written again (a temporary renamed over it) differs.
    std::map<std::string, std::string> stamps() const {
        std::map<std::string, std::string> out;
        for (auto name : {"roms", "add", "in", "out", "backup"})
            for (const auto& entry : fs::recursive_directory_iterator(dir / name)) {
                struct stat info {};
                ::lstat(entry.path().c_str(), &info);
                out[fs::relative(entry.path(), dir.path()).string()] =
                    std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " +
                    std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
            }
        return out;
    }

    // How the last scan's result and fixdat list a rom (by its name as they
    // write it): the result's issue type (empty where it lists none), and
    // whether the fixdat lists it.
    std::pair<std::string, bool> listedAs(const std::string& rom) const {
        std::pair<std::string, bool> out;
        pugi::xml_document result, fixdat;
        if (result.load_file((dir / "bin/scans/dat.xml").c_str()))
            for (const auto& node : result.select_nodes("//issue[@media='rom']"))
                if (node.node().attribute("name").value() == rom) out.first = node.node().attribute("type").value();
        if (fixdat.load_file((dir / "bin/fixdats/dat.xml").c_str()))
            for (const auto& node : fixdat.select_nodes("//rom"))
                if (node.node().attribute("name").value() == rom) out.second = true;
        return out;
    }

    // The scan's count of missing and complete machines.
    static std::vector<std::string> machineCounts(const std::string& out) {
        std::vector<std::string> lines;
        for (const auto& line : logLines(out))
            if (line.ends_with(" partly wrong machines") || line.ends_with(" empty machines")) lines.push_back(line);
        return lines;
    }

    // Runs `command` twice: the first must end with `code` and leave the
    // set g in `folder` holding `names`; the second changes nothing. Each
    // run tells `errors` error lines, each naming `told`, beside the fix's
    // count of them; the second ends with `againCode` where it is given.
    void twice(const std::string& command, int code, const std::string& set, Shape shape,
               const std::set<std::string>& names, std::size_t errors, const std::string& told, int againCode = -1) {
        const auto first = runProgramIn(dir.path(), program, command);
        EXPECT_EQ(first.code, code) << first.out << first.err;
        EXPECT_EQ(namesOf(set, shape), names);
        const auto settled = stamps();
        const auto second = runProgramIn(dir.path(), program, command);
        EXPECT_EQ(second.code, againCode < 0 ? code : againCode) << second.out << second.err;
        EXPECT_EQ(stamps(), settled) << second.out;
        for (const auto* r : {&first, &second}) {
            auto lines = errorLines(r->out);
            std::erase_if(lines, [](const std::string& line) {
                return line.find(" of the fix's changes failed ") != std::string::npos;
            });
            EXPECT_EQ(lines.size(), errors) << r->out;
            for (const auto& line : lines) EXPECT_NE(line.find(told), std::string::npos) << line;
        }
    }
};

struct NameRow {
    const char* label;
    std::string rom;      // the name as the datfile gives it
    std::string written;  // its bytes
    bool marked;          // the datfile is one kavrin wrote
};

// One name through each route into each kind of set.
TEST_F(NameBytes, RomNamesAreWrittenAsTheirBytesStand) {
    const std::vector<NameRow> names = {
        {"Latin-1", R"(caf\xE9.bin)", "caf\xe9.bin", true},
        {"inner backslash", R"(y\z.bin)", "y\\z.bin", false},
        {"leading backslash", R"(\lead.bin)", "\\lead.bin", false},
        {"trailing backslash", R"(trail.bin\)", "trail.bin\\", false},
        {"doubled backslash", R"(c\\d.bin)", "c\\\\d.bin", false},
    };
    for (const auto& name : names)
        for (Shape shape : {Shape::Zip, Shape::SevenZip, Shape::Folder})
            for (Route route : {Route::Rebuild, Route::FixFromAdd}) {
                // A Latin-1 name in a folder is a file name as any other.
                if (name.marked && shape == Shape::Folder) continue;
                SCOPED_TRACE(std::string(name.label) + " into a " + shapeName(shape) +
                             (route == Route::Rebuild ? " by a rebuild" : " by a fix from the add path"));
                const std::string machines =
                    machineXml("g", romXml(name.rom, G)) + machineXml("k", romXml("k1.bin", K));
                reset(name.marked ? markedDat(machines) : plainDat(machines));
                // A 7z can't hold a name that is no UTF-8: the set is missing
                // with one line each run; a rebuild that writes nothing
                // else ends 6, a fix 7.
                const bool refused = name.marked && shape == Shape::SevenZip;
                const std::set<std::string> held =
                    refused ? std::set<std::string>{} : std::set<std::string>{name.written};
                const std::size_t errors = refused ? 1 : 0;
                const std::string told = "caf";
                if (route == Route::Rebuild) {
                    writeFile(dir / "in/source.dat", G);
                    const std::string compress = shape == Shape::Folder ? "none" : shapeName(shape);
                    twice("rebuild -x dat.xml -i in -o out --bp backup -c " + compress, refused ? 6 : 0,
                          setPath(dir / "out", "g", shape), shape, held, errors, told);
                    const auto check = kavrin("scan -x dat.xml --rp out --bp backup -n");
                    const auto counts =
                        refused ? std::vector<std::string>{"warning: 2 missing, 0 partly wrong machines"}
                                : std::vector<std::string>{"warning: 1 missing, 0 partly wrong machines",
                                                           "info: 1 complete, 0 empty machines"};
                    EXPECT_EQ(machineCounts(check.out), counts);
                } else {
                    writeFile(dir / "add/source.dat", G);
                    // k is kept in the kind of set the fix then makes.
                    if (shape == Shape::Zip) makeZip(dir / "roms/k.zip", {{"k1.bin", K}});
                    if (shape == Shape::SevenZip) make7z(dir / "roms/k.7z", {{"k1.bin", K}});
                    if (shape == Shape::Folder) makeFolder(dir / "roms/k", {{"k1.bin", K}});
                    twice("scan -x dat.xml --rp roms --ap add --bp backup -n --fix", refused ? 7 : 0,
                          setPath(dir / "roms", "g", shape), shape, held, errors, told);
                    const auto check = kavrin("scan -x dat.xml --rp roms --bp backup -n");
                    const auto counts =
                        refused ? std::vector<std::string>{"warning: 1 missing, 0 partly wrong machines",
                                                           "info: 1 complete, 0 empty machines"}
                                : std::vector<std::string>{"info: 2 complete, 0 empty machines"};
                    EXPECT_EQ(machineCounts(check.out), counts);
                }
            }
}

// A set already in the rom path, under a name that only looks like the
// rom's: a fix gives it the rom's very name, once; one that holds the very
// name is left alone. A 7z can't take a name that is not UTF-8: its member
// keeps its name, with one error line on every run, and the 7z is not
// written again.
TEST_F(NameBytes, NamesThatDifferAreNeverTakenForOneAnother) {
    struct Row {
        const char* label;
        std::string rom;  // as the datfile gives it
        bool marked;
        Shape shape;
        std::string held;     // the name g holds before the fix
        std::string written;  // the name it holds after
        int code = 0;         // of each fix; one error line naming the rom where it is not 0
    };
    const Row rows[] = {
        {"a Latin-1 member renamed", R"(caf\xE9.bin)", true, Shape::Zip, "old.bin", "caf\xe9.bin"},
        {"a backslash is no slash, in a zip", R"(y\z.bin)", false, Shape::Zip, "y/z.bin", "y\\z.bin"},
        {"one backslash is not two, in a folder", R"(c\\d.bin)", false, Shape::Folder, "c\\d.bin",
         "c\\\\d.bin"},
        {"one backslash is not two, in a zip", R"(c\\d.bin)", false, Shape::Zip, "c\\d.bin", "c\\\\d.bin"},
        {"two backslashes are not one, in a 7z", R"(c\d.bin)", false, Shape::SevenZip, "c\\\\d.bin",
         "c\\d.bin"},
        // A datfile without the mark holds its names as they stand.
        {"an escape-like name of another tool's datfile, as the set holds it", R"(x\x41.bin)", false, Shape::Folder,
         "x\\x41.bin", "x\\x41.bin"},
        {"an escape-like name of another tool's datfile, the set holding what it would decode to", R"(x\x41.bin)",
         false, Shape::Folder, "xA.bin", "x\\x41.bin"},
        {"a Latin-1 member a 7z can't be renamed to", R"(caf\xE9.bin)", true, Shape::SevenZip, "old.bin", "old.bin", 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string machines = machineXml("g", romXml(row.rom, G));
        reset(row.marked ? markedDat(machines) : plainDat(machines));
        const std::string set = setPath(dir / "roms", "g", row.shape);
        if (row.shape == Shape::Zip) makeZip(set, {{row.held, G}});
        if (row.shape == Shape::SevenZip) make7z(set, {{row.held, G}});
        if (row.shape == Shape::Folder) writeFile(fs::path(set) / row.held, G);
        const auto before = stamps();
        twice("scan -x dat.xml --rp roms --bp backup -n --fix", row.code, set, row.shape, {row.written},
              row.code == 0 ? 0 : 1, "caf");
        if (row.held == row.written) {
            EXPECT_EQ(stamps(), before);
        }
        if (row.code != 0) continue;
        const auto check = kavrin("scan -x dat.xml --rp roms --bp backup -n");
        EXPECT_EQ(machineCounts(check.out), std::vector<std::string>{"info: 1 complete, 0 empty machines"});
    }
}

// A 7z set of two roms, one named in Latin-1: the other is written, the one
// is refused with one line on every run, and nothing is written again.
TEST_F(NameBytes, ASevenZipSetGainsTheRomsItCanHold) {
    const std::string G2 = "g's second rom, named in ASCII";
    const std::string machines = machineXml("g", romXml(R"(caf\xE9.bin)", G) + romXml("g2.bin", G2)) +
                                 machineXml("k", romXml("k1.bin", K));
    struct Row {
        const char* label;
        std::string command;
        fs::path set;
        int code;
        int againCode;  // a rebuild with nothing else to write ends 6
    };
    const Row rows[] = {
        {"a rebuild", "rebuild -x dat.xml -i in -o out --bp backup -c 7z", dir / "out/g.7z", 7, 6},
        {"a fix from the add path", "scan -x dat.xml --rp roms --ap add --bp backup -n --fix", dir / "roms/g.7z", 7,
         7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        reset(markedDat(machines));
        for (const auto& folder : {"in", "add"}) {
            writeFile(dir / folder / "first.dat", G);
            writeFile(dir / folder / "second.dat", G2);
        }
        make7z(dir / "roms/k.7z", {{"k1.bin", K}});
        twice(row.command, row.code, row.set.string(), Shape::SevenZip, {"g2.bin"}, 1, "caf", row.againCode);
    }
}

// A rom name that would climb out of its set, is rooted, or holds empty,
// "." or ".." parts is confined to the set and written in the one form every
// kind of set holds it in, beside the set's other roms; one that a kind of
// set can't hold at all (a blank part in an archive, a name that is no
// UTF-8 in a 7z, a part longer than a file name in a folder, a name of which
// no file name is left) is refused alone there, with one line on every run,
// missing in the result and listed in the fixdat, and the set's other roms
// are written. Two roms whose names become one as file names are two files:
// the second one named gets its SHA-1 appended, a name the datfile gives as
// it stands is taken first; a rom whose name lies below another's ("a/b.bin"
// below "a") is refused. Nothing is ever written outside the set, and no
// content is lost.
// One kind of set by one route an instance, so that the cases run side by side.
class HostileRomNames : public NameBytes, public ::testing::WithParamInterface<std::tuple<Shape, Route>> {};

TEST_P(HostileRomNames, StayInTheirSet) {
    const auto [shape, route] = GetParam();
    struct Row {
        const char* label;
        std::string rom;  // as the datfile gives it
        bool marked;
        std::string written;       // the name every kind of set holds it under
        std::set<Shape> refusing;  // the kinds of set that can't hold it
        std::string told;          // what the refusal's line names
        std::string second = "g2.bin";          // the set's other rom, as the datfile names it
        std::string secondWritten = "g2.bin";  // and as every kind of set holds it
    };
    const std::set<Shape> every{Shape::Zip, Shape::SevenZip, Shape::Folder};
    const std::string longName = std::string(296, 'l') + ".bin";
    const Row rows[] = {
        {"climbing out through a folder", "a/../../x3.bin", false, "a/x3bin", {}, ""},
        {"climbing out", "../x.bin", false, "xbin", {}, ""},
        {"rooted", "/x.bin", false, "x.bin", {}, ""},
        {"an empty part", "a//b.bin", false, "a/b.bin", {}, ""},
        {"a \".\" part", "a/./b.bin", false, "a/bbin", {}, ""},
        {"a \"..\" part inside", "a/b/../c.bin", false, "a/b/cbin", {}, ""},
        {"a blank part", "a/ /b.bin", false, "a/ /b.bin", {Shape::Zip, Shape::SevenZip}, "a/ /b.bin"},
        {"no UTF-8", R"(caf\xE9.bin)", true, "caf\xe9.bin", {Shape::SevenZip}, "caf"},
        {"\".\"", ".", false, "", every, " as . "},
        {"\"..\"", "..", false, "", every, " as .. "},
        {"blanks", "   ", false, "", every, " as     "},
        {"a part longer than a file name", longName, false, longName, {Shape::Folder}, longName},
        {"names that become one", "a:b.bin", false, "a-b.bin", {}, "", "a?b.bin", "a-b.bin_" + sha1Text(S)},
        {"a name that becomes a name the datfile gives", "y.bin ", false, "y.bin_" + sha1Text(H), {}, "", "y.bin",
         "y.bin"},
        // No set holds a file and a folder of one name (nor can a zip that
        // did be unpacked): the rom below the other's name is refused.
        {"a name below another rom's name", "a/b.bin", false, "a/b.bin", every, "a/b.bin", "a", "a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.label) + " into a " + shapeName(shape) +
                     (route == Route::Rebuild ? " by a rebuild" : " by a fix from the add path"));
        const std::string machines = machineXml("g", romXml(row.rom, H) + romXml(row.second, S)) +
                                     machineXml("k", romXml("k1.bin", K));
        reset(row.marked ? markedDat(machines) : plainDat(machines));
        const bool refused = row.refusing.count(shape) != 0;
        std::set<std::string> held{row.secondWritten};
        std::map<std::string, std::string> contents{{row.secondWritten, sha1Text(S)}};
        if (!refused) {
            held.insert(row.written);
            contents.emplace(row.written, sha1Text(H));
        }
        const std::string sources = route == Route::Rebuild ? "in" : "add";
        writeFile(dir / sources / "first.dat", H);
        writeFile(dir / sources / "second.dat", S);
        const fs::path place = dir / (route == Route::Rebuild ? "out" : "roms");
        const fs::path set = setPath(place, "g", shape);
        if (route == Route::FixFromAdd) {
            if (shape == Shape::Zip) makeZip(dir / "roms/k.zip", {{"k1.bin", K}});
            if (shape == Shape::SevenZip) make7z(dir / "roms/k.7z", {{"k1.bin", K}});
            if (shape == Shape::Folder) makeFolder(dir / "roms/k", {{"k1.bin", K}});
        }
        const ContentInventory before({dir / "in", dir / "add", dir / "roms"});
        if (route == Route::Rebuild) {
            const std::string compress = shape == Shape::Folder ? "none" : shapeName(shape);
            // A rebuild with nothing else to write ends 6.
            twice("rebuild -x dat.xml -i in -o out --bp backup -c " + compress, refused ? 7 : 0, set.string(),
                  shape, held, refused ? 1 : 0, row.told, refused ? 6 : 0);
            // What the rebuild wrote, as a scan finds it.
            kavrin("scan -x dat.xml --rp out --bp backup -n");
        } else {
            twice("scan -x dat.xml --rp roms --ap add --bp backup -n --fix", refused ? 7 : 0, set.string(),
                  shape, held, refused ? 1 : 0, row.told);
        }
        // A refused rom is missing (not fixable, whatever the add
        // path holds), and listed in the fixdat; the others are in place.
        EXPECT_EQ(listedAs(row.rom), refused ? (std::pair<std::string, bool>{"missing", true})
                                             : (std::pair<std::string, bool>{"", false}));
        EXPECT_EQ(listedAs(row.second), (std::pair<std::string, bool>{"", false}));
        // Each name holds its own rom's bytes.
        std::map<std::string, std::string> inSet;
        const auto prefix = fs::relative(set, place).string() + "/";
        for (const auto& [name, sha1] : contentTree(place))
            if (name.starts_with(prefix)) inSet.emplace(name.substr(prefix.size()), sha1);
        EXPECT_EQ(inSet, contents);
        const ContentInventory after({dir / "in", dir / "add", dir / "roms", dir / "out", dir / "backup"});
        EXPECT_EQ(before.missingFrom(after), std::vector<std::string>{});
        // The rom's content lies nowhere but in the set and where
        // the run found or kept it.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (!entry.is_regular_file() || readFile(entry.path()) != H) continue;
            const auto found = fs::relative(entry.path(), dir.path()).string();
            const bool inTheSet = found.starts_with(fs::relative(set, dir.path()).string() + "/");
            EXPECT_TRUE(inTheSet || found.starts_with(sources + "/") || found.starts_with("backup/")) << found;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachSetKindAndRoute, HostileRomNames,
                         ::testing::Combine(::testing::Values(Shape::Zip, Shape::SevenZip, Shape::Folder),
                                            ::testing::Values(Route::Rebuild, Route::FixFromAdd)),
                         [](const ::testing::TestParamInfo<HostileRomNames::ParamType>& info) {
                             return std::string(shapeName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) == Route::Rebuild ? "ByRebuild" : "ByFix");
                         });

// A rom name a kind of set can't hold, in a set of that kind.
struct RefusedNameRow {
    const char* label;
    std::string rom;  // as the datfile gives it (and as the result and fixdat write it)
    bool marked;      // the datfile is one kavrin wrote
    Shape shape;
    std::string told;  // what the refusal's line names
};
const RefusedNameRow refusedNameRows[] = {
    {"no UTF-8 in a 7z", R"(caf\xE9.bin)", true, Shape::SevenZip, "caf"},
    {"a blank part in a zip", "a/ /b.bin", false, Shape::Zip, "a/ /b.bin"},
    {"a blank part in a 7z", "a/ /b.bin", false, Shape::SevenZip, "a/ /b.bin"},
    {"\".\" in a folder", ".", false, Shape::Folder, " . due to its name is no file name"},
    {"\"..\" in a zip", "..", false, Shape::Zip, " .. due to its name is no file name"},
    {"blanks in a 7z", "   ", false, Shape::SevenZip, "     due to its name is no file name"},
    {"a part longer than a file name in a folder", std::string(296, 'l') + ".bin", false, Shape::Folder,
     "more than 255 bytes"},
};

// A set of roms in an archive of the row's kind, or in a folder.
// A rom the set's container can't hold is missing, not fixable, whatever
// the add path holds: the result says so and the fixdat lists it, before
// and after a fix, which refuses it with one line and writes nothing.
TEST_F(NameBytes, ARomItsSetCantHoldIsMissingAndInTheFixdat) {
    const std::pair<std::string, bool> missing{"missing", true};
    for (const auto& row : refusedNameRows) {
        SCOPED_TRACE(row.label);
        const std::string machines = machineXml("g", romXml(row.rom, H) + romXml("g2.bin", S)) +
                                     machineXml("k", romXml("k1.bin", K));
        reset(row.marked ? markedDat(machines) : plainDat(machines));
        const std::string set = setPath(dir / "roms", "g", row.shape);
        makeMembers(set, row.shape, {{"g2.bin", S}});
        makeMembers(setPath(dir / "roms", "k", row.shape), row.shape, {{"k1.bin", K}});
        const std::string scan = "scan -x dat.xml --rp roms --ap add --bp backup -n";
        kavrin(scan);
        EXPECT_EQ(listedAs(row.rom), missing) << "no source yet";
        writeFile(dir / "add/source.dat", H);
        kavrin(scan);
        EXPECT_EQ(listedAs(row.rom), missing) << "a source in the add path, no fix";
        twice(scan + " --fix", 7, set, row.shape, {"g2.bin"}, 1, row.told);
        EXPECT_EQ(listedAs(row.rom), missing) << "after the fix";
    }
}

// A set holds two roms under wrong names, one of them a rom whose right name
// the set can't hold: the other is renamed, and that one stays as it is,
// missing in the result and listed in the fixdat, with one line on every run.
TEST_F(NameBytes, AWrongNamedRomItsArchiveCantNameStaysAlone) {
    for (const auto& row : refusedNameRows) {
        SCOPED_TRACE(row.label);
        const std::string machines = machineXml("g", romXml(row.rom, H) + romXml("g2.bin", S));
        reset(row.marked ? markedDat(machines) : plainDat(machines));
        const std::string set = setPath(dir / "roms", "g", row.shape);
        makeMembers(set, row.shape, {{"old.bin", H}, {"old2.bin", S}});
        twice("scan -x dat.xml --rp roms --bp backup -n --fix", 7, set, row.shape, {"old.bin", "g2.bin"}, 1, row.told);
        EXPECT_EQ(listedAs(row.rom), (std::pair<std::string, bool>{"missing", true}));
        EXPECT_EQ(listedAs("g2.bin"), (std::pair<std::string, bool>{"", false}));
    }
}

// A set's archive holds members of no use under names with empty, "." or
// ".." parts, as another tool wrote them: a fix backs each up under the one
// form every kind of archive holds ("../x1.bin" is "x1.bin", "a/../../x3.bin"
// is "a/x3.bin"), into the backup archive of the set's name, and takes them
// out of the set; the next run changes nothing. No empty archive or folder
// is left in the backup path.
TEST_F(NameBytes, MembersOfNoUseAreBackedUpWhateverTheirNames) {
    const std::string T = "tv's rom", X1 = "climbing out", X3 = "climbing out through a folder", J = "dotted";
    // The members as the archive stores them, each with the name its backup
    // holds it under.
    const std::vector<std::tuple<std::string, std::string, std::string>> ofNoUse = {
        {"../x1.bin", X1, "x1.bin"},
        {"a/../../x3.bin", X3, "a/x3.bin"},
        {"./j.bin", J, "j.bin"},
    };
    for (Shape shape : {Shape::Zip, Shape::SevenZip}) {
        SCOPED_TRACE(shapeName(shape));
        reset(plainDat(machineXml("tv", romXml("t.bin", T))));
        const fs::path set = setPath(dir / "roms", "tv", shape);
        // Other tools store such names as they are given: Python's zipfile,
        // and 7z, which is given each "." of a part as "Q" (a name of the
        // same length) and has its names changed back in its header, left
        // uncompressed for that (the header's CRCs written anew).
        std::string script =
            "import sys, zipfile, subprocess, zlib, os, shutil\n"
            "archive, stage = sys.argv[1], sys.argv[2]\n"
            "names = [('t.bin', 'T')]\n";
        writeFile(dir / "made/T", T);
        int n = 0;
        for (const auto& [name, content, backedUp] : ofNoUse) {
            writeFile(dir / "made" / std::to_string(n), content);
            script += "names.append(('" + name + "', '" + std::to_string(n++) + "'))\n";
        }
        if (shape == Shape::Zip)
            script +=
                "with zipfile.ZipFile(archive, 'w') as z:\n"
                "    for name, staged in names:\n"
                "        z.writestr(zipfile.ZipInfo(name), open(os.path.join(stage, staged), 'rb').read())\n";
        else
            script +=
                "os.chdir(stage)\n"
                "held = [name[:-4].replace('.', 'Q') + name[-4:] for name, staged in names]\n"
                "for (name, staged), given in zip(names, held):\n"
                "    os.makedirs(os.path.dirname(given) or '.', exist_ok=True)\n"
                "    shutil.copy(staged, given)\n"
                "subprocess.run(['7z', 'a', '-mhc=off', '-mx=0', archive] + held, check=True,\n"
                "               stdout=subprocess.DEVNULL)\n"
                "data = bytearray(open(archive, 'rb').read())\n"
                "at = 32 + int.from_bytes(data[12:20], 'little')\n"
                "size = int.from_bytes(data[20:28], 'little')\n"
                "header = bytes(data[at:at + size])\n"
                "for (name, staged), given in zip(names, held):\n"
                "    header = header.replace(given.encode('utf-16-le') + b'\\0\\0', name.encode('utf-16-le') + b'\\0\\0')\n"
                "data[at:at + size] = header\n"
                "data[28:32] = zlib.crc32(header).to_bytes(4, 'little')\n"
                "data[8:12] = zlib.crc32(bytes(data[12:32])).to_bytes(4, 'little')\n"
                "open(archive, 'wb').write(data)\n";
        writeFile(dir / "make.py", script);
        fs::create_directories(set.parent_path());
        ASSERT_EQ(run("python3 '" + (dir / "make.py").string() + "' '" + fs::absolute(set).string() + "' '" +
                      (dir / "made").string() + "'"),
                  0);
        std::set<std::string> stored{"t.bin"};
        for (const auto& member : ofNoUse) stored.insert(std::get<0>(member));
        ASSERT_EQ(namesOf(set.string(), shape), stored);
        const ContentInventory before({dir / "roms"});
        twice("scan -x dat.xml --rp roms --bp backup -n --fix", 0, set.string(), shape, {"t.bin"}, 0, "");
        std::map<std::string, std::string> backedUp, expected;
        for (const auto& [name, content, under] : ofNoUse) expected.emplace(set.filename().string() + "/" + under, sha1Text(content));
        for (const auto& [name, sha1] : contentTree(dir / "backup", true)) backedUp.emplace(name, sha1);
        EXPECT_EQ(backedUp, expected);
        const ContentInventory after({dir / "roms", dir / "backup"});
        EXPECT_EQ(before.missingFrom(after), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kavrin::test
