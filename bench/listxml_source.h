#pragma once
// The full MAME -listxml for a benchmark: the file named on the command line,
// or a fresh export from the installed emulator into the temporary folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kavrin::bench {

// Empty (after saying why) when no file is given and the emulator can't run.
inline std::filesystem::path listXmlSource(int argc, char** argv, const std::string& stem) {
    if (argc > 1) return argv[1];
    auto file = std::filesystem::temp_directory_path() / ("bench_" + stem + "_listxml.xml");
    if (std::system(("/usr/games/mame -listxml > '" + file.string() + "' 2>/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "can't run /usr/games/mame -listxml\n");
        return {};
    }
    return file;
}

}  // namespace kavrin::bench
