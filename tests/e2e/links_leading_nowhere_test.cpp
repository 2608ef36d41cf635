// A symbolic link that holds no data where a set is written holds no rom:
// one that leads nowhere (its disk not mounted), round in a loop of links,
// or to a FIFO, a character device or a socket, none of which is ever
// opened. A scan counts the set as lacking it, and a fix or a rebuild
// writes the set in the link's place, into a folder (a set's folder that is
// such a link too), a zip or a 7z, with one warning naming the link; in an
// add path or a rebuild's input the link is told once and the rest is used,
// and so is a FIFO, a device or a socket itself there.
// Each row, for each kind of link, makes a small tree, runs the command
// twice and checks that the first run ends 0 with no error line, names the
// link in that warning alone, leaves exactly the given contents in the
// folder written and no such link anywhere but where it was left alone (no
// "_bak" name, no temporary), lost no content, and that the second run
// changes nothing, and that no empty folder is left in the backup path.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "e2e/e2e_support.h"
#include "support/content_inventory.h"

namespace kavrin::test {
namespace {

const std::string G1 = "g's first rom", G2 = "g's second rom", B1 = "b's only rom";

const std::string kFix = "scan -x dat.xml --rp roms --ap add --bp backup -n --fix";
const std::string kScan = "scan -x dat.xml --rp roms --bp backup -n";
const std::string kRebuild = "rebuild -x dat.xml -i in -o out --bp backup -c ";

class LinksLeadingNowhere : public ProgramTest {
protected:
    struct Row {
        const char* name;
        // The tree before.
        std::function<void()> make;
        std::string command;
        // The link where the set is written, from the test's folder.
        std::string link;
        // The folder written ("roms" or "out") and every content it holds
        // after the first run, by place ("g.zip/g1.bin", "g/g1.bin").
        std::string folder;
        std::map<std::string, std::string> after;
        // For a fix: what a scan alone says of the sets before it.
        std::string scanSays = "";
        // The link stays where it is (an add path, a rebuild's input),
        // told once as one the run reads nothing through.
        bool leftAlone = false;
        // At `link` stands what a link of the kind leads to, no link: a
        // FIFO, a device or a socket (none for the other kinds).
        bool itself = false;
    };

    enum class Kind { Nowhere, Loop, Fifo, Device, Socket };

