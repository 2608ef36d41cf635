#include "support/chd_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "support/temp_dir.h"

namespace kavrin::test {

namespace {

namespace fs = std::filesystem;

// The CHDs made so far, by the bytes of their raw image, in a folder of the
// test program's own; the process that made the folder removes it as it ends
// (a death test's child ends without).
struct MadeChds {
    std::mutex mutex;
    fs::path folder;
    std::map<std::string, fs::path> byImage;
    int made = 0;
    const pid_t owner = ::getpid();
    ~MadeChds() {
        std::error_code ec;
        if (!folder.empty() && ::getpid() == owner) fs::remove_all(folder, ec);
    }
};

MadeChds& madeChds() {
    static MadeChds chds;
    return chds;
}

}  // namespace

bool placeChd(const fs::path& raw, const fs::path& path) {
    const std::string image = readFile(raw);
    MadeChds& chds = madeChds();
    const std::lock_guard lock(chds.mutex);
    if (chds.folder.empty()) {
        std::string name = (fs::temp_directory_path() / "kavrin-test-chds-XXXXXX").string();
        if (!::mkdtemp(name.data())) return false;
        chds.folder = name;
    }
    std::error_code ec;
    auto made = chds.byImage.find(image);
    if (made == chds.byImage.end() || !fs::is_regular_file(made->second, ec)) {
        const fs::path chd = chds.folder / (std::to_string(chds.made++) + ".chd");
        if (run("chdman createraw -i '" + raw.string() + "' -o '" + chd.string() +
                "' -hs 4096 -us 512 -f >/dev/null 2>&1") != 0)
            return false;
        made = chds.byImage.insert_or_assign(image, chd).first;
    }
    fs::copy_file(made->second, path, fs::copy_options::overwrite_existing, ec);
    return !ec;
}

}  // namespace kavrin::test
