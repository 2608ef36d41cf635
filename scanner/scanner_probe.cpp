/*
 * Samples the given folders to tell whether they hold archives or loose files. Prepare() uses the
 * answer in merge modes 1 and 2, where the views depend on it; with no file seen, the sets count
 * as archived.
 */
#include <filesystem>

#include "foundation/common/strings.h"
#include "model/view_builder.h"
#include "scanner/scanner.h"

namespace kavrin {

namespace fs = std::filesystem;

ProbeResult Scanner::probeContainers(const std::vector<fs::path>& paths) {
    ProbeResult result;
    auto log = getLogger();
    static const std::set<int> defaultArchiveTypes{ArchiveType::Zip, ArchiveType::Rar, ArchiveType::SevenZip};
    const auto& archiveTypes = viewBuilder ? viewBuilder->archiveTypes : defaultArchiveTypes;
    // The extension test is exact: a capitalised ".ZIP" is no archive here.
    auto kindOf = [](const fs::path& p) {
        auto ext = p.extension().string();
        if (ext == ".7z") return ArchiveType::SevenZip;
        if (ext == ".rar") return ArchiveType::Rar;
        if (ext == ".zip") return ArchiveType::Zip;
        if (ext == ".chd") return ArchiveType::Chd;
        return ArchiveType::File;
    };
    std::size_t count = 0;
    for (auto& path : paths) {
        if (result.archiveFound) break;
        try {
            fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied), end;
            for (; it != end; ++it) {
                if (cancelHandler->isCancelled()) break;
                const auto& entry = *it;
                bool folder = false;
                try {
                    folder = entry.is_directory();
                } catch (const fs::filesystem_error& e) {
                    reportAnalysisFailure(log, entry, e);
                    // The entry is passed over without setting either flag, and the walk goes on
                    // with the next one.
                    continue;
                }
                if (!folder) result.fileSeen = true;
                int kind = kindOf(entry.path());
                // Plain assignment is enough: the first true ends this loop below and the outer
                // one at its next path.
                result.archiveFound = archiveTypes.count(kind) != 0;
                // Disks don't use up the sample, so an archive behind 200 of them is still found.
                // The count runs across all paths: once the 51st file has ended one walk, each
                // later path gets a single entry looked at.
                if (!folder && kind != ArchiveType::Chd) ++count;
                if (count > 50 || result.archiveFound) break;
            }
        } catch (const fs::filesystem_error& e) {
            log->error("accessing {} failed due to {}", path.string(), e.what());
        }
    }
    return result;
}

}  // namespace kavrin
