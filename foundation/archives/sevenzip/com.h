/*
 * Lets the program call 7z.so and be called back by it without the library's own headers. The
 * program reads through an IInArchive and writes through an IOutArchive; both take a callback
 * object of the program's, ask it for streams and report results to it. Such objects derive from
 * ComObject, which counts their references, and ComPtr holds references to either side's objects.
 * Values cross in a PropVariant whose type code tells which union member is valid. Slot order,
 * ids, codes and struct sizes are shared with the library, so none can change here alone.
 */
#pragma once
// The binary interface of the 7-Zip library (7z.so) as this program uses it:
// COM-style interfaces declared from their published slot order, and the
// PROPVARIANT/BSTR value types. The library's interfaces have no virtual
// destructor: QueryInterface, AddRef and Release are slots 0 to 2 and each
// interface's own methods follow. Destructors here are therefore protected
// and non-virtual, which keeps them out of the vtables.
#include <atomic>
#include <cstdint>
#include <cstring>

// Calls into the library's objects go through interfaces declared here, not
// through the library's own class types, so the sanitizer's dynamic type
// check (which compares type names) would reject every one of them. The
// functions that make such calls switch that one check off.
#define KAVRIN_LIBRARY_CALL __attribute__((no_sanitize("vptr")))

namespace kavrin::sevenzip {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using PROPID = std::uint32_t;
using VARTYPE = std::uint16_t;
using BSTR = wchar_t*;

inline constexpr HRESULT kOk = 0;
// A positive code, so a test for negative values alone takes it for success; the failure codes
// below have the top bit set and are negative as HRESULT.
inline constexpr HRESULT kFalse = 1;
inline constexpr HRESULT kNotImpl = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT kAbort = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT kNegativeSeek = static_cast<HRESULT>(0x80070083u);

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
    // Comparing raw bytes is exact because 4 + 2 + 2 + 8 bytes leave no padding; the assertion
    // below holds the size to 16.
    bool operator==(const Guid& other) const { return std::memcmp(this, &other, sizeof(Guid)) == 0; }
};
static_assert(sizeof(Guid) == 16);

// Interface ids of the library: {23170F69-40C1-278A-0000-00GG00SS0000}.
constexpr Guid libraryIid(std::uint8_t group, std::uint8_t sub) {
    // For example, libraryIid(6, 0x60), the id of IInArchive, is
    // {23170F69-40C1-278A-0000-000600600000}.
    return Guid{0x23170F69, 0x40C1, 0x278A, {0, 0, 0, group, 0, sub, 0, 0}};
}
inline constexpr Guid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct FileTime {
    std::uint32_t low;
    std::uint32_t high;
};

// Variant type codes the layer reads or writes.
namespace Vt {
inline constexpr VARTYPE Empty = 0;
inline constexpr VARTYPE I2 = 2;
inline constexpr VARTYPE I4 = 3;
inline constexpr VARTYPE Bstr = 8;
inline constexpr VARTYPE Bool = 11;
inline constexpr VARTYPE I1 = 16;
inline constexpr VARTYPE UI1 = 17;
inline constexpr VARTYPE UI2 = 18;
inline constexpr VARTYPE UI4 = 19;
inline constexpr VARTYPE I8 = 20;
inline constexpr VARTYPE UI8 = 21;
inline constexpr VARTYPE Int = 22;
inline constexpr VARTYPE UInt = 23;
inline constexpr VARTYPE FileTime = 64;
}  // namespace Vt

// 16 bytes: the type at offset 0, the value at offset 8.
struct PropVariant {
    VARTYPE vt = Vt::Empty;
    std::uint16_t reserved1 = 0;
    std::uint16_t reserved2 = 0;
    std::uint16_t reserved3 = 0;
    // Four 16-bit fields fill the first 8 bytes, and the 64-bit members align the union to 8,
    // which puts the value where the library looks for it.
    union {
        std::int8_t cVal;
        std::uint8_t bVal;
        std::int16_t iVal;
        std::uint16_t uiVal;
        std::int32_t lVal;
        std::uint32_t ulVal;
        std::int64_t hVal;
        std::uint64_t uhVal;
        std::int16_t boolVal;
        FileTime filetime;
        BSTR bstrVal;
    };
    // Clears all 8 value bytes, so an unset bstrVal is null. There is no destructor: whoever
    // receives a Bstr value has to free the string, and a copied PropVariant shares the pointer,
    // so only one copy may free it.
    PropVariant() : uhVal(0) {}
};
static_assert(sizeof(PropVariant) == 16);

