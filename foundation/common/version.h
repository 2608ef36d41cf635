#pragma once
// The version both programs show.

namespace kavrin {

inline constexpr const char* ProgramVersion = "0.7.2";

}  // namespace kavrin
