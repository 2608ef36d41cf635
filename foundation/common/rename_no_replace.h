// A rename that never takes a name already borne: the publishing step of
// every file kavrin writes beside another program's files.
#pragma once

#include <filesystem>
#include <system_error>

namespace kavrin {

// Renames without ever replacing what bears the new name (file, folder or
// link); fails with "file exists" then. Where the file system lacks the
// kernel's no-replace rename, a hard link claims the name, and where links
// fail too the name is looked at just before the rename.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
// The same between names in folders held open (AT_FDCWD for the working
// folder): a folder renamed meanwhile can't redirect it.
bool renameNoReplaceAt(int fromFolder, const char* from, int toFolder, const char* to, std::error_code& ec);

}  // namespace kavrin