// Item and archive property ids.
namespace Kpid {
inline constexpr PROPID Path = 3;
inline constexpr PROPID Name = 4;
inline constexpr PROPID IsDir = 6;
inline constexpr PROPID Size = 7;
inline constexpr PROPID Attrib = 9;
inline constexpr PROPID MTime = 12;
inline constexpr PROPID Crc = 19;
inline constexpr PROPID IsAnti = 21;
inline constexpr PROPID IsVolume = 35;
inline constexpr PROPID ErrorFlags = 71;
inline constexpr PROPID VolumeIndex = 80;
}  // namespace Kpid

// Format (handler) property ids of GetHandlerProperty2.
namespace HandlerProp {
inline constexpr PROPID Name = 0;
inline constexpr PROPID ClassId = 1;
inline constexpr PROPID Extension = 2;
inline constexpr PROPID Update = 4;
inline constexpr PROPID Signature = 6;
inline constexpr PROPID MultiSignature = 7;
inline constexpr PROPID SignatureOffset = 8;
}  // namespace HandlerProp

namespace AskMode {
inline constexpr std::int32_t Extract = 0;
inline constexpr std::int32_t Test = 1;
inline constexpr std::int32_t Skip = 2;
}  // namespace AskMode

// Per-item results of extraction (SetOperationResult).
namespace OpResult {
inline constexpr std::int32_t Ok = 0;
inline constexpr std::int32_t UnsupportedMethod = 1;
inline constexpr std::int32_t DataError = 2;
inline constexpr std::int32_t CrcError = 3;
inline constexpr std::int32_t Unavailable = 4;
inline constexpr std::int32_t UnexpectedEnd = 5;
inline constexpr std::int32_t DataAfterEnd = 6;
inline constexpr std::int32_t IsNotArc = 7;
inline constexpr std::int32_t HeadersError = 8;
inline constexpr std::int32_t WrongPassword = 9;
}  // namespace OpResult

class IUnknown {
public:
    // Vtable slots follow the order of declaration, here and in each derived interface; a method
    // added, moved or removed shifts the later ones, and calls then land in the wrong function.
    virtual HRESULT QueryInterface(const Guid& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

class ISequentialInStream : public IUnknown {
public:
    static constexpr Guid iid = libraryIid(3, 0x01);
    virtual HRESULT Read(void* data, std::uint32_t size, std::uint32_t* processed) = 0;

protected:
    ~ISequentialInStream() = default;
};

class ISequentialOutStream : public IUnknown {
public:
    static constexpr Guid iid = libraryIid(3, 0x02);
    virtual HRESULT Write(const void* data, std::uint32_t size, std::uint32_t* processed) = 0;

protected:
    ~ISequentialOutStream() = default;
};

class IInStream : public ISequentialInStream {
public:
    static constexpr Guid iid = libraryIid(3, 0x03);
    virtual HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* newPosition) = 0;

protected:
    ~IInStream() = default;
};

class IOutStream : public ISequentialOutStream {
public:
    static constexpr Guid iid = libraryIid(3, 0x04);
    virtual HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* newPosition) = 0;
    virtual HRESULT SetSize(std::uint64_t newSize) = 0;

protected:
    ~IOutStream() = default;
};

class IProgress : public IUnknown {
public:
    static constexpr Guid iid = libraryIid(0, 0x05);
    virtual HRESULT SetTotal(std::uint64_t total) = 0;
    virtual HRESULT SetCompleted(const std::uint64_t* completed) = 0;

protected:
    ~IProgress() = default;
};

class IArchiveOpenCallback : public IUnknown {
public:
    static constexpr Guid iid = libraryIid(6, 0x10);
    virtual HRESULT SetTotal(const std::uint64_t* files, const std::uint64_t* bytes) = 0;
    virtual HRESULT SetCompleted(const std::uint64_t* files, const std::uint64_t* bytes) = 0;

protected:
    ~IArchiveOpenCallback() = default;
};

class IArchiveExtractCallback : public IProgress {
public:
    static constexpr Guid iid = libraryIid(6, 0x20);
    // For an item the calls run GetStream, PrepareOperation, writes to the stream,
    // SetOperationResult. A null stream with kOk means that the item's data isn't wanted.
    virtual HRESULT GetStream(std::uint32_t index, ISequentialOutStream** out, std::int32_t askMode) = 0;
    virtual HRESULT PrepareOperation(std::int32_t askMode) = 0;
    virtual HRESULT SetOperationResult(std::int32_t result) = 0;

protected:
    ~IArchiveExtractCallback() = default;
};

