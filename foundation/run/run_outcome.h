#pragma once
// foundation/run: what a run of an operation carries. Folder locks, the
// leftovers of killed runs, stop signals, the thread pool and side-by-side
// steps, progress, failed changes and how the run ended. Uses common.
//
// How a run of an operation ended, as its front end tells it on (the console
// program turns it into its exit code). Problems found in the collection are
// not an outcome of their own: a run that went through has run.
namespace kavrin {

enum class RunOutcome {
    Ran,              // the run went through, whatever it found
    DatfileRefused,   // the datfile can't be read, is a program, or holds no machines
    PathsRefused,     // a path is missing, not a folder, or not usable with another
    FolderHeld,       // another run holds one of its folders
    NothingSelected,  // the filter selects no set
    WriteFailed,      // its result could not be written, or every write was refused
    Stopped,          // stopped on request
    ChangesFailed,    // the run went through, but some of its changes failed
    LockFolderUnusable,  // no folder for the run's locks can be used
};

// The word a run's last line begins with: "Done" for a run that went
// through, "Failed" for one whose result could not be written, "Refused"
// for one that ended before its work.
constexpr const char* runEnding(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Ran:
        case RunOutcome::ChangesFailed: return "Done";
        case RunOutcome::WriteFailed: return "Failed";
        case RunOutcome::Stopped: return "Stopped";
        case RunOutcome::DatfileRefused:
        case RunOutcome::PathsRefused:
        case RunOutcome::FolderHeld:
        case RunOutcome::NothingSelected:
        case RunOutcome::LockFolderUnusable: return "Refused";
    }
    return "Done";
}

}  // namespace kavrin
