#pragma once
// Writing an archive once with members from several sources: files, and
// members of other archives copied as they are stored where the kinds allow.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/archives/archive.h"

namespace kavrin {

// A new member: the content of a file, or a member of another archive.
struct MemberSource {
    std::string name;                  // its name in the archive written
    std::filesystem::path file;        // the file, when `archive` is null
    std::shared_ptr<Archive> archive;  // else this archive's member `member`
    std::string member;
    // What the archive's content check knows a stored member by (a file is
    // known by its path).
    std::string checkKey;
};

// Adds the members in one write of the archive, in the given order after the
// members it keeps; a member of an added name is replaced, and of two members
// of one name the first wins. A zip archive copies members of zip archives
// as they are stored; other kinds take files only (a stored member fails the
// call), and kinds without an order of their own add them as addFiles does.
bool addMembers(Archive& archive, std::vector<MemberSource> members);

}  // namespace kavrin
