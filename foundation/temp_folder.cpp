// Temporary folders of the tools: one base folder per tool and process,
// and uniquely named sub-folders below it for the tasks.
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/settings.h"
#include "foundation/strings.h"

namespace kavrin {

namespace {

namespace fs = std::filesystem;

// Attempts at a free sub-folder name before giving up; each attempt creates
// atomically, so only a folder full of taken names can exhaust them.
constexpr int kSubFolderAttempts = 1000;

// Passes over a temporary folder that tasks may still be writing to.
constexpr int kRemovalRounds = 5;

// A fresh folder in the system's temporary folder, created atomically so
// that no other process can take the same name.
fs::path makeUniqueSystemTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kavrin-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw fs::filesystem_error("can't create temporary folder", fs::path(pattern),
                                   std::error_code(errno, std::generic_category()));
    return addLongPathPrefix(fs::path(buffer.data()));
}

fs::path fallbackFolder() {
    try {
        return getExeFolder() / TempFolderName;
    } catch (const fs::filesystem_error&) {
        return fs::path(TempFolderName);
    }
}

}  // namespace

fs::path* Settings::cachedTempFolder(std::string_view tool) {
    if (tool == ModuleScanner) return &scannerTempFolder_;
    if (tool == ModuleRebuilder) return &rebuilderTempFolder_;
    return nullptr;
}

fs::path Settings::getTempFolder(std::string_view tool, const Logger& logger, const std::string& subFolder) {
    try {
        fs::path base;
        {
            std::lock_guard lock(tempMutex_);
            fs::path* cached = cachedTempFolder(tool);
            if (cached && cached->empty()) {
                fs::path folder;
                const std::string configured = getValue("TempFolder");
                fs::path setting;
                if (!configured.empty()) setting = addLongPathPrefix(fs::absolute(configured));
                // The configured folder is used only when it exists; it is never created.
                if (!setting.empty() && fs::is_directory(setting))
                    folder = setting / TempFolderName / std::string(tool);
                else
                    folder = makeUniqueSystemTempFolder();
                fs::create_directories(folder);
                *cached = folder;
            }
            if (cached) base = *cached;
            if (!subFolder.empty() && !tempNameGeneratorSeeded_) {
                tempNameGenerator_.seed(std::random_device{}());
                tempNameGeneratorSeeded_ = true;
            }
        }
        if (subFolder.empty()) return base;

        // create_directory tells atomically whether this call made the folder,
        // so two tasks asking for the same name never share one folder.
        fs::path candidate = base / subFolder;
        // The base folder may have been removed since; the chain is made anew.
        fs::create_directories(candidate.parent_path());
        for (int attempt = 0; attempt < kSubFolderAttempts; ++attempt) {
            std::error_code ec;
            if (fs::create_directory(candidate, ec)) return candidate;
            if (ec && !fs::exists(candidate)) throw fs::filesystem_error("can't create folder", candidate, ec);
            std::uint32_t number;
            {
                std::lock_guard lock(tempMutex_);
                number = tempNameGenerator_();
            }
            candidate = base / (subFolder + std::to_string(number));
        }
        return fallbackFolder();
    } catch (const fs::filesystem_error&) {
        logger->error("can't get valid temporary folder");
        return fallbackFolder();
    }
}

void Settings::removeTempFolder(std::string_view tool, const Logger& logger) {
    fs::path folder;
    {
        std::lock_guard lock(tempMutex_);
        if (fs::path* cached = cachedTempFolder(tool)) folder = *cached;
    }
    std::error_code probe;
    if (folder.empty() || !fs::is_directory(folder, probe)) return;
    // After a stop signal the run's tasks may still write below the folder
    // while it goes: it is renamed away first, so that nothing new appears
    // in what is removed, and gone through again should a task have made it
    // anew meanwhile.
    fs::path doomed = folder;
    doomed += ".removing";
    bool removed = false;
    for (int round = 0; round < kRemovalRounds; ++round) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(folder, ec))) {
            removed = round > 0;
            break;
        }
        fs::rename(folder, doomed, ec);
        const fs::path& target = ec ? folder : doomed;
        removed = false;
        for (int attempt = 0; attempt < kRemovalRounds && !removed; ++attempt) {
            ec.clear();
            removed = fs::remove_all(target, ec) != 0 && !ec;
        }
        if (!removed) break;
    }
    // The GUI may close without any page logger: the failure is then silent.
    if (!removed && logger) logger->error("can't remove {}", folder.string());
}

}  // namespace kavrin
