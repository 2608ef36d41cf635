// The entries of a source file with archives inside archives opened in place.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "foundation/archives/archive_entry_chd.h"
#include "foundation/archives/archive_factory.h"
#include "foundation/settings/settings.h"
#include "model/view_builder.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// Archives inside archives are followed this deep, no deeper.
constexpr std::size_t maxNesting = 8;

// What tells one archive member from another without extracting it.
std::string memberIdentity(const ArchiveEntryPtr& entry) {
    return std::to_string(entry->getSize()) + "/" + entry->getCrcText();
}

// The first four bytes of a file as a little-endian number.
std::uint32_t magicOf(std::string_view head) {
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
}

}  // namespace

void ViewBuilder::collectArchiveEntries(const fs::path& file, std::vector<ArchiveEntryPtr>& entries,
                                        ArchiveMap& archives, const Logger* through) {
    std::vector<std::string> chain;
    collectNested(file, entries, archives, chain, through ? *through : logger);
}

std::string ViewBuilder::shownPath(const std::string& path) const {
    std::lock_guard lock(nestedOriginsMutex);
    auto known = nestedOrigins.find(path);
    return known == nestedOrigins.end() ? path : known->second;
}

void ViewBuilder::collectNested(const fs::path& file, std::vector<ArchiveEntryPtr>& entries, ArchiveMap& archives,
                                std::vector<std::string>& chain, const Logger& log) {
    std::vector<ArchiveEntryPtr> local;
    auto archive = detectArchiveType(file, local, log);
    if (archive) archives.try_emplace(file.string(), archive);

    for (const auto& entry : local) {
        if (cancelHandler->isCancelled()) return;
        bool candidate = archiveTypes.count(entry->getType()) != 0 &&
                         extractableTypes.count(getArchiveTypeByExtension(entry->getName())) != 0;
        if (!candidate) {
            entries.push_back(entry);
            continue;
        }
        const auto holderPath = entry->getArchivePath();
        // The holder is open already: read through it rather than reopening
        // it by its extension, which may not match its content.
        ArchivePtr holder;
        if (auto known = archives.find(holderPath); known != archives.end()) holder = known->second;
        if (!holder) {
            holder = createArchive(holderPath, log);
            if (!holder || !holder->load()) continue;
        }
        if (getArchiveTypeByExtension(entry->getName()) == ArchiveType::Chd) {
            // A disk image is told by its header; it is unpacked only when a
            // fix or rebuild places it. Only a member that is an archive
            // after all is unpacked here.
            if (entry->getSize() <= 4) continue;
            const auto head = holder->readMemberStart(entry->getName(), chdHeaderSize);
            if (!head || head->size() < 4) continue;
            if (auto sha1 = chdHeaderSha1(*head); !sha1.empty()) {
                entries.push_back(std::make_shared<ArchivedChdEntry>(entry, std::move(sha1)));
                continue;
            }
            if (head->compare(0, 4, "MCom") == 0 || !archiveMagicNumbers.count(magicOf(*head))) continue;
        }
        // A member identical to one of the archives it lies in would be
        // opened forever; so would an endless tower of archives.
        auto identity = memberIdentity(entry);
        if (chain.size() >= maxNesting || std::find(chain.begin(), chain.end(), identity) != chain.end()) {
            log->warn("{} in {} is not opened: archives nested too deep", entry->getName(), entry->getArchivePath());
            continue;
        }
        try {
            auto folder = settings->getTempFolder(toolName, log, fs::path(holderPath).stem().string());
            auto target = folder / fs::path(entry->getName()).filename();
            if (!holder->decompressFile({entry->getName(), target})) continue;
            if (fs::file_size(target) <= 4) continue;
            std::array<char, 4> head{};
            std::ifstream in(target, std::ios::binary);
            if (!in.read(head.data(), head.size())) {
                log->error("can't read {} due to {}", target.string(), std::strerror(errno));
                continue;
            }
            if (!archiveMagicNumbers.count(magicOf(std::string_view(head.data(), head.size())))) continue;
            {
                const std::string origin = shownPath(holderPath) + "/" + entry->getName();
                std::lock_guard lock(nestedOriginsMutex);
                nestedOrigins[target.string()] = origin;
            }
            chain.push_back(identity);
            collectNested(target, entries, archives, chain, log);
            chain.pop_back();
        } catch (const fs::filesystem_error&) {
            log->error("can't decompress {} to temp folder", holderPath);
        }
    }
}

}  // namespace kavrin
