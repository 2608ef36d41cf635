#pragma once
// The loaded 7-Zip library (7z.so): its entry points, its table of formats
// read at load time, and the BSTR/PROPVARIANT helpers that must use the
// library's own allocation functions.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/archives/sevenzip/com.h"

namespace kavrin::sevenzip {

struct Format {
    std::uint32_t index = 0;
    std::string name;  // "7z", "Rar", "Rar5", "zip", ...
    Guid classId{};
    bool canUpdate = false;
    std::uint32_t signatureOffset = 0;
    std::vector<std::string> signatures;  // raw bytes
};

class Library {
public:
    // Loads the first candidate that opens and exports the entry points the
    // program needs; null with the reasons in `error` when none does.
    static std::unique_ptr<Library> load(const std::vector<std::filesystem::path>& candidates,
                                         std::string& error);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::vector<Format>& formats() const { return formats_; }
    const Format* findFormat(std::string_view name) const;
    // Formats whose signature appears at its offset in `head` (the file's
    // first bytes), best (longest signature) first.
    std::vector<const Format*> formatsForHead(std::string_view head) const;

    // A new handler object of the format, asked for the interface `iid`.
    HRESULT createObject(const Format& format, const Guid& iid, void** out) const;

    BSTR allocString(std::string_view utf8) const;
    void freeString(BSTR text) const;
    void clearVariant(PropVariant& value) const;
    std::string stringOf(BSTR text) const;
    std::string bytesOf(BSTR text) const;

private:
    Library() = default;
    bool readFormats(std::string& error);

    using CreateObjectFn = HRESULT (*)(const Guid*, const Guid*, void**);
    using GetNumberOfFormatsFn = HRESULT (*)(std::uint32_t*);
    using GetHandlerProperty2Fn = HRESULT (*)(std::uint32_t, PROPID, PropVariant*);
    using SysAllocStringFn = BSTR (*)(const wchar_t*);
    using SysFreeStringFn = void (*)(BSTR);
    using SysStringLenFn = std::uint32_t (*)(BSTR);
    using VariantClearFn = HRESULT (*)(PropVariant*);

    void* handle_ = nullptr;
    std::filesystem::path path_;
    CreateObjectFn createObject_ = nullptr;
    GetNumberOfFormatsFn getNumberOfFormats_ = nullptr;
    GetHandlerProperty2Fn getHandlerProperty2_ = nullptr;
    SysAllocStringFn sysAllocString_ = nullptr;
    SysFreeStringFn sysFreeString_ = nullptr;
    SysStringLenFn sysStringLen_ = nullptr;
    SysStringLenFn sysStringByteLen_ = nullptr;
    VariantClearFn variantClear_ = nullptr;
    std::vector<Format> formats_;
};

// A PROPVARIANT that the library filled, cleared with the library's own
// VariantClear when it goes.
class Variant {
public:
    explicit Variant(const Library& library) : library_(library) {}
    ~Variant() { library_.clearVariant(value_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    PropVariant* out() {
        library_.clearVariant(value_);
        return &value_;
    }
    const PropVariant& value() const { return value_; }
    // Numbers are read by their actual type: a property announced as 64-bit
    // may arrive as a 32-bit one.
    std::optional<std::uint64_t> number() const;
    std::optional<bool> flag() const;
    std::optional<std::string> text() const;

private:
    const Library& library_;
    PropVariant value_;
};

// UTF-16 code units (one per wchar_t, as the library keeps them) <-> UTF-8.
std::string utf16UnitsToUtf8(const wchar_t* units, std::size_t count);
std::wstring utf8ToUtf16Units(std::string_view utf8);

// Where the program looks for the library: beside the program first, then
// the system's p7zip folder.
std::vector<std::filesystem::path> defaultLibraryCandidates();

}  // namespace kavrin::sevenzip

namespace kavrin {

// The process-wide 7-Zip library; null until loadSevenZipLibrary succeeded.
// Loaded once at start, before any archive object exists, and released after
// the last one is gone.
extern std::unique_ptr<sevenzip::Library> sevenZipLibrary;

// Loads the library when it is not loaded yet; false when no candidate loads.
bool loadSevenZipLibrary(std::string* error = nullptr);
void releaseSevenZipLibrary();

}  // namespace kavrin
