/*
 * Decodes wanted rar items in one front-to-back pass through libarchive, which is bound at run
 * time. decodeRarItems matches entries to targets by path key and occurrence, lets decodeOne
 * stream each match into its sink with size and CRC checked, and finishes each sink once, with
 * success or a reason. A target whose sink is empty is done; that state steers both the walk and
 * the clean-up on each way out.
 */
#include "foundation/archives/sevenzip/libarchive_rar.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include "foundation/common/path_key.h"
#include "foundation/common/regular_file.h"
#include "foundation/common/hash.h"

namespace kavrin::sevenzip {

namespace {

// libarchive is loaded when a rar item first needs it rather than with the
// program: with what it brings along (libxml2, ICU and more) it took about
// a quarter of every start of a program that seldom meets a rar.
struct LibArchive {
    decltype(&::archive_read_new) readNew = nullptr;
    decltype(&::archive_read_free) readFree = nullptr;
    decltype(&::archive_read_support_format_rar) supportRar = nullptr;
    decltype(&::archive_read_support_format_rar5) supportRar5 = nullptr;
    decltype(&::archive_read_open_fd) openFd = nullptr;
    decltype(&::archive_read_next_header) nextHeader = nullptr;
    decltype(&::archive_read_data) readData = nullptr;
    decltype(&::archive_error_string) errorString = nullptr;
    decltype(&::archive_entry_pathname) pathname = nullptr;
    decltype(&::archive_entry_pathname_utf8) pathnameUtf8 = nullptr;
};

// The library, or null with the reason; loaded once per process and kept.
const LibArchive* libArchive(std::string& reason) {
    static LibArchive functions;
    static std::string failure;
    static std::once_flag once;
    std::call_once(once, [] {
        // RTLD_NOW makes unresolved symbols fail here and not at a later call. The handle is not
        // closed, since the bound functions are used until the process ends.
        void* library = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* text = ::dlerror();
            failure = std::string("libarchive could not be loaded: ") + (text ? text : "libarchive.so.13");
            return;
        }
        bool complete = true;
        auto bind = [&](auto& function, const char* name) {
            // One missing function fails the whole load, so callers need not test single pointers.
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            complete = complete && function != nullptr;
        };
        bind(functions.readNew, "archive_read_new");
        bind(functions.readFree, "archive_read_free");
        bind(functions.supportRar, "archive_read_support_format_rar");
        bind(functions.supportRar5, "archive_read_support_format_rar5");
        bind(functions.openFd, "archive_read_open_fd");
        bind(functions.nextHeader, "archive_read_next_header");
        bind(functions.readData, "archive_read_data");
        bind(functions.errorString, "archive_error_string");
        bind(functions.pathname, "archive_entry_pathname");
        bind(functions.pathnameUtf8, "archive_entry_pathname_utf8");
        if (!complete) failure = "libarchive could not be loaded: a function is missing from libarchive.so.13";
    });
    // Also clears the caller's reason on success. Neither static changes after call_once, so
    // threads may read them without a lock.
    reason = failure;
    return failure.empty() ? &functions : nullptr;
}

struct ReadFree {
    const LibArchive* lib;
    void operator()(archive* a) const { lib->readFree(a); }
};

std::string errorOf(const LibArchive& lib, archive* a) {
    const char* text = lib.errorString(a);
    return text != nullptr ? text : "the data could not be read";
}

std::string nameOf(const LibArchive& lib, archive_entry* entry) {
    // Null when the stored name can't be converted to UTF-8; the raw bytes then serve as the name.
    const char* name = lib.pathnameUtf8(entry);
    if (name == nullptr) name = lib.pathname(entry);
    return name != nullptr ? name : "";
}

// One item's data into its sink; the reason when it is not sound.
std::optional<std::string> decodeOne(const LibArchive& lib, archive* a, const RarTarget& target) {
    std::vector<unsigned char> buffer(1 << 16);
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    for (;;) {
        const la_ssize_t n = lib.readData(a, buffer.data(), buffer.size());
        if (n == 0) break;
        // Negative covers ARCHIVE_WARN too: a warning that is let pass on a header is a failure in
        // the data.
        if (n < 0) return errorOf(lib, a);
        crc = crc32Update(crc, buffer.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
        if (!target.sink->write(buffer.data(), static_cast<std::size_t>(n))) return "its data could not be written";
    }
    // Data that ends early without an error is caught here, even where no CRC was recorded.
    if (total != target.size) return "its size differs from the recorded one";
    if (target.crc && *target.crc != static_cast<std::uint32_t>(crc)) return "CRC error";
    return std::nullopt;
}

}  // namespace

bool decodeRarItems(const std::filesystem::path& path, std::vector<RarTarget>& targets, const std::string& context,
                    std::string& error) {
    std::map<std::pair<std::string, std::uint32_t>, RarTarget*> wanted;
    // Occurrences count from 0, so the third entry named "a" is {"a", 2}. Of two targets with the
    // same pair emplace keeps the first; the other ends as not found.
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

    const LibArchive* lib = libArchive(error);
    if (!lib) {
        finishRest(error);
        return false;
    }
    OpenFailure openFailure;
    const int fd = openRegularFile(path, &openFailure);
    if (fd < 0) {
        error = openFailure.reason;
        finishRest(error);
        return false;
    }
    std::unique_ptr<archive, ReadFree> a(lib->readNew(), ReadFree{lib});
    bool ok = a != nullptr;
    // Stands for a null reader; later steps put their own reason in its place.
    error = "libarchive could not start";
    if (ok) {
        lib->supportRar(a.get());
        lib->supportRar5(a.get());
        // libarchive doesn't take over the descriptor: it stays ours to close once the reader is
        // gone.
        ok = lib->openFd(a.get(), fd, 1 << 16) == ARCHIVE_OK;
        if (!ok) error = errorOf(*lib, a.get());
    }
    std::map<std::string, std::uint32_t> seen;
    while (ok) {
        archive_entry* entry = nullptr;
        const int r = lib->nextHeader(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            error = errorOf(*lib, a.get());
            ok = false;
            break;
        }
        const std::string key = pathKey(nameOf(*lib, entry));
        // Counts each entry, wanted or not, so that the number agrees with its position among
        // equal names; the next nextHeader call skips data left unread.
        auto found = wanted.find({key, seen[key]++});
        if (found == wanted.end() || !found->second->sink) continue;
        // A bad item leaves `ok` alone, so a true return means that the walk reached the end, not
        // that the items were sound.
        finish(*found->second, decodeOne(*lib, a.get(), *found->second));
    }
    a.reset();
    ::close(fd);
    // After a broken walk the rest get its error, since they may lie beyond the break.
    finishRest(ok ? "libarchive did not find it" : error);
    return ok;
}

}  // namespace kavrin::sevenzip
