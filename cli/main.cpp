/*
 * Holds the program's exit code until awaitStopInProgress returns, then ends with it.
 */
#include "cli/program.h"
#include "foundation/run/stop_signals.h"

int main(int argc, char** argv) {
    const int code = kavrin::runProgram(argc, argv);
    kavrin::awaitStopInProgress();
    return code;
}
