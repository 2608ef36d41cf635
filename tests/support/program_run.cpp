#include "support/program_run.h"

#include <regex>
#include <sstream>
#include <system_error>

#include "support/fix_errors.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace kavrin::test {

fs::path placeProgram(const fs::path& program, const fs::path& folder) {
    fs::create_directories(folder / "bin");
    const fs::path placed = folder / "bin" / "kavrin";
    std::error_code ec;
    fs::create_hard_link(program, placed, ec);
    if (ec) fs::copy_file(program, placed);
    // A copy of its own: its files stay beside it, in the test's folder.
    writeFile(folder / "bin" / "kavrin.portable", "");
    return placed;
}

ProgramResult runProgramIn(const fs::path& folder, const fs::path& program, const std::string& args) {
    const std::string command =
        "cd '" + folder.string() + "' && '" + program.string() + "' " + args + " > out.txt 2> err.txt";
    ProgramResult r;
    r.code = run(command);
    r.out = readFile(folder / "out.txt");
    r.err = readFile(folder / "err.txt");
    // Every fix the tests run says each failure twice.
    expectFixErrorsCounted(logLines(r.out), r.code);
    return r;
}

std::vector<std::string> logLines(const std::string& out) {
    static const std::regex line(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(trace|info|warning|error)\] (.*)$)");
    // A run folder that another program of the suite left in the system's
    // temporary folder (one killed on purpose) is removed by whichever run
    // comes next: that line is not the tested run's own.
    static const std::regex othersLeftover(R"(^info: removed .*/kavrin-[0-9A-Za-z]{6}(\.removing)?, left by an interrupted run$)");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        std::string text = m[1].str() + ": " + m[2].str();
        if (!std::regex_match(text, othersLeftover)) lines.push_back(std::move(text));
    }
    return lines;
}

std::vector<std::string> summaryLines(const std::string& out) {
    std::vector<std::string> lines;
    bool in = false;
    for (const auto& line : logLines(out)) {
        if (line == "info: saving output and fixdat")
            in = true;
        else if (line.starts_with("info: Done, overall time") || line.starts_with("info: Failed, overall time"))
            in = false;
        else if (in)
            lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> errorLines(const std::string& out) {
    std::vector<std::string> lines;
    for (const auto& line : logLines(out))
        if (line.starts_with("error: ")) lines.push_back(line);
    return lines;
}

}  // namespace kavrin::test
