/*
 * Finds a usable 7z.so, resolves its entry points, reads its table of formats and wraps its string
 * and variant functions. Library::load builds an object for each candidate file, fills the
 * function pointers, then runs readFormats, which already needs them for Variant and bytesOf.
 * Callers match a file's first bytes through formatsForHead and hand the Format they get to
 * createObject. Text crosses the boundary through the two UTF converters, while BSTR memory stays
 * with the library's own allocator. One process-wide instance is loaded and released under a
 * mutex, and releasing it unloads the code that every handler object runs in.
 */
#include "foundation/archives/sevenzip/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "foundation/common/strings.h"
#include "foundation/settings/settings.h"

namespace kavrin::sevenzip {

namespace {

// The sanitizer runtimes refuse RTLD_DEEPBIND (they must see every
// allocation). Deep binding only keeps the library on its own copies of
// names that the program might also define; the library's exported names
// (CrcCalc, Sha1_*, SysAllocString, its C++ classes...) clash with none of
// the libraries this program links, so the sanitizer builds load it with
// the ordinary lookup order.
// GCC names a sanitizer build by a macro, Clang by a feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KAVRIN_SANITIZER_BUILD
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KAVRIN_SANITIZER_BUILD)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
// RTLD_NOW makes a library with unresolved functions fail in dlopen, where load can try the next
// candidate, instead of at a later call.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

}  // namespace

std::string utf16UnitsToUtf8(const wchar_t* units, std::size_t count) {
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto u = static_cast<std::uint32_t>(units[i]);
        // A high surrogate counts only with a low one right after it. The units D83D DE00 give
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra ++i steps over the second unit.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
            auto low = static_cast<std::uint32_t>(units[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate without its partner, or a value past the Unicode range, becomes the
        // replacement character, so the output holds no encoded surrogates.
        if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) u = 0xFFFD;
        appendUtf8(out, u);
    }
    return out;
}

// Joins the bits of each UTF-8 sequence into a code point and writes it as one or two units, one
// per wchar_t even though wchar_t is wider on Linux. Bad input never fails the call: it yields
// U+FFFD.
std::wstring utf8ToUtf16Units(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        auto b = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07;
        }
        if (len > 1) {
            // The length test comes first and stops the loop, so a sequence cut off by the end of
            // the text is not read past it.
            bool ok = i + len <= utf8.size();
            for (std::size_t k = 1; ok && k < len; ++k) {
                auto c = static_cast<unsigned char>(utf8[i + k]);
                if ((c & 0xC0) != 0x80) ok = false;
                cp = (cp << 6) | (c & 0x3F);
            }
            // A bad sequence uses up its lead byte only, and decoding resumes at the next byte: E2
            // 41 gives U+FFFD and then "A".
            if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD, len = 1;
        } else if (b >= 0x80) {
            cp = 0xFFFD;
        }
        i += len;
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits
            // give D83D and lower ten DE00.
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

std::vector<std::filesystem::path> defaultLibraryCandidates() {
    std::vector<std::filesystem::path> out;
    try {
        out.push_back(getExeFolder() / "7z.so");
    } catch (const std::filesystem::filesystem_error&) {
        // No program folder: the system's copy only.
    }
    out.emplace_back("/usr/lib/p7zip/7z.so");
    return out;
}