    std::vector<fs::path> roots() const {
        return {dir / "roms", dir / "add", dir / "in", dir / "out", dir / "backup"};
    }
    // The disk image the rows copy, made once.
    void makeDisk() {
        diskSha1 = makeChd(dir / "stage/disk.chd", std::string(8192, 'h'));
        diskBytes = readFile(dir / "stage/disk.chd");
    }
    void reset() {
        for (const auto& root : roots()) fs::remove_all(root);
        for (const auto& folder : {"bin/scans", "bin/fixdats", "loops", "special"}) fs::remove_all(dir / folder);
        for (const auto& root : roots()) fs::create_directories(root);
        writeFile(dir / "dat.xml", "<?xml version=\"1.0\"?><mame>" + machineXml("b", romXml("b1.bin", B1)) +
                                       machineXml("g", romXml("g1.bin", G1) + romXml("g2.bin", G2)) +
                                       machineXml("hd", diskXml("disk", diskSha1)) + "</mame>");
    }
    // The link of the row's kind at `at`; what it leads to lies outside the
    // folders the runs read.
    void link(const std::string& at) {
        fs::create_directories((dir / at).parent_path());
        std::string flat = at;
        std::replace(flat.begin(), flat.end(), '/', '_');
        switch (kind) {
            case Kind::Nowhere: target = "/nonexistent-kavrin-disk/" + fs::path(at).filename().string(); break;
            case Kind::Loop:
                // at -> loops/<at> -> at
                target = base + "/loops/" + flat;
                fs::create_directories(dir / "loops");
                fs::create_symlink(base + "/" + at, target);
                break;
            case Kind::Fifo:
                target = base + "/special/" + flat;
                fs::create_directories(dir / "special");
                ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0) << std::strerror(errno);
                break;
            case Kind::Device: target = "/dev/null"; break;
            case Kind::Socket: {
                // Short: a socket's name has room for about 100 bytes.
                target = base + "/special/s";
                fs::create_directories(dir / "special");
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                ASSERT_LT(target.size(), sizeof(address.sun_path));
                std::strcpy(address.sun_path, target.c_str());
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
                    << std::strerror(errno);
                ::close(fd);
                break;
            }
        }
        fs::create_symlink(target, dir / at);
    }
    // What a link of the kind leads to, itself at `at`; false where the
    // kind has none, or a device can't be made here (no privilege).
    bool special(const std::string& at) {
        fs::create_directories((dir / at).parent_path());
        const std::string path = (dir / at).string();
        switch (kind) {
            case Kind::Nowhere:
            case Kind::Loop: return false;
            case Kind::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
            case Kind::Device: return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
            case Kind::Socket: {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                if (path.size() >= sizeof(address.sun_path)) return false;
                std::strcpy(address.sun_path, path.c_str());
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
                if (fd >= 0) ::close(fd);
                return bound;
            }
        }
        return false;
    }
    // Where a link of the kind leads, as the warning that replaces it says.
    std::string leads() const {
        switch (kind) {
            case Kind::Nowhere: return "nowhere";
            case Kind::Loop: return "round in a loop";
            case Kind::Fifo: return "to a FIFO";
            case Kind::Device: return "to a character device";
            case Kind::Socket: return "to a socket";
        }
        return {};
    }
    // The one line that tells of a link the run leaves alone.
    std::string leftAloneLine(const std::string& linkText) const {
        switch (kind) {
            case Kind::Nowhere: return linkText + " is left alone: it is a link to " + target + ", which is not there";
            case Kind::Loop:
                return linkText + " is left alone: it is a link to " + target + ", which leads round in a loop";
            default: return linkText + " is skipped: not a regular file (" + leads().substr(3) + ")";
        }
    }
    // The symbolic links below the roots that hold no data: they lead
    // nowhere, round in a loop or to no file or folder.
    static std::set<std::string> linksHoldingNoData(const std::vector<fs::path>& roots) {
        std::set<std::string> out;
        for (const auto& root : roots) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
                struct stat info {};
                if (it->is_symlink() && (::stat(it->path().c_str(), &info) != 0 ||
                                         (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))))
                    out.insert(it->path().string());
            }
        }
        return out;
    }
    void disk(const std::string& at) {
        fs::create_directories((dir / at).parent_path());
        fs::copy_file(dir / "stage/disk.chd", dir / at);
    }
    std::map<std::string, std::string> contents(const std::map<std::string, std::string>& bytes) const {
        std::map<std::string, std::string> out;
        for (const auto& [place, content] : bytes) out[place] = sha1Text(content);
        return out;
    }

    void check(const std::vector<Row>& rows, Kind of) {
        kind = of;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            reset();
            if (row.itself && !special(row.link)) continue;
            row.make();
            if (::testing::Test::HasFatalFailure()) return;
            if (!row.scanSays.empty()) {
                const auto scan = runProgramIn(dir.path(), program, kScan);
                const auto lines = summaryLines(scan.out);
                EXPECT_NE(std::find(lines.begin(), lines.end(), row.scanSays), lines.end()) << scan.out << scan.err;
                // The fix starts afresh.
                for (const auto& folder : {"bin/scans", "bin/fixdats"}) fs::remove_all(dir / folder);
            }
            const ContentInventory before(roots(), false);
            const auto first = runProgramIn(dir.path(), program, row.command);
            EXPECT_EQ(first.code, 0) << first.out << first.err;
            EXPECT_EQ(errorLines(first.out), std::vector<std::string>{});
            const std::string linkText = base + "/" + row.link;
            std::vector<std::string> naming;
            for (const auto& line : logLines(first.out))
                if (line.find(linkText) != std::string::npos) naming.push_back(line);
            const std::string said =
                row.leftAlone ? leftAloneLine(linkText) : linkText + " leads " + leads() + ": it is replaced";
            EXPECT_EQ(naming, std::vector<std::string>{"warning: " + said}) << first.out;
            EXPECT_EQ(contentTree(dir / row.folder, true), contents(row.after)) << first.out;
            EXPECT_EQ(linksHoldingNoData(roots()), row.leftAlone && !row.itself
                                                       ? std::set<std::string>{(dir / row.link).string()}
                                                       : std::set<std::string>{})
                << first.out;
            EXPECT_EQ(before.missingFrom(ContentInventory(roots(), false)), std::vector<std::string>{});
            // What went was backed up with its data: no empty folder there.
            std::vector<std::string> emptyInBackup;
            for (const auto& [place, content] : contentTree(dir / "backup", true))
                if (content.empty()) emptyInBackup.push_back(place);
            EXPECT_EQ(emptyInBackup, std::vector<std::string>{}) << first.out;

            const auto settled = namesBelow(roots(), dir.path());
            const auto second = runProgramIn(dir.path(), program, row.command);
            EXPECT_EQ(second.code, 0) << second.out << second.err;
            EXPECT_EQ(errorLines(second.out), std::vector<std::string>{});
            EXPECT_EQ(namesBelow(roots(), dir.path()), settled) << second.out;
        }
    }

    std::vector<Row> rows();

    std::string diskSha1, diskBytes;
    Kind kind = Kind::Nowhere;
    // What the last link made leads to, as its text.
    std::string target;
};

