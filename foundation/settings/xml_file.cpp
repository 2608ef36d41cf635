#include "foundation/settings/xml_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/common/regular_file.h"
#include "foundation/common/strings.h"
#include "foundation/run/leftovers.h"
#include "foundation/run/output_file.h"
#include "foundation/run/thread_pool.h"
#include "foundation/settings/xml_text.h"

namespace kavrin {

namespace fs = std::filesystem;

namespace {

// pugixml's writer straight onto a descriptor, in large pieces, keeping the
// reason of the first failed write.
class CheckedFileWriter final : public pugi::xml_writer {
public:
    explicit CheckedFileWriter(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }
    void write(const void* data, size_t size) override {
        if (!failure_.empty()) return;
        const char* bytes = static_cast<const char*>(data);
        if (buffer_.size() + size > kCapacity && !flush()) return;
        if (size >= kCapacity) {
            writeOut(bytes, size);
            return;
        }
        buffer_.insert(buffer_.end(), bytes, bytes + size);
    }
    // Writes what is buffered; false once any write failed.
    bool flush() {
        if (failure_.empty() && !buffer_.empty()) writeOut(buffer_.data(), buffer_.size());
        buffer_.clear();
        return failure_.empty();
    }
    const std::string& failure() const { return failure_; }

private:
    static constexpr std::size_t kCapacity = 256 * 1024;

