#pragma once
// The bytes of a member compressed ahead, held in memory until it is written.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "foundation/common/huge_pages.h"

namespace kavrin::zip {

// Bytes a coder writes into directly: growing them leaves the new room as
// it is, since the coder fills it at once (zeroing it first would cost as
// much as a copy). Growth is one allocation and one copy of what is held,
// never a step per byte. A thread's own buffers, filled again member after
// member, take whole huge pages when large (see HugePageAllocator).
class MemberBytes {
public:
    MemberBytes() = default;
    explicit MemberBytes(bool hugePages) noexcept : hugePages_(hugePages) {}
    MemberBytes(MemberBytes&& other) noexcept
        : at_(std::exchange(other.at_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)), hugePages_(other.hugePages_) {}
    MemberBytes& operator=(MemberBytes&& other) noexcept {
        if (this != &other) {
            release();
            at_ = std::exchange(other.at_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
            hugePages_ = other.hugePages_;
        }
        return *this;
    }
    MemberBytes(const MemberBytes&) = delete;
    MemberBytes& operator=(const MemberBytes&) = delete;
    ~MemberBytes() { release(); }

    unsigned char* data() noexcept { return at_; }
    const unsigned char* data() const noexcept { return at_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    bool hugePages() const noexcept { return hugePages_; }
    unsigned char& operator[](std::size_t i) noexcept { return at_[i]; }
    const unsigned char& operator[](std::size_t i) const noexcept { return at_[i]; }

    void clear() noexcept { size_ = 0; }
    // The bytes up to `size` kept; new room is left unfilled. Grows at
    // least twofold, so that a buffer filled piece by piece moves rarely.
    void resize(std::size_t size) {
        if (size > capacity_) move(std::max(size, 2 * capacity_));
        size_ = size;
    }
    void reserve(std::size_t capacity) {
        if (capacity > capacity_) move(capacity);
    }
    void shrink_to_fit() {
        if (size_ < capacity_) move(size_);
    }
    void append(const unsigned char* bytes, std::size_t length) {
        if (length == 0) return;
        const std::size_t at = size_;
        resize(size_ + length);
        std::memcpy(at_ + at, bytes, length);
    }
    void assign(const unsigned char* bytes, std::size_t length) {
        clear();
        append(bytes, length);
    }

private:
    using Allocator = HugePageAllocator<unsigned char>;
    // Into a block of exactly `capacity`, with the bytes held carried along.
    void move(std::size_t capacity) {
        unsigned char* to = nullptr;
        if (capacity > 0) to = hugePages_ ? Allocator().allocate(capacity) : std::allocator<unsigned char>().allocate(capacity);
        if (size_ > 0) std::memcpy(to, at_, size_);
        release();
        at_ = to;
        capacity_ = capacity;
    }
    void release() noexcept {
        if (!at_) return;
        if (hugePages_)
            Allocator().deallocate(at_, capacity_);
        else
            std::allocator<unsigned char>().deallocate(at_, capacity_);
        at_ = nullptr;
        capacity_ = 0;
    }

    unsigned char* at_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool hugePages_ = false;
};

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
