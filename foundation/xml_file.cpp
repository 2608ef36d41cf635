#include "foundation/xml_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "foundation/regular_file.h"
#include "foundation/strings.h"
#include "foundation/xml_text.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// pugixml's writer over a C stream, keeping the reason of the first failed write.
class CheckedFileWriter final : public pugi::xml_writer {
public:
    explicit CheckedFileWriter(std::FILE* file) : file_(file) {}
    void write(const void* data, size_t size) override {
        if (!failure_.empty()) return;
        if (std::fwrite(data, 1, size, file_) != size) failure_ = std::strerror(errno);
    }
    const std::string& failure() const { return failure_; }

private:
    std::FILE* file_;
    std::string failure_;
};

bool holdsOnlyXmlText(const pugi::xml_node& node) {
    if (!isXmlText(node.value())) return false;
    for (auto attribute : node.attributes())
        if (!isXmlText(attribute.value())) return false;
    for (auto child : node.children())
        if (!holdsOnlyXmlText(child)) return false;
    return true;
}

void escapeTexts(pugi::xml_node node) {
    if (!isXmlText(node.value())) node.set_value(toXmlText(node.value()).c_str());
    for (auto attribute : node.attributes())
        if (!isXmlText(attribute.value())) attribute.set_value(toXmlText(attribute.value()).c_str());
    for (auto child : node.children()) escapeTexts(child);
}

// Reads back what escapeTexts wrote. Walked without recursion, as a file read
// may nest deeper than the stack allows.
void decodeTexts(pugi::xml_node root) {
    auto decode = [](auto item) {
        const char* value = item.value();
        if (!std::strstr(value, "\\x")) return;
        auto decoded = fromXmlText(value);
        // The document's texts end at a NUL: such a text stays escaped rather
        // than cut short.
        if (decoded != value && decoded.find('\0') == std::string::npos) item.set_value(decoded.c_str());
    };
    for (auto node = root.first_child(); node;) {
        decode(node);
        for (auto attribute : node.attributes()) decode(attribute);
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling() && node != root) node = node.parent();
        if (!node || node == root) break;
        node = node.next_sibling();
    }
}

bool writeTo(const pugi::xml_document& document, const fs::path& temporary, std::string& reason) {
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        reason = std::strerror(errno);
        return false;
    }
    CheckedFileWriter writer(file);
    document.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
    reason = writer.failure();
    // The data must be on disk before the rename makes it the new file.
    if (reason.empty() && (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0)) reason = std::strerror(errno);
    if (std::fclose(file) != 0 && reason.empty()) reason = std::strerror(errno);
    return reason.empty();
}

}  // namespace

bool loadXmlFile(pugi::xml_document& document, const fs::path& path, std::string& reason) {
    document.reset();
    reason.clear();
    OpenFailure failure;
    struct stat info {};
    const int fd = openRegularFile(path, &failure, &info);
    if (fd < 0) {
        reason = failure.reason;
        return false;
    }
    // Read into memory the parser owns from then on, as its own file load does.
    const auto size = static_cast<std::size_t>(info.st_size);
    auto describe = [&](const pugi::xml_parse_result& result) {
        if (!result) reason = std::string(result.description()) + " at offset " + std::to_string(result.offset);
        return static_cast<bool>(result);
    };
    if (size == 0) {
        ::close(fd);
        return describe(document.load_buffer("", 0));
    }
    void* buffer = pugi::get_memory_allocation_function()(size);
    if (!buffer) {
        ::close(fd);
        reason = std::strerror(ENOMEM);
        return false;
    }
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, static_cast<char*>(buffer) + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reason = n < 0 ? std::strerror(errno) : "the file became shorter while read";
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!reason.empty()) {
        pugi::get_memory_deallocation_function()(buffer);
        return false;
    }
    // Only a file holding a backslash-x can hold an escaped text; others are
    // read as they stand, at no cost.
    const bool mayHoldEscapes = std::string_view(static_cast<const char*>(buffer), size).find("\\x") != std::string_view::npos;
    if (!describe(document.load_buffer_inplace_own(buffer, size))) return false;
    if (mayHoldEscapes) decodeTexts(document);
    return true;
}

bool writeXmlFile(const pugi::xml_document& document, const fs::path& path, std::string& reason) {
    reason.clear();
    // Texts that XML can't carry (names in other encodings, controls) are
    // escaped in a copy; the caller's document stays as it is.
    const pugi::xml_document* source = &document;
    pugi::xml_document escaped;
    if (!holdsOnlyXmlText(document)) {
        escaped.reset(document);
        escapeTexts(escaped);
        source = &escaped;
    }
    // Unique per process, so that two programs saving one file never mix;
    // hidden and named as the archive writers' temporaries, so that a run
    // finding one after a kill knows it for a leftover.
    const auto temporary =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    std::error_code ec;
    bool written = writeTo(*source, temporary, reason);
    if (written) {
        fs::rename(temporary, path, ec);
        if (ec) reason = ec.message();
        written = !ec;
    }
    if (!written) fs::remove(temporary, ec);
    return written;
}

bool saveXmlDocument(const pugi::xml_document& document, const fs::path& path, const Logger& logger) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::string reason;
    if (writeXmlFile(document, path, reason)) return true;
    if (logger) logger->error("can't write {} due to {}", pathText(path), reason);
    return false;
}

}  // namespace kavrin
