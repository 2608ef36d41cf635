#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <sys/wait.h>

#include "support/partner_wait.h"

namespace kavrin::test {

namespace {

// Each test program takes its runs' folder locks in a lock folder of its
// own. Test programs run side by side and some take a folder away while a
// run still holds it; a new folder of another program that gets the freed
// inode would meet that lock ("another run holds it"), as two unrelated
// machines never do. Runs one test program starts, in it or as its
// children, still meet. So with the state folder, which holds the runs'
// journals: one program's killed runs are none of another's.
struct OwnLockFolder {
    std::filesystem::path folder;
    OwnLockFolder() {
        std::string name = (std::filesystem::temp_directory_path() / "kavrin-test-locks-XXXXXX").string();
        if (::mkdtemp(name.data())) {
            folder = name;
            ::setenv("XDG_RUNTIME_DIR", name.c_str(), 1);
            ::setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
        }
    }
    ~OwnLockFolder() {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
} ownLockFolder;

}  // namespace

TempDir::TempDir() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("kavrin-test-" + std::to_string(gen()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("can't create test folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("can't write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    // In one piece: large archives are read too, and byte by byte is slow
    // under the sanitizers.
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).generic_string()] = readFile(entry.path());
    return files;
}

std::vector<std::string> differingFiles(const std::map<std::string, std::string>& expected,
                                        const std::map<std::string, std::string>& actual) {
    std::vector<std::string> differing;
    for (const auto& [name, bytes] : expected) {
        auto other = actual.find(name);
        if (other == actual.end() || other->second != bytes) differing.push_back(name);
    }
    return differing;
}

int run(const std::string& command) {
    const pid_t pid = spawnShell(command);
    if (pid < 0) return -1;
    int status = 0;
    if (!waitForChild(pid, status, kRunLimit)) {
        ADD_FAILURE() << "the command did not end " << withinLimit(kRunLimit) << ", so it was killed: " << command;
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kavrin::test