class IInArchive : public IUnknown {
public:
    static constexpr Guid iid = libraryIid(6, 0x60);
    // Answers kFalse when the stream is no archive of this format, so compare with kOk and don't
    // just test the sign.
    virtual HRESULT Open(IInStream* stream, const std::uint64_t* maxCheckStartPosition,
                         IArchiveOpenCallback* callback) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetNumberOfItems(std::uint32_t* count) = 0;
    virtual HRESULT GetProperty(std::uint32_t index, PROPID id, PropVariant* value) = 0;
    // Indices go in ascending order; null indices with a count of 0xFFFFFFFF stand for all items.
    virtual HRESULT Extract(const std::uint32_t* indices, std::uint32_t count, std::int32_t testMode,
                            IArchiveExtractCallback* callback) = 0;
    virtual HRESULT GetArchiveProperty(PROPID id, PropVariant* value) = 0;
    virtual HRESULT GetNumberOfProperties(std::uint32_t* count) = 0;
    virtual HRESULT GetPropertyInfo(std::uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) = 0;
    virtual HRESULT GetNumberOfArchiveProperties(std::uint32_t* count) = 0;
    virtual HRESULT GetArchivePropertyInfo(std::uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) = 0;

protected:
    ~IInArchive() = default;
};

class IArchiveUpdateCallback : public IProgress {
public:
    static constexpr Guid iid = libraryIid(6, 0x80);
    // Tells for an item of the new archive whether its data and properties come anew from the
    // callback (1) or from the old item at indexInArchive (0); an item without an old one gives
    // 0xFFFFFFFF there.
    virtual HRESULT GetUpdateItemInfo(std::uint32_t index, std::int32_t* newData, std::int32_t* newProps,
                                      std::uint32_t* indexInArchive) = 0;
    virtual HRESULT GetProperty(std::uint32_t index, PROPID id, PropVariant* value) = 0;
    virtual HRESULT GetStream(std::uint32_t index, ISequentialInStream** in) = 0;
    virtual HRESULT SetOperationResult(std::int32_t result) = 0;

protected:
    ~IArchiveUpdateCallback() = default;
};

class IOutArchive : public IUnknown {
public:
    static constexpr Guid iid = libraryIid(6, 0xA0);
    virtual HRESULT UpdateItems(ISequentialOutStream* out, std::uint32_t count,
                                IArchiveUpdateCallback* callback) = 0;
    virtual HRESULT GetFileTimeType(std::uint32_t* type) = 0;

protected:
    ~IOutArchive() = default;
};

class ISetProperties : public IUnknown {
public:
    static constexpr Guid iid = libraryIid(6, 0x03);
    virtual HRESULT SetProperties(const wchar_t* const* names, const PropVariant* values,
                                  std::uint32_t count) = 0;

protected:
    ~ISetProperties() = default;
};

// Base of the objects this program hands to the library: reference counted,
// answering QueryInterface for the interface chain that `Ids` lists.
template <class Interface>
class ComObject : public Interface {
public:
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The count is copied first because the object, and refs_ with it, is gone after the
        // delete. The atomic decrement lets one caller alone see 0.
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT QueryInterface(const Guid& iid, void** out) override {
        if (out == nullptr) return kInvalidArg;
        *out = nullptr;
        // One pointer serves for each id accepted because the interfaces derive singly from one
        // another; `answers` must therefore accept only ids of that chain, IUnknown's among them.
        if (!answers(iid)) return kNoInterface;
        *out = static_cast<Interface*>(this);
        AddRef();
        return kOk;
    }

protected:
    // Virtual, since Release deletes through this class. Its slots come after those of Interface,
    // so the library's view of the vtable stays as declared.
    virtual ~ComObject() = default;
    virtual bool answers(const Guid& iid) const = 0;

private:
    // Starts at 0, so a new object has no owner: the first ComPtr makes it 1, a QueryInterface 2,
    // and the second Release after that deletes it.
    std::atomic<ULONG> refs_{0};
};

// Owning pointer to a library or program object (AddRef on take, Release on drop).
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    // Adds a reference of its own, so a pointer that arrives already counted would be one too many
    // here and never be freed; take it through receive().
    KAVRIN_LIBRARY_CALL explicit ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    // Taken by value, so copy, move and self-assignment share one path: after the swap, `o` drops
    // the old reference as it goes out of scope.
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }
    KAVRIN_LIBRARY_CALL void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    // For out-parameters that hand over a reference already counted.
    T** receive() {
        // Releases what is held before the callee overwrites the raw pointer, which would
        // otherwise lose that reference.
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace kavrin::sevenzip
