#pragma once
// The private names the door (foundation/files/user_files.h) gives a file
// it takes out of the user's sight before it removes or replaces it:
// "<name>.kavrin-remove", then "<name>.kavrin-remove2" and on where that is
// taken. Such a name proves nothing: only the run's journal says which file
// under it a run set aside; any other is a user's file like any other, of
// the kind of the name it bears before the mark ("pack.zip.kavrin-remove"
// is a zip).
#include <string>
#include <string_view>

namespace kavrin {

// The door tries this many private names before it gives up.
inline constexpr int kAsideNames = 100;

// The `n`th private name of `name` (1 to kAsideNames).
std::string asideName(const std::string& name, int n);

// The name a file had before the door set it aside under `name`; empty for
// any other name.
std::string nameBeforeAside(std::string_view name);

}  // namespace kavrin
