#pragma once
// The bytes of a member compressed ahead, held in memory until it is written.
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/common/huge_pages.h"

namespace kavrin::zip {

// Bytes a coder writes into directly: growing them leaves the new room as
// it is, since the coder fills it at once (zeroing it first would cost as
// much as a copy). A thread's own buffers, filled again member after
// member, take whole huge pages when large (see HugePageAllocator).
template <class T>
struct UnfilledAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    using is_always_equal = std::false_type;
    UnfilledAllocator() = default;
    explicit UnfilledAllocator(bool hugePages) noexcept : hugePages(hugePages) {}
    template <class U>
    UnfilledAllocator(const UnfilledAllocator<U>& other) noexcept : hugePages(other.hugePages) {}
    T* allocate(std::size_t n) {
        return hugePages ? HugePageAllocator<T>().allocate(n) : std::allocator<T>::allocate(n);
    }
    void deallocate(T* at, std::size_t n) noexcept {
        if (hugePages)
            HugePageAllocator<T>().deallocate(at, n);
        else
            std::allocator<T>::deallocate(at, n);
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(at)) U;
        else ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
    bool hugePages = false;
};

template <class T, class U>
bool operator==(const UnfilledAllocator<T>& a, const UnfilledAllocator<U>& b) noexcept {
    return a.hugePages == b.hugePages;
}

using MemberBytes = std::vector<unsigned char, UnfilledAllocator<unsigned char>>;

// A member's bytes: a stretch of a slab that they keep (see MemberArena),
// or bytes of their own.
class HeldBytes {
public:
    HeldBytes() = default;
    HeldBytes(std::shared_ptr<unsigned char> slab, const unsigned char* at, std::size_t size)
        : slab_(std::move(slab)), at_(at), size_(size) {}
    const unsigned char* data() const { return slab_ ? at_ : own_.data(); }
    std::size_t size() const { return slab_ ? size_ : own_.size(); }
    bool inSlab() const { return slab_ != nullptr; }
    // The bytes of their own, to fill.
    MemberBytes& own() { return own_; }

private:
    std::shared_ptr<unsigned char> slab_;
    const unsigned char* at_ = nullptr;
    std::size_t size_ = 0;
    MemberBytes own_;
};

}  // namespace kavrin::zip
