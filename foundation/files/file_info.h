#pragma once
// A found file, folder or archive member as the scanner and the rebuilder
// record it, with the flags that decide what happens to it after a fix.
#include <string>

namespace kavrin {

namespace FileTag {
inline constexpr const char* AddFile = "ADD_FILE";
inline constexpr const char* ValidSet = "VALID_SET";
inline constexpr const char* QvsRoms = "QVS_ROMS";
inline constexpr const char* QvsSamples = "QVS_SAMPLES";
}  // namespace FileTag

struct FileInfo {
    std::string name;         // member name, or the full path when archivePath is empty
    std::string archivePath;  // empty for a plain file or folder
    std::string tag;
    bool keep = false;
    bool noBackup = false;
    bool keepAfterBackup = false;

    FileInfo() = default;
    FileInfo(std::string archivePath_, std::string name_, bool keep_ = false, bool noBackup_ = false,
             std::string tag_ = {}, bool keepAfterBackup_ = false)
        : name(std::move(name_)),
          archivePath(std::move(archivePath_)),
          tag(std::move(tag_)),
          keep(keep_),
          noBackup(noBackup_),
          keepAfterBackup(keepAfterBackup_) {}

    std::string getArchivePath() const { return archivePath; }
    std::string getFullPath() const { return archivePath.empty() ? name : archivePath + "/" + name; }
    std::string getTag() const { return tag; }
    void setTag(std::string t) { tag = std::move(t); }
};

// Map key of a found file: a folder's or an archive's key is a prefix of the
// keys of everything below it.
inline std::string getFileInfoPathKey(const FileInfo& info) {
    return info.archivePath.empty() ? info.name + "/" : info.archivePath + "/" + info.name + "/";
}

}  // namespace kavrin
