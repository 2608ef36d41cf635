#include "cli/program.h"

int main(int argc, char** argv) { return kavrin::runProgram(argc, argv); }
