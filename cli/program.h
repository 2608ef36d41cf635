#pragma once
// The console program's flow: command line, logger, 7-Zip library, settings,
// then exactly one operation.
namespace kavrin {

int runProgram(int argc, const char* const* argv);

}  // namespace kavrin
