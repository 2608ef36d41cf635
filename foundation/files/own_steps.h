#pragma once
// What the program's own runs did to a file that has other names: a rename,
// a link or a removal of one name moves the change time of every name, and
// a file given a new time in its place moves the modification time of every
// name. A run that meets another name of such a file, read before the step,
// takes that movement for its own step, not for another program's change:
// only while the file stands exactly as a step left it, and stood as that
// step found it when it was read. Nothing of the bytes is taken on trust:
// a step is noted only where the program knows the bytes stayed as they
// were.
//
// Kept while runs that hold folders go on, each run's steps beside the
// others' (the folders a run changes are its own); the record starts empty
// when the first run begins and is dropped when the last one ends.
#include "foundation/common/source_state.h"

namespace kavrin {

// A step of a run: the file stood as `before` and was left as `after`
// (one file: device and inode alike).
void noteOwnStep(const SourceState& before, const SourceState& after);

// Whether steps noted lead, one after the other, from the state a file was
// read in to the state it stands in now.
bool ownStepsLead(const SourceState& read, const SourceState& now);

// A run that holds folders began or ended.
void beginOwnStepsRun();
void endOwnStepsRun();

}  // namespace kavrin
