#pragma once
// Runs the built console program as a user would: a private copy of it in a
// folder of the test's, so that its "settings.xml", "scans" and "fixdats"
// stay there.
#include <filesystem>
#include <string>
#include <vector>

namespace kavrin::test {

struct ProgramResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Links (or copies) the program to folder/bin/kavrin, marked portable;
// answers that path.
std::filesystem::path placeProgram(const std::filesystem::path& program, const std::filesystem::path& folder);

// Runs the program with args (shell words) in folder; its standard output
// and error go through out.txt and err.txt there. A run that fixes is
// checked to end with code 7 where its fix logged an error, and only then
// (see fix_errors.h).
ProgramResult runProgramIn(const std::filesystem::path& folder, const std::filesystem::path& program,
                           const std::string& args);

// "level: message" of every log line, in order, with the "[date time] [level] "
// part checked.
std::vector<std::string> logLines(const std::string& out);

// The log lines a scan's summary consists of: those between "saving output
// and fixdat" and "Done, overall time".
std::vector<std::string> summaryLines(const std::string& out);

// The error lines of a run's log.
std::vector<std::string> errorLines(const std::string& out);

}  // namespace kavrin::test
