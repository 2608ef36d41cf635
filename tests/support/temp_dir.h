#pragma once
// A fresh folder per test, removed afterwards.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kavrin::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes bytes to a file, creating parent folders.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);
// Every regular file below folder, by its path below it, with its bytes;
// empty when the folder is missing.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder);
// The names of `expected` whose file `actual` lacks or holds other bytes in.
std::vector<std::string> differingFiles(const std::map<std::string, std::string>& expected,
                                        const std::map<std::string, std::string>& actual);
// Runs a shell command; returns its exit status.
int run(const std::string& command);

}  // namespace kavrin::test
