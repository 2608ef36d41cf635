// What journals kept in the state folder cost a later fix of a small
// collection: 1,000 journals of a collection deleted since (journals of the
// earlier form, noting four files each), and one journal of 2,000,000 notes
// on the collection itself, none of whose files is aside any more. The fix
// of 4 sets runs 3 times (the first fixes them, the others find nothing to
// do); each run's wall time and peak memory are printed, with those of the
// fix without any journal.
//
// Usage: bench_kept_journals [program ...] (default: the build's own kavrin);
// give an older build's program beside the new one to compare them.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_program.h"

namespace fs = std::filesystem;

namespace {

std::string hexOf(const std::string& text) {
    std::string hex;
    for (const unsigned char c : text) hex += fmt::format("{:02x}", c);
    return hex;
}

pid_t deadProcess() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// A collection of 4 folder sets, each rom under a wrong name, and its datfile.
void makeCollection(const fs::path& root) {
    fs::remove_all(root / "roms");
    fs::remove_all(root / "backup");
    fs::create_directories(root / "backup");
    std::string dat = "<mame>";
    for (int i = 0; i < 4; ++i) {
        const std::string content = fmt::format("the rom of set {}, long enough to be a rom\n", i);
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
        dat += fmt::format("<machine name=\"s{}\"><rom name=\"r.bin\" size=\"{}\" crc=\"{:08x}\"/></machine>", i,
                           content.size(), crc);
        fs::create_directories(root / "roms" / fmt::format("s{}", i));
        std::ofstream(root / "roms" / fmt::format("s{}", i) / "wrong.bin", std::ios::binary) << content;
    }
    std::ofstream(root / "dat.xml") << dat << "</mame>";
}

fs::path journalFolder(const fs::path& root) { return root / "state/kavrin/journals"; }

void clearJournals(const fs::path& root) {
    fs::remove_all(journalFolder(root));
    fs::create_directories(journalFolder(root));
    fs::permissions(root / "state", fs::perms::owner_all);
    fs::permissions(root / "state/kavrin", fs::perms::owner_all);
    fs::permissions(journalFolder(root), fs::perms::owner_all);
}

void keptJournals(const fs::path& root) {
    clearJournals(root);
    const pid_t dead = deadProcess();
    const std::string gone = (root / "gone").string();
    for (int j = 0; j < 1000; ++j) {
        std::ofstream out(journalFolder(root) / fmt::format("aside-{}-{:016x}", dead, j), std::ios::binary);
        for (int i = 0; i < 4; ++i) {
            const std::string name = fmt::format("f{}.bin", i);
            out << fmt::format("+ 1 {} 1 {} 100 1000 {} {} {}\n", 900000 + j, 1000000 + i, hexOf(gone),
                               hexOf(name), hexOf(name + ".kavrin-remove"));
        }
    }
}

void largeJournal(const fs::path& root) {
    clearJournals(root);
    struct stat folder {};
    stat((root / "roms/s0").c_str(), &folder);
    std::ofstream out(journalFolder(root) / fmt::format("aside-{}-{:016x}", deadProcess(), 1), std::ios::binary);
    std::string notes;
    const std::string path = hexOf((root / "roms/s0").string());
    for (int i = 0; i < 2000000; ++i) {
        const std::string name = fmt::format("f{}.bin", i);
        notes += fmt::format("+ {} {} {} {} 100 1000 {} {} {}\n", folder.st_dev, folder.st_ino, folder.st_dev,
                             10000000 + i, path, hexOf(name), hexOf(name + ".kavrin-remove"));
        if (notes.size() > (1 << 20)) {
            out << notes;
            notes.clear();
        }
    }
    out << notes;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<fs::path> programs = benchedPrograms(argc, argv, 1);
    if (programs.empty()) return 1;
    const fs::path root = fs::temp_directory_path() / fmt::format("kavrin-bench-journals-{}", getpid());
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    struct Case {
        const char* name;
        void (*journals)(const fs::path&);
    };
    const Case cases[] = {
        {"no journal", clearJournals},
        {"1,000 kept journals of a deleted collection", keptJournals},
        {"one journal of 2,000,000 notes", largeJournal},
    };
    for (const auto& installed : programs) {
        fs::remove_all(root);
        const fs::path kavrin = placeBenchedProgram(installed, root);
        std::printf("%s\n", installed.c_str());
        for (const auto& c : cases) {
            makeCollection(root);
            c.journals(root);
            std::printf("  %-46s", c.name);
            for (int run = 0; run < 3; ++run) {
                const auto figures = runKavrin({kavrin.string(), "scan", "-x", (root / "dat.xml").string(), "--rp",
                                                (root / "roms").string(), "--bp", (root / "backup").string(), "-n",
                                                "--fix"});
                std::printf("  %7.3f s %7ld KiB%s", figures.seconds, figures.peakKiB,
                            figures.succeeded() ? "" : " (failed)");
            }
            std::printf("\n");
        }
    }
    fs::remove_all(root);
    return 0;
}