std::unique_ptr<Library> Library::load(const std::vector<std::filesystem::path>& candidates,
                                       std::string& error) {
    error.clear();
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // An absent candidate is passed over without a message. Only files that exist but can't be
        // used add a line to the error.
        if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        void* handle = dlopen(candidate.c_str(), kOpenFlags);
        if (handle == nullptr) {
            const char* why = dlerror();
            error += candidate.string() + ": " + (why ? why : "not loadable") + "\n";
            continue;
        }
        // From here the object owns the handle, so each early continue below also unloads the
        // library.
        std::unique_ptr<Library> lib(new Library());
        lib->handle_ = handle;
        lib->path_ = candidate;
        auto sym = [&](const char* name) { return dlsym(handle, name); };
        lib->createObject_ = reinterpret_cast<CreateObjectFn>(sym("CreateObject"));
        lib->getNumberOfFormats_ = reinterpret_cast<GetNumberOfFormatsFn>(sym("GetNumberOfFormats"));
        lib->getHandlerProperty2_ = reinterpret_cast<GetHandlerProperty2Fn>(sym("GetHandlerProperty2"));
        lib->sysAllocString_ = reinterpret_cast<SysAllocStringFn>(sym("SysAllocString"));
        lib->sysFreeString_ = reinterpret_cast<SysFreeStringFn>(sym("SysFreeString"));
        lib->sysStringLen_ = reinterpret_cast<SysStringLenFn>(sym("SysStringLen"));
        lib->sysStringByteLen_ = reinterpret_cast<SysStringLenFn>(sym("SysStringByteLen"));
        lib->variantClear_ = reinterpret_cast<VariantClearFn>(sym("VariantClear"));
        if (!lib->createObject_ || !lib->getNumberOfFormats_ || !lib->getHandlerProperty2_ ||
            !lib->sysAllocString_ || !lib->sysFreeString_ || !lib->sysStringLen_ ||
            !lib->sysStringByteLen_ || !lib->variantClear_) {
            error += candidate.string() + ": missing entry points\n";
            continue;  // the destructor closes the handle
        }
        std::string why;
        // Must follow the check of the pointers, since reading the formats calls them without
        // testing for null.
        if (!lib->readFormats(why)) {
            error += candidate.string() + ": " + why + "\n";
            continue;
        }
        return lib;
    }
    // Still empty only when no candidate was a regular file.
    if (error.empty()) error = "no 7z.so found";
    return nullptr;
}

Library::~Library() {
    if (handle_ != nullptr) dlclose(handle_);
}

// Asks for the properties of each format by its number. One Variant serves them all because out()
// clears the previous value first, and a property that can't be read leaves the field's default.
bool Library::readFormats(std::string& error) {
    std::uint32_t count = 0;
    if (getNumberOfFormats_(&count) != kOk) {
        error = "GetNumberOfFormats failed";
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        Format f;
        f.index = i;
        Variant v(*this);
        if (getHandlerProperty2_(i, HandlerProp::Name, v.out()) == kOk) f.name = v.text().value_or("");
        // A format without a class id can't be created, so it is left out. Positions in formats_
        // can therefore differ from Format::index.
        if (getHandlerProperty2_(i, HandlerProp::ClassId, v.out()) != kOk || v.value().vt != Vt::Bstr)
            continue;
        auto id = bytesOf(v.value().bstrVal);
        // The id arrives as raw bytes in a BSTR. Its length must be exactly that of a Guid before
        // it is copied over one.
        if (id.size() != sizeof(Guid)) continue;
        std::memcpy(&f.classId, id.data(), sizeof(Guid));
        if (getHandlerProperty2_(i, HandlerProp::Update, v.out()) == kOk) f.canUpdate = v.flag().value_or(false);
        if (getHandlerProperty2_(i, HandlerProp::SignatureOffset, v.out()) == kOk)
            f.signatureOffset = static_cast<std::uint32_t>(v.number().value_or(0));
        if (getHandlerProperty2_(i, HandlerProp::Signature, v.out()) == kOk && v.value().vt == Vt::Bstr) {
            auto sig = bytesOf(v.value().bstrVal);
            if (!sig.empty()) f.signatures.push_back(sig);
        }
        // Several signatures: each one preceded by its length byte.
        if (getHandlerProperty2_(i, HandlerProp::MultiSignature, v.out()) == kOk && v.value().vt == Vt::Bstr) {
            auto all = bytesOf(v.value().bstrVal);
            std::size_t pos = 0;
            // The bytes 02 41 42 01 43 give the signatures "AB" and "C". A zero length or one that
            // runs past the end stops the walk and keeps what was read so far.
            while (pos < all.size()) {
                std::size_t len = static_cast<unsigned char>(all[pos++]);
                if (len == 0 || pos + len > all.size()) break;
                f.signatures.push_back(all.substr(pos, len));
                pos += len;
            }
        }
        formats_.push_back(std::move(f));
    }
    if (formats_.empty()) {
        error = "no formats";
        return false;
    }
    return true;
}

// The name must match exactly, case included. The pointer leads into formats_ and is good as long
// as the Library lives.
const Format* Library::findFormat(std::string_view name) const {
    for (const auto& f : formats_)
        if (f.name == name) return &f;
    return nullptr;
}

