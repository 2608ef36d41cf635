#pragma once
// The console program's exit codes. A run that ran ends with 0 whatever it
// found; a run that could not run, or could not write what it was to write,
// ends with a code of its own, so that scripts can tell. A stop (SIGINT,
// SIGTERM, SIGHUP) ends the process by its signal (the shell's 130, 143 and
// 129); parse
// errors and --help end with the command-line library's codes (100 and up).
#include "foundation/run/run_outcome.h"

namespace kavrin {

namespace ExitCode {
constexpr int Ran = 0;
constexpr int LibraryMissing = 1;   // the 7-Zip library can't be loaded
constexpr int DatfileRefused = 2;   // the datfile can't be read, is a program, or holds no machines
constexpr int PathsRefused = 3;     // a path is missing, not a folder, or not usable with another
constexpr int FolderHeld = 4;       // another run holds one of the folders
constexpr int NothingSelected = 5;  // the filter selects no set
constexpr int WriteFailed = 6;      // the result could not be written, or every write was refused
constexpr int ChangesFailed = 7;    // the run went through, but some of its changes failed or places could not be read
constexpr int LockFolderUnusable = 8;  // no folder for the run's locks can be used
constexpr int Stopped = 130;        // as the shell reports a process ended by SIGINT
// As the command-line library ends a value outside an option's choices: a
// dir2dat profile that settings.xml does not hold.
constexpr int ValueRefused = 105;
// As the library ends a required option missing: a dir2dat path that neither
// the command line nor the profile gives.
constexpr int OptionMissing = 106;
}  // namespace ExitCode

constexpr int exitCodeFor(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Ran: return ExitCode::Ran;
        case RunOutcome::DatfileRefused: return ExitCode::DatfileRefused;
        case RunOutcome::PathsRefused: return ExitCode::PathsRefused;
        case RunOutcome::FolderHeld: return ExitCode::FolderHeld;
        case RunOutcome::NothingSelected: return ExitCode::NothingSelected;
        case RunOutcome::WriteFailed: return ExitCode::WriteFailed;
        case RunOutcome::Stopped: return ExitCode::Stopped;
        case RunOutcome::ChangesFailed: return ExitCode::ChangesFailed;
        case RunOutcome::LockFolderUnusable: return ExitCode::LockFolderUnusable;
    }
    return ExitCode::Ran;
}

}  // namespace kavrin
