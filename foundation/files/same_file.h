#pragma once
// Whether what bears a name now is the very file that was looked at before,
// as it was then: the same file (device and inode) of the same size and
// modification time. The change time is left out: a rename or a new name
// moves it, and both are steps the program takes on files it keeps.
#include "foundation/common/source_state.h"

namespace kavrin {

inline bool sameFileUnchanged(const SourceState& then, const SourceState& now) {
    return now.device == then.device && now.inode == then.inode && now.size == then.size &&
           now.mtimeNs == then.mtimeNs;
}

}  // namespace kavrin
