// Load time and peak memory of the full MAME -listxml: pugixml's bare parse
// next to the whole load (parse, repairs, links, and every split view of every
// machine with its member lists). Each measurement runs in a child process of
// its own so that the peak memory of one does not hide the other.
//
//   bench_model_load [listxml file]     (default: runs /usr/games/mame -listxml)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <pugixml.hpp>

#include "model/datfile_open.h"
#include "model/views.h"

namespace {

struct Figures {
    double seconds = 0;
    double cpuSeconds = 0;  // user and system time: less bent by other load on the machine
    long peakKiB = 0;
    std::size_t machines = 0;
    std::size_t members = 0;
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Runs work in a child; the child reports its figures through a pipe.
bool measure(const std::function<void(Figures&)>& work, Figures& out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Figures figures;
        auto start = std::chrono::steady_clock::now();
        double cpuStart = cpuSeconds();
        work(figures);
        figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        figures.cpuSeconds = cpuSeconds() - cpuStart;
        figures.peakKiB = peakResidentKiB();
        bool ok = write(fds[1], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
        _exit(ok ? 0 : 1);  // the child's memory is not worth freeing
    }
    close(fds[1]);
    bool ok = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    fs::path file;
    fs::path generated;
    if (argc > 1) {
        file = argv[1];
    } else {
        generated = fs::temp_directory_path() / ("kavrin_bench_listxml_" + std::to_string(getpid()) + ".xml");
        std::string command = "/usr/games/mame -listxml > '" + generated.string() + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            std::printf("mame -listxml could not be run; pass a listxml file\n");
            fs::remove(generated);
            return 1;
        }
        file = generated;
    }
    std::printf("file: %s (%.1f MB)\n", file.c_str(), static_cast<double>(fs::file_size(file)) / 1e6);

    Figures bare, whole;
    bool ok = measure(
        [&](Figures& f) {
            pugi::xml_document document;
            if (!document.load_file(file.c_str())) std::_Exit(2);
            for (auto machine : document.document_element().children()) (void)machine, ++f.machines;
        },
        bare);
    ok = ok && measure(
                   [&](Figures& f) {
                       auto logger = kavrin::makeNullLogger();
                       auto datFile = kavrin::openDatFile(file, {}, logger);
                       if (!datFile) std::_Exit(2);
                       datFile->load(true, logger);
                       std::size_t total = 0, selected = 0;
                       auto maps = kavrin::buildSplitViews(datFile, {}, total, selected, logger);
                       for (const auto& [name, view] : maps.views)
                           f.members += view->getRoms().size() + view->getDisks().size() + view->getSamples().size();
                       f.machines = total;
                   },
                   whole);
    if (!generated.empty()) fs::remove(generated);
    if (!ok) {
        std::printf("measurement failed\n");
        return 1;
    }
    auto line = [](const char* what, const Figures& f) {
        std::printf("%-30s wall %7.3f s  cpu %7.3f s  peak %7.1f MB\n", what, f.seconds, f.cpuSeconds,
                    static_cast<double>(f.peakKiB) / 1024.0);
    };
    line("pugixml bare parse", bare);
    line("load + repairs + split views", whole);
    std::printf("%zu machine elements; %zu machines, %zu members of their split sets\n", bare.machines,
                whole.machines, whole.members);
    std::printf("ratio: wall %.2fx  cpu %.2fx  memory %.2fx\n", whole.seconds / bare.seconds,
                whole.cpuSeconds / bare.cpuSeconds,
                static_cast<double>(whole.peakKiB) / static_cast<double>(bare.peakKiB));
    return 0;
}