std::vector<LinksLeadingNowhere::Row> LinksLeadingNowhere::rows() {
    makeDisk();
    return {
        {"fix into a folder: a set's file",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             writeFile(dir / "roms/g/g2.bin", G2);
             link("roms/g/g1.bin");
             writeFile(dir / "add/g1.bin", G1);
         },
         kFix, "roms/g/g1.bin", "roms", {{"b/b1.bin", B1}, {"g/g1.bin", G1}, {"g/g2.bin", G2}},
         "warning: 1 missing, 1 partly wrong machines"},
        {"fix into a folder: a set's disk image",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             link("roms/hd/disk.chd");
             disk("add/x.chd");
         },
         kFix, "roms/hd/disk.chd", "roms", {{"b/b1.bin", B1}, {"hd/disk.chd", diskBytes}},
         "warning: 1 missing, 1 partly wrong machines"},
        {"fix into a folder: the set's folder",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             link("roms/g");
             writeFile(dir / "add/g1.bin", G1);
             writeFile(dir / "add/g2.bin", G2);
         },
         kFix, "roms/g", "roms", {{"b/b1.bin", B1}, {"g/g1.bin", G1}, {"g/g2.bin", G2}},
         "warning: 2 missing, 0 partly wrong machines"},
        // Its files move into the set: the folder left empty goes without a backup.
        {"fix into a folder: the set's folder, the set under a wrong name",
         [this] {
             writeFile(dir / "roms/b/b1.bin", B1);
             writeFile(dir / "roms/x/g1.bin", G1);
             writeFile(dir / "roms/x/g2.bin", G2);
             link("roms/g");
         },
         kFix, "roms/g", "roms", {{"b/b1.bin", B1}, {"g/g1.bin", G1}, {"g/g2.bin", G2}}},
        {"fix into a zip: the set's archive",
         [this] {
             makeZip(dir / "roms/b.zip", {{"b1.bin", B1}});
             link("roms/g.zip");
             writeFile(dir / "add/g1.bin", G1);
             writeFile(dir / "add/g2.bin", G2);
         },
         kFix, "roms/g.zip", "roms", {{"b.zip/b1.bin", B1}, {"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}},
         "warning: 2 missing, 0 partly wrong machines"},
        {"fix into a 7z: the set's archive",
         [this] {
             make7z(dir / "roms/b.7z", {{"b1.bin", B1}});
             link("roms/g.7z");
             writeFile(dir / "add/g1.bin", G1);
             writeFile(dir / "add/g2.bin", G2);
         },
         kFix, "roms/g.7z", "roms", {{"b.7z/b1.bin", B1}, {"g.7z/g1.bin", G1}, {"g.7z/g2.bin", G2}},
         "warning: 2 missing, 0 partly wrong machines"},
        {"rebuild into folders: a set's file",
         [this] {
             writeFile(dir / "in/g1.bin", G1);
             writeFile(dir / "in/g2.bin", G2);
             link("out/g/g1.bin");
         },
         kRebuild + "none", "out/g/g1.bin", "out", {{"g/g1.bin", G1}, {"g/g2.bin", G2}}},
        {"rebuild into folders: the set's folder",
         [this] {
             writeFile(dir / "in/g1.bin", G1);
             writeFile(dir / "in/g2.bin", G2);
             link("out/g");
         },
         kRebuild + "none", "out/g", "out", {{"g/g1.bin", G1}, {"g/g2.bin", G2}}},
        {"rebuild: a set's disk image",
         [this] {
             disk("in/x.chd");
             link("out/hd/disk.chd");
         },
         kRebuild + "none", "out/hd/disk.chd", "out", {{"hd/disk.chd", diskBytes}}},
        {"rebuild into zips: the set's archive",
         [this] {
             writeFile(dir / "in/g1.bin", G1);
             writeFile(dir / "in/g2.bin", G2);
             link("out/g.zip");
         },
         kRebuild + "zip", "out/g.zip", "out", {{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}}},
        {"rebuild into 7z: the set's archive",
         [this] {
             writeFile(dir / "in/g1.bin", G1);
             writeFile(dir / "in/g2.bin", G2);
             link("out/g.7z");
         },
         kRebuild + "7z", "out/g.7z", "out", {{"g.7z/g1.bin", G1}, {"g.7z/g2.bin", G2}}},
        {"fix: a link in the add path",
         [this] {
             makeZip(dir / "roms/b.zip", {{"b1.bin", B1}});
             link("add/x.bin");
             writeFile(dir / "add/g1.bin", G1);
             writeFile(dir / "add/g2.bin", G2);
         },
         kFix, "add/x.bin", "roms", {{"b.zip/b1.bin", B1}, {"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}}, "", true},
        {"rebuild: a link in the input",
         [this] {
             writeFile(dir / "in/g1.bin", G1);
             link("in/x.bin");
             writeFile(dir / "in/g2.bin", G2);
         },
         kRebuild + "zip", "in/x.bin", "out", {{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}}, "", true},
        // The fix scans again what it left missing (hd), the add path too.
        {"fix, moving what it uses: no link but what it would lead to, in the add path",
         [this] {
             makeZip(dir / "roms/b.zip", {{"b1.bin", B1}});
             writeFile(dir / "add/g1.bin", G1);
             writeFile(dir / "add/g2.bin", G2);
         },
         kFix + " --ar", "add/x.bin", "roms", {{"b.zip/b1.bin", B1}, {"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}}, "",
         true, true},
        {"rebuild: no link but what it would lead to, in the input",
         [this] {
             writeFile(dir / "in/g1.bin", G1);
             writeFile(dir / "in/g2.bin", G2);
         },
         kRebuild + "zip", "in/x.bin", "out", {{"g.zip/g1.bin", G1}, {"g.zip/g2.bin", G2}}, "", true, true},
    };
}

TEST_F(LinksLeadingNowhere, TheSetIsWrittenInItsPlace) { check(rows(), Kind::Nowhere); }
TEST_F(LinksLeadingNowhere, ALinkRoundALoopHoldsNoRom) { check(rows(), Kind::Loop); }
TEST_F(LinksLeadingNowhere, ALinkToAFifoHoldsNoRom) { check(rows(), Kind::Fifo); }
TEST_F(LinksLeadingNowhere, ALinkToADeviceHoldsNoRom) { check(rows(), Kind::Device); }
TEST_F(LinksLeadingNowhere, ALinkToASocketHoldsNoRom) { check(rows(), Kind::Socket); }

}  // namespace
}  // namespace kavrin::test
