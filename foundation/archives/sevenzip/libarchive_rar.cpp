#include "foundation/archives/sevenzip/libarchive_rar.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "foundation/common/path_key.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/hash.h"

namespace kavrin::sevenzip {

namespace {

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string errorOf(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "the data could not be read";
}

std::string nameOf(archive_entry* entry) {
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) name = archive_entry_pathname(entry);
    return name != nullptr ? name : "";
}

// One item's data into its sink; the reason when it is not sound.
std::optional<std::string> decodeOne(archive* a, const RarTarget& target) {
    std::vector<unsigned char> buffer(1 << 16);
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) return errorOf(a);
        crc = crc32Update(crc, buffer.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
        if (!target.sink->write(buffer.data(), static_cast<std::size_t>(n))) return "its data could not be written";
    }
    if (total != target.size) return "its size differs from the recorded one";
    if (target.crc && *target.crc != static_cast<std::uint32_t>(crc)) return "CRC error";
    return std::nullopt;
}

}  // namespace

bool decodeRarItems(const std::filesystem::path& path, std::vector<RarTarget>& targets, const std::string& context,
                    std::string& error) {
    std::map<std::pair<std::string, std::uint32_t>, RarTarget*> wanted;
    for (auto& target : targets) wanted.emplace(std::pair{pathKey(target.name), target.occurrence}, &target);
    auto finish = [&](RarTarget& target, const std::optional<std::string>& failure) {
        if (failure) {
            target.sink->failure = context + *failure;
            target.sink->undecodable = true;
        }
        target.sink->finish(!failure);
        target.sink.reset();
    };
    auto finishRest = [&](const std::string& reason) {
        for (auto& target : targets)
            if (target.sink) finish(target, reason);
    };

    OpenFailure openFailure;
    const int fd = openRegularFile(path, &openFailure);
    if (fd < 0) {
        error = openFailure.reason;
        finishRest(error);
        return false;
    }
    std::unique_ptr<archive, ReadFree> a(archive_read_new());
    bool ok = a != nullptr;
    error = "libarchive could not start";
    if (ok) {
        archive_read_support_format_rar(a.get());
        archive_read_support_format_rar5(a.get());
        ok = archive_read_open_fd(a.get(), fd, 1 << 16) == ARCHIVE_OK;
        if (!ok) error = errorOf(a.get());
    }
    std::map<std::string, std::uint32_t> seen;
    while (ok) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            error = errorOf(a.get());
            ok = false;
            break;
        }
        const std::string key = pathKey(nameOf(entry));
        auto found = wanted.find({key, seen[key]++});
        if (found == wanted.end() || !found->second->sink) continue;
        finish(*found->second, decodeOne(a.get(), *found->second));
    }
    a.reset();
    ::close(fd);
    finishRest(ok ? "libarchive did not find it" : error);
    return ok;
}

}  // namespace kavrin::sevenzip
