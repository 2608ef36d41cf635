#pragma once
// The console program's flow: command line, logger, 7-Zip library, settings,
// then exactly one operation.
namespace kavrin {

// Exit code of a subcommand whose operation this build does not have yet.
inline constexpr int ExitNotAvailable = 2;

int runProgram(int argc, const char* const* argv);

}  // namespace kavrin