    void writeOut(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure_ = n < 0 ? std::strerror(errno) : "nothing could be written";
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    int fd_;
    std::vector<char> buffer_;
    std::string failure_;
};

// Whether every text of the node may be written as it stands: plain texts
// where the document holds them as they are, XML texts where it holds them
// escaped already.
bool writtenAsTheyStand(const pugi::xml_node& node, XmlTexts texts) {
    auto asItStands = [texts](const char* text) {
        return texts == XmlTexts::Escaped ? isXmlText(text) : isPlainXmlText(text);
    };
    if (!asItStands(node.value())) return false;
    for (auto attribute : node.attributes())
        if (!asItStands(attribute.value())) return false;
    for (auto child : node.children())
        if (!writtenAsTheyStand(child, texts)) return false;
    return true;
}

void escapeTexts(pugi::xml_node node, XmlTexts texts) {
    auto asItStands = [texts](const char* text) {
        return texts == XmlTexts::Escaped ? isXmlText(text) : isPlainXmlText(text);
    };
    if (!asItStands(node.value())) node.set_value(toXmlText(node.value()).c_str());
    for (auto attribute : node.attributes())
        if (!asItStands(attribute.value())) attribute.set_value(toXmlText(attribute.value()).c_str());
    for (auto child : node.children()) escapeTexts(child, texts);
}

// Reads back what escapeTexts wrote. Walked without recursion, as a file read
// may nest deeper than the stack allows.
void decodeTexts(pugi::xml_node root) {
    auto decode = [](auto item) {
        const char* value = item.value();
        if (!std::strchr(value, '\\')) return;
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

constexpr auto npos = std::string_view::npos;

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameStart(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '_' || byte == ':' || byte >= 0x80;
}

// Where the document element's start tag begins, past a byte-order mark, the
// declaration, comments, processing instructions and the document type; npos
// when the text is not laid out so (another encoding, say). `marked`, when
// given, tells whether one of the comments passed is the escapes' mark.
std::size_t documentElementStart(std::string_view text, bool* marked = nullptr) {
    if (marked) *marked = false;
    std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    for (;;) {
        while (at < text.size() && isXmlSpace(text[at])) ++at;
        if (at >= text.size() || text[at] != '<') return npos;
        const std::string_view rest = text.substr(at);
        std::size_t end = npos;
        if (rest.starts_with("<?")) {
            end = text.find("?>", at + 2);
            if (end != npos) end += 2;
        } else if (rest.starts_with("<!--")) {
            end = text.find("-->", at + 4);
            if (end == npos) return npos;
            if (marked && trimWhiteSpace(text.substr(at + 4, end - at - 4)) == kEscapedNamesMark) *marked = true;
            end += 3;
        } else if (rest.starts_with("<!DOCTYPE")) {
            // An internal subset in brackets holds '>' of its own.
            end = text.find_first_of("[>", at);
            if (end != npos && text[end] == '[') {
                end = text.find(']', end);
                if (end != npos) end = text.find('>', end);
            }
            if (end != npos) end += 1;
        } else {
            return rest.size() > 1 && isNameStart(rest[1]) ? at : npos;
        }
        if (end == npos) return npos;
        at = end;
    }
}

// Whether the declaration names no encoding or UTF-8: the parts are parsed
// as UTF-8.
bool declaresUtf8(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!text.starts_with("<?xml")) return true;
    const std::string_view declaration = text.substr(0, text.find("?>"));
    const std::size_t name = declaration.find("encoding");
    if (name == npos) return true;
    const std::size_t open = declaration.find_first_of("\"'", name);
    if (open == npos) return false;
    const std::size_t close = declaration.find(declaration[open], open + 1);
    if (close == npos) return false;
    std::string value(declaration.substr(open + 1, close - open - 1));
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value == "utf-8" || value == "utf8";
}

// Only a text holding backslash-x or two backslashes can hold an escape;
// files without are read as they stand, at no cost.
bool mayHoldEscapedTexts(std::string_view text) {
    return text.find("\\x") != std::string_view::npos || text.find("\\\\") != std::string_view::npos;
}

// Whether the texts of a file read so are to be decoded.
bool readsEscapes(std::string_view text, EscapedNames escapes) {
    if (!mayHoldEscapedTexts(text)) return false;
    if (escapes == EscapedNames::Always) return true;
    bool marked = false;
    documentElementStart(text, &marked);
    return marked;
}

// The document as a file of the program's: the declaration, the escapes'
// mark, then every node but a declaration of its own.
void saveMarked(const pugi::xml_document& document, pugi::xml_writer& writer) {
    const std::string head = "<?xml version=\"1.0\"?>\n<!-- " + std::string(kEscapedNamesMark) + " -->\n";
    writer.write(head.data(), head.size());
    for (const auto node : document.children())
        if (node.type() != pugi::node_declaration) node.print(writer, "\t", pugi::format_default, pugi::encoding_utf8);
}

// Puts the document onto the descriptor; the reason of a failure, or empty.
std::string writeTo(const pugi::xml_document& document, int fd) {
    CheckedFileWriter writer(fd);
    saveMarked(document, writer);
    writer.flush();
    return writer.failure();
}

// False with the parser's description and the byte offset where it failed.
bool parsed(const pugi::xml_parse_result& result, std::string& reason) {
    if (!result) reason = std::string(result.description()) + " at offset " + std::to_string(result.offset);
    return static_cast<bool>(result);
}

// Parses `size` bytes at `buffer`, which the parser owns from then on.
bool parseOwnBuffer(pugi::xml_document& document, void* buffer, std::size_t size, EscapedNames escapes,
                    std::string& reason) {
    const bool decode = readsEscapes(std::string_view(static_cast<const char*>(buffer), size), escapes);
    if (!parsed(document.load_buffer_inplace_own(buffer, size), reason)) return false;
    if (decode) decodeTexts(document);
    return true;
}

}  // namespace

bool loadXmlFile(pugi::xml_document& document, const fs::path& path, std::string& reason, EscapedNames escapes) {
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
    if (size == 0) {
        ::close(fd);
        return parsed(document.load_buffer("", 0), reason);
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
    return parseOwnBuffer(document, buffer, size, escapes, reason);
}

namespace {

// The start of a stream as XML: "" with `decided` when it may be XML (a
// '<' after an optional byte order mark and white space, or UTF-16 or
// UTF-32, which the parser judges), the reason when it is not, and "" while
// too little of it came to tell (`whole`: all of it came).
std::string xmlStreamStart(std::string_view start, bool whole, bool& decided, bool& wide) {
    decided = false;
    wide = false;
    const auto byte = [&](std::size_t i) { return i < start.size() ? static_cast<unsigned char>(start[i]) : 0x100u; };
    const bool blank = [](unsigned c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }(byte(0));
    if (!whole && (start.size() < 2 || (byte(0) == 0 && start.size() < 4))) return {};
    // The marks and first characters of UTF-16 and UTF-32 (with or without
    // a mark): the parser tells their encoding.
    if ((byte(0) == 0xFE && byte(1) == 0xFF) || (byte(0) == 0xFF && byte(1) == 0xFE) ||
        (byte(1) == 0 && (byte(0) == '<' || blank)) || (byte(0) == 0 && byte(1) == '<') ||
        (byte(0) == 0 && byte(1) == 0 && ((byte(2) == 0xFE && byte(3) == 0xFF) || (byte(2) == 0 && byte(3) == '<')))) {
        decided = wide = true;
        return {};
    }
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    if (start.size() < kMark.size() && kMark.starts_with(start) && !whole) return {};
    if (start.starts_with(kMark)) start.remove_prefix(kMark.size());
    const std::size_t first = start.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    decided = true;
    if (start[first] == '\0') return "it is no XML: it holds a NUL byte";
    return start[first] == '<' ? std::string() : "it is no XML: it begins with neither '<' nor white space";
}

std::string sizeText(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

bool loadXmlStream(pugi::xml_document& document, int fd, std::string& reason, EscapedNames escapes,
                   std::size_t limit) {
    document.reset();
    reason.clear();
    // Held in blocks and copied once into the parser's buffer, each block
    // let go as it is copied: the stream costs its length once, not twice.
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> blocks;
    std::size_t total = 0;
    bool startDecided = false;
    bool wide = false;
    for (;;) {
        if (total == blocks.size() * kBlock) blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        char* at = blocks.back().get() + total % kBlock;
        const ssize_t n = ::read(fd, at, kBlock - total % kBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // Opened without waiting by whoever handed it over: wait here.
            pollfd wait{fd, POLLIN, 0};
            ::poll(&wait, 1, -1);
            continue;
        }
        if (n < 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        // Garbage is refused at its first bytes, not once it filled the
        // memory: a stream of 8-bit units that begins as XML holds no NUL.
        std::string_view fresh(at, static_cast<std::size_t>(n));
        if (!startDecided) {
            const std::string_view start(blocks.front().get(), std::min(total, kBlock));
            reason = xmlStreamStart(start, false, startDecided, wide);
            // A first block of nothing but white space is no datfile either.
            if (reason.empty() && !startDecided && total >= kBlock)
                reason = "it is no XML: it begins with neither '<' nor white space";
            if (!reason.empty()) return false;
            if (startDecided) fresh = start;
        }
        if (startDecided && !wide && fresh.find('\0') != std::string_view::npos) {
            reason = "it is no XML: it holds a NUL byte";
            return false;
        }
        if (total > limit) {
            reason = "the stream goes on past " + sizeText(limit) +
                     ", the most a datfile is read from a stream: save the datfile to a file and give that";
            return false;
        }
    }
    if (total == 0) return parsed(document.load_buffer("", 0), reason);
    auto* buffer = static_cast<char*>(pugi::get_memory_allocation_function()(total));
    if (!buffer) {
        reason = std::strerror(ENOMEM);
        return false;
    }
    for (std::size_t copied = 0, index = 0; copied < total; ++index) {
        const std::size_t size = std::min(kBlock, total - copied);
        std::memcpy(buffer + copied, blocks[index].get(), size);
        blocks[index].reset();
        copied += size;
    }
    return parseOwnBuffer(document, buffer, total, escapes, reason);
}

namespace {

// Where a start tag of one of the names begins, from `at` up to `end`; npos
// when none does.
std::size_t nextPartStart(std::string_view text, std::size_t at, std::size_t end,
                          std::span<const std::string_view> tags) {
    while ((at = text.find('<', at)) != npos && at < end) {
        for (std::string_view tag : tags) {
            const std::size_t after = at + 1 + tag.size();
            if (after >= text.size() || text.compare(at + 1, tag.size(), tag) != 0) continue;
            const char next = text[after];
            if (isXmlSpace(next) || next == '>' || next == '/') return at;
        }
        ++at;
    }
    return npos;
}

// Where the document element's end tag begins, when nothing but white space
// follows it; npos otherwise.
std::size_t documentElementEnd(std::string_view text, std::string_view name) {
    const std::string closing = "</" + std::string(name);
    const std::size_t at = text.rfind(closing);
    if (at == npos) return npos;
    std::size_t rest = at + closing.size();
    while (rest < text.size() && isXmlSpace(text[rest])) ++rest;
    if (rest >= text.size() || text[rest] != '>') return npos;
    for (++rest; rest < text.size(); ++rest)
        if (!isXmlSpace(text[rest])) return npos;
    return at;
}

bool readRange(int fd, char* buffer, std::size_t from, std::size_t to) {
    while (from < to) {
        const ssize_t n = ::pread(fd, buffer + from, to - from, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        from += static_cast<std::size_t>(n);
    }
    return true;
}

bool readInParts(pugi::xml_document& document, const fs::path& path, std::span<const std::string_view> partTags,
                 unsigned threads, std::size_t partBytes, const std::function<void(pugi::xml_document& part)>& shape,
                 const std::function<void(std::unique_ptr<pugi::xml_document> part)>& take, ProgressBar* progress,
                 const CancelHandler* cancel) {
    auto stopped = [cancel] { return cancel && cancel->isCancelled(); };
    struct stat info {};
    const int fd = openRegularFile(path, nullptr, &info);
    if (fd < 0) return false;
    const auto size = static_cast<std::size_t>(info.st_size);
    const unsigned workers = std::max(1u, threads);
    std::unique_ptr<char[]> buffer(size > 0 ? new (std::nothrow) char[size] : nullptr);
    bool read = buffer != nullptr;
    if (read) {
        // The reads side by side, too: copying from the page cache and
        // touching fresh memory costs as much as a good share of the parse.
        // Slices of at least a MiB: a small file is one read.
        const std::size_t readers = std::clamp<std::size_t>(size >> 20, 1, workers);
        ThreadPool pool(static_cast<int>(readers));
        const std::size_t slice = (size + readers - 1) / readers;
        std::vector<std::future<void>> reads;
        std::atomic<bool> complete = true;
        for (std::size_t from = 0; from < size; from += slice) {
            reads.push_back(pool.enqueue([&, from] {
                if (!readRange(fd, buffer.get(), from, std::min(size, from + slice))) complete = false;
            }));
        }
        for (auto& pending : reads) {
            try {
                pending.get();
            } catch (const std::exception&) {
                complete = false;
            }
        }
        read = complete;
    }
    ::close(fd);
    if (!read || stopped()) return false;

    const std::string_view text(buffer.get(), size);
    // Escapes are read only in a datfile that bears the mark.
    bool marked = false;
    const std::size_t rootStart = documentElementStart(text, &marked);
    if (rootStart == npos || !declaresUtf8(text)) return false;
    std::size_t nameEnd = rootStart + 1;
    while (nameEnd < size && !isXmlSpace(text[nameEnd]) && text[nameEnd] != '>' && text[nameEnd] != '/') ++nameEnd;
    const std::string_view rootName = text.substr(rootStart + 1, nameEnd - rootStart - 1);
    const std::size_t first = nextPartStart(text, nameEnd, size, partTags);
    const std::size_t last = documentElementEnd(text, rootName);
    if (first == npos || last == npos || last <= first) return false;

    // The document element's start and what precedes the first part parse
    // as a document of their own, closed where the parts begin.
    std::string head(text.substr(0, first));
    head += "</" + std::string(rootName) + ">";
    if (!document.load_buffer(head.data(), head.size()) || document.document_element().name() != rootName) {
        document.reset();
        return false;
    }
    if (marked && mayHoldEscapedTexts(head)) decodeTexts(document);

    // Parts begin at a start tag of one of the names; should one begin
    // anywhere but among the document element's children, the part before
    // it ends inside an element, a comment or a tag and fails to parse.
    struct Part {
        std::size_t from = 0;
        std::size_t to = 0;
        std::unique_ptr<pugi::xml_document> document;
    };
    std::vector<Part> parts;
    const std::size_t count = std::max<std::size_t>(1, (last - first) / std::max<std::size_t>(1, partBytes));
    for (std::size_t at = first; at < last;) {
        const std::size_t goal = first + (last - first) / count * (parts.size() + 1);
        std::size_t next = parts.size() + 1 < count ? nextPartStart(text, std::max(goal, at + 1), last, partTags) : npos;
        if (next == npos) next = last;
        parts.push_back({at, next, nullptr});
        at = next;
    }
    auto parse = [&buffer, &shape, marked](Part& part) {
        char* start = buffer.get() + part.from;
        const std::size_t length = part.to - part.from;
        const bool escapes = marked && mayHoldEscapedTexts(std::string_view(start, length));
        auto parsed = std::make_unique<pugi::xml_document>();
        if (!parsed->load_buffer_inplace(start, length, pugi::parse_default | pugi::parse_fragment,
                                         pugi::encoding_utf8))
            return;
        // Text that ends a fragment parsed in place loses its last
        // character: such a file is read whole.
        if (parsed->last_child().type() == pugi::node_pcdata) return;
        if (escapes) decodeTexts(*parsed);
        shape(*parsed);
        part.document = std::move(parsed);
    };

    // A few parts ahead of the one taken: the parsed parts not yet taken
    // stay few, so the memory of the whole stays near that of the file.
    ThreadPool pool(static_cast<int>(std::min<std::size_t>(workers, parts.size())));
    std::vector<std::future<void>> pending(parts.size());
    std::size_t queued = 0;
    auto queue = [&] {
        pending[queued] = pool.enqueue([&parse, &part = parts[queued]] { parse(part); });
        ++queued;
    };
    while (queued < parts.size() && queued < 2 * static_cast<std::size_t>(workers)) queue();
    if (progress) progress->init(parts.size());
    for (std::size_t index = 0; index < parts.size(); ++index) {
        // A part takes a few milliseconds: a stop is seen at once, the
        // parts in flight finishing with the pool.
        if (stopped()) {
            document.reset();
            return false;
        }
        try {
            pending[index].get();
        } catch (const std::exception&) {
        }
        if (!parts[index].document) {
            document.reset();
            return false;
        }
        take(std::move(parts[index].document));
        if (progress) progress->step("loading datfile");
        if (queued < parts.size()) queue();
    }
    return true;
}

}  // namespace

bool loadXmlFileInParts(pugi::xml_document& document, const fs::path& path, std::span<const std::string_view> partTags,
                        unsigned threads, std::size_t partBytes,
                        const std::function<void(pugi::xml_document& part)>& shape,
                        const std::function<void(std::unique_ptr<pugi::xml_document> part)>& take,
                        ProgressBar* progress, const CancelHandler* cancel) {
    document.reset();
    // Out of memory or threads: the whole read may still do.
    try {
        if (readInParts(document, path, partTags, threads, partBytes, shape, take, progress, cancel)) return true;
    } catch (const std::exception&) {
    }
    document.reset();
    return false;
}

namespace {

// Collects what a save writes.
class TextWriter final : public pugi::xml_writer {
public:
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    std::string text;
};

// Whether the regular file at `path` holds exactly `text` (one byte more
// is read to tell a longer file).
bool holdsExactly(const fs::path& path, const std::string& text) {
    std::string held(text.size() + 1, '\0');
    std::string reason;
    const auto got = readFileStart(path, held.data(), held.size(), reason);
    return got && *got == text.size() && held.compare(0, *got, text) == 0;
}

}  // namespace

bool writeXmlFile(const pugi::xml_document& document, const fs::path& path, std::string& reason,
                  bool keepWhenSame, XmlTexts texts) {
    reason.clear();
    // Texts that can't be written as they stand are escaped in a copy; the
    // caller's document stays as it is.
    const pugi::xml_document* source = &document;
    pugi::xml_document escaped;
    if (!writtenAsTheyStand(document, texts)) {
        escaped.reset(document);
        escapeTexts(escaped, texts);
        source = &escaped;
    }
    std::function<bool(const fs::path&)> unchanged;
    if (keepWhenSame)
        unchanged = [source](const fs::path& file) {
            TextWriter text;
            saveMarked(*source, text);
            return holdsExactly(file, text.text);
        };
    return writeOutputFile(path, [source](int fd) { return writeTo(*source, fd); }, reason, unchanged);
}

bool saveXmlDocument(const pugi::xml_document& document, const fs::path& path, std::string& failure,
                     XmlTexts texts) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::string reason;
    if (writeXmlFile(document, path, reason, false, texts)) return true;
    failure = "can't write " + pathText(path) + " due to " + reason;
    return false;
}

bool saveXmlDocument(const pugi::xml_document& document, const fs::path& path, const Logger& logger) {
    std::string failure;
    if (saveXmlDocument(document, path, failure)) return true;
    if (logger) logger->error("{}", failure);
    return false;
}

}  // namespace kavrin
