#pragma once
// The door as the engine hands it to the writer of an archive: a rewritten
// archive takes the place of the one read only while that is still the file
// read. For the tests that write an archive over one, below the Archive
// interface (where handDoorTo hands it).
#include <filesystem>
#include <optional>

#include "foundation/archives/replace_file.h"
#include "foundation/files/user_files.h"

namespace kavrin::test {

inline ReplaceFile writerDoor() {
    return [](const std::filesystem::path& written, const std::filesystem::path& target, const SourceState& read,
              std::string& reason) { return replaceUserFile(written, target, AsRead{read, std::nullopt}, reason); };
}

}  // namespace kavrin::test
