/*
 * Passes the sources to the writer of the archive's concrete type, or turns them into file and
 * name pairs for addFiles.
 */
#include "foundation/archives/member_source.h"

#include "foundation/archives/archive_bit7z.h"
#include "foundation/archives/archive_zip.h"

namespace kavrin {

bool addMembers(Archive& archive, std::vector<MemberSource> members) {
    if (auto* zip = dynamic_cast<ArchiveZip*>(&archive)) return zip->addMembers(std::move(members));
    if (auto* sevenZip = dynamic_cast<ArchiveBit7z*>(&archive)) return sevenZip->addMembers(std::move(members));
    std::vector<AddPair> files;
    for (auto& member : members) {
        // Nothing has reached the archive yet, so a refusal leaves it as it was.
        if (member.archive) return false;
        files.emplace_back(std::move(member.file), std::move(member.name));
    }
    return archive.addFiles(std::move(files));
}

}  // namespace kavrin
