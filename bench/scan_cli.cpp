// Runs `kavrin scan` over a generated collection of zip sets against its
// datfile and prints the wall time and peak memory of a first scan, of a
// fastscan rerun and of a scan with SHA1 checks.
//
//   bench_scan_cli [sets=5000] [path of kavrin]
//
// Two sets in a hundred are missing and one in a hundred lacks a rom, so the
// fastscan rerun has sets to look at again.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <zlib.h>


namespace fs = std::filesystem;

namespace {

void put16(std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

struct Member {
    std::string name;
    std::string data;
    std::uint32_t crc = 0;
};

// A zip of stored members: what a collection of small sets looks like to the
// scanner, without spending the bench's time on compression.
void writeStoredZip(const fs::path& path, const std::vector<Member>& members) {
    std::string out;
    std::string central;
    for (const auto& m : members) {
        auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 10);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, m.crc);
        put32(out, static_cast<std::uint32_t>(m.data.size()));
        put32(out, static_cast<std::uint32_t>(m.data.size()));
        put16(out, static_cast<unsigned>(m.name.size()));
        put16(out, 0);
        out += m.name;
        out += m.data;
        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 10);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, m.crc);
        put32(central, static_cast<std::uint32_t>(m.data.size()));
        put32(central, static_cast<std::uint32_t>(m.data.size()));
        put16(central, static_cast<unsigned>(m.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += m.name;
    }
    auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<unsigned>(members.size()));
    put16(out, static_cast<unsigned>(members.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    std::ofstream(path, std::ios::binary) << out;
}

std::string sha1Hex(const std::string& data) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
    return hex;
}

// Writes the datfile and the rom folder; returns the datfile path.
fs::path generateCollection(const fs::path& root, int sets) {
    fs::remove_all(root);
    fs::create_directories(root / "roms");
    fs::create_directories(root / "backup");
    std::mt19937 random(12345);
    std::string dat = "<?xml version=\"1.0\"?>\n<mame build=\"bench\">\n";
    for (int i = 0; i < sets; ++i) {
        auto name = fmt::format("set{:05d}", i);
        std::vector<Member> members;
        dat += fmt::format("\t<machine name=\"{}\">\n\t\t<description>Set {}</description>\n\t\t<year>1990</year>\n"
                           "\t\t<manufacturer>Bench</manufacturer>\n",
                           name, i);
        for (int r = 0; r < 3; ++r) {
            Member member;
            member.name = fmt::format("{}.{}", name, r);
            member.data.resize(1024 + (random() % 3072));
            for (auto& c : member.data) c = static_cast<char>(random());
            member.crc = static_cast<std::uint32_t>(
                crc32(0, reinterpret_cast<const Bytef*>(member.data.data()), static_cast<uInt>(member.data.size())));
            dat += fmt::format("\t\t<rom name=\"{}\" size=\"{}\" crc=\"{:08x}\" sha1=\"{}\"/>\n", member.name,
                               member.data.size(), member.crc, sha1Hex(member.data));
            members.push_back(std::move(member));
        }
        dat += "\t</machine>\n";
        if (i % 50 == 7) continue;            // missing set
        if (i % 100 == 3) members.pop_back();  // set lacking a rom
        writeStoredZip(root / "roms" / (name + ".zip"), members);
    }
    dat += "</mame>\n";
    auto datPath = root / "bench.xml";
    std::ofstream(datPath) << dat;
    return datPath;
}

struct RunFigures {
    double seconds = 0;
    long peakKiB = 0;
    int status = 0;
};

RunFigures runKavrin(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        // The figures are what matters; the scan's own output goes away.
        if (std::FILE* sink = std::freopen("/dev/null", "w", stdout)) (void)sink;
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunFigures figures;
    struct rusage usage {};
    wait4(child, &figures.status, 0, &usage);
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.peakKiB = usage.ru_maxrss;
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int sets = argc > 1 ? std::atoi(argv[1]) : 5000;
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path kavrin = argc > 2 ? fs::path(argv[2]) : self.parent_path().parent_path() / "cli" / "kavrin";
    if (!fs::exists(kavrin)) {
        std::fprintf(stderr, "no kavrin program at %s\n", kavrin.c_str());
        return 1;
    }
    auto root = fs::temp_directory_path() / fmt::format("kavrin-bench-scan-{}", getpid());
    auto generateStart = std::chrono::steady_clock::now();
    auto dat = generateCollection(root, sets);
    std::printf("collection: %d zip sets in %s, generated in %.1f s\n", sets, root.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - generateStart).count());

    // The result beside the program is what the rerun reads back.
    auto scanFile = kavrin.parent_path() / "scans" / "bench.xml";
    fs::remove(scanFile);
    std::vector<std::string> base = {kavrin.string(), "scan", "-x", dat.string(), "--rp", (root / "roms").string(),
                                     "--bp", (root / "backup").string()};
    struct Step {
        const char* what;
        std::vector<std::string> extra;
    };
    const Step steps[] = {{"first scan", {}}, {"fastscan rerun", {}}, {"--sha1 scan", {"--sha1"}}};
    std::printf("%-16s %10s %14s\n", "run", "wall [s]", "peak RSS [MiB]");
    int failures = 0;
    for (const auto& step : steps) {
        auto args = base;
        args.insert(args.end(), step.extra.begin(), step.extra.end());
        auto figures = runKavrin(args);
        bool ok = WIFEXITED(figures.status) && WEXITSTATUS(figures.status) == 0;
        failures += ok ? 0 : 1;
        std::printf("%-16s %10.2f %14.1f%s\n", step.what, figures.seconds, static_cast<double>(figures.peakKiB) / 1024.0,
                    ok ? "" : "  (failed)");
        if (step.extra.empty() && !fs::exists(scanFile)) std::printf("  no result written at %s\n", scanFile.c_str());
    }
    fs::remove_all(root);
    return failures == 0 ? 0 : 1;
}
