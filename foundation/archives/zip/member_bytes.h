#pragma once
// The bytes of a member compressed ahead, held in memory until it is written.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace kavrin::zip {

// Bytes a coder writes into directly: growing them leaves the new room as
// it is, since the coder fills it at once (zeroing it first would cost as
// much as a copy).
template <class T>
struct UnfilledAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() = default;
    template <class U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(at)) U;
        else ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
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