std::vector<const Format*> Library::formatsForHead(std::string_view head) const {
    std::vector<std::pair<std::size_t, const Format*>> hits;
    for (const auto& f : formats_) {
        // Each format is listed once, ranked by its longest matching signature: with matches of 4
        // and 6 bytes it ranks as 6. A format without signatures is never found this way.
        std::size_t best = 0;
        for (const auto& sig : f.signatures) {
            if (f.signatureOffset + sig.size() <= head.size() &&
                head.compare(f.signatureOffset, sig.size(), sig) == 0)
                best = std::max(best, sig.size());
        }
        if (best > 0) hits.emplace_back(best, &f);
    }
    // The stable sort keeps the library's own order among formats whose matches are equally long.
    std::stable_sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<const Format*> out;
    for (auto& h : hits) out.push_back(h.second);
    return out;
}

HRESULT Library::createObject(const Format& format, const Guid& iid, void** out) const {
    if (out == nullptr) return kInvalidArg;
    *out = nullptr;
    return createObject_(&format.classId, &iid, out);
}

// The caller owns the result and gives it back through freeString, so that the allocator that made
// it also frees it.
BSTR Library::allocString(std::string_view utf8) const {
    auto units = utf8ToUtf16Units(utf8);
    return sysAllocString_(units.c_str());
}

void Library::freeString(BSTR text) const {
    if (text != nullptr) sysFreeString_(text);
}

// Leaves the value empty whatever it held, so clearing it again does not free the same string
// twice.
void Library::clearVariant(PropVariant& value) const {
    if (value.vt != Vt::Empty) variantClear_(&value);
    value.vt = Vt::Empty;
    value.uhVal = 0;
}

std::string Library::stringOf(BSTR text) const {
    if (text == nullptr) return {};
    return utf16UnitsToUtf8(text, sysStringLen_(text));
}

// For BSTRs that carry binary data: the length is the stored byte count, so zero bytes inside are
// kept.
std::string Library::bytesOf(BSTR text) const {
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), sysStringByteLen_(text));
}

std::optional<std::uint64_t> Variant::number() const {
    switch (value_.vt) {
        case Vt::UI1: return value_.bVal;
        case Vt::UI2: return value_.uiVal;
        case Vt::UI4:
        case Vt::UInt: return value_.ulVal;
        case Vt::UI8: return value_.uhVal;
        // Signed values are sign-extended to 64 bits: an I1 of -1 comes back as
        // 0xFFFFFFFFFFFFFFFF, and a cast to a narrower type gives -1's bits again.
        case Vt::I1: return static_cast<std::uint64_t>(static_cast<std::int64_t>(value_.cVal));
        case Vt::I2: return static_cast<std::uint64_t>(static_cast<std::int64_t>(value_.iVal));
        case Vt::I4:
        case Vt::Int: return static_cast<std::uint64_t>(static_cast<std::int64_t>(value_.lVal));
        case Vt::I8: return static_cast<std::uint64_t>(value_.hVal);
        default: return std::nullopt;
    }
}

// Takes a number for a truth value too. An empty or text value gives no answer, which callers
// replace with their default.
std::optional<bool> Variant::flag() const {
    if (value_.vt == Vt::Bool) return value_.boolVal != 0;
    if (auto n = number()) return *n != 0;
    return std::nullopt;
}

std::optional<std::string> Variant::text() const {
    if (value_.vt != Vt::Bstr) return std::nullopt;
    return library_.stringOf(value_.bstrVal);
}

}  // namespace kavrin::sevenzip

namespace kavrin {

std::unique_ptr<sevenzip::Library> sevenZipLibrary;

namespace {
std::mutex& libraryMutex() {
    // Built on first use, so it is ready even if a caller runs during static initialization.
    static std::mutex m;
    return m;
}
}  // namespace

bool loadSevenZipLibrary(std::string* error) {
    std::lock_guard lock(libraryMutex());
    // A second caller finds the library loaded and returns at once, leaving `error` as it was.
    if (sevenZipLibrary) return true;
    std::string why;
    sevenZipLibrary = sevenzip::Library::load(sevenzip::defaultLibraryCandidates(), why);
    // On success the text may still tell why an earlier candidate was passed over, so the return
    // value decides.
    if (error) *error = why;
    return sevenZipLibrary != nullptr;
}

void releaseSevenZipLibrary() {
    std::lock_guard lock(libraryMutex());
    sevenZipLibrary.reset();
}

}  // namespace kavrin
