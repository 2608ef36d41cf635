#pragma once
// Memory in whole transparent huge pages. On a virtual machine every 4 KiB
// page first touched costs a trip through the hypervisor (about 15 us here):
// a MiB taken afresh costs milliseconds, one huge page a fraction of one.
// For buffers a thread keeps and fills again, not for what many small
// objects share.
#include <cstddef>
#include <memory>
#include <new>

namespace kavrin {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Whether a mapping that asks for huge pages gets them ("always" or
// "madvise" in /sys/kernel/mm/transparent_hugepage/enabled); read once.
bool hugePagesOnRequest();

// `length` bytes (a multiple of kHugePage) aligned on a huge page and asked
// to be made of huge pages; null when they can't be mapped.
unsigned char* mapHugePages(std::size_t length);
void unmapHugePages(void* at, std::size_t length);

// The heap's allocator, except that a block of at least half a huge page
// is whole huge pages of its own where the system gives them on request.
template <class T>
struct HugePageAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = HugePageAllocator<U>;
    };
    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    static bool huge(std::size_t n) { return n * sizeof(T) >= kHugePage / 2 && hugePagesOnRequest(); }
    static std::size_t mapped(std::size_t n) { return (n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage; }
    T* allocate(std::size_t n) {
        if (!huge(n)) return std::allocator<T>::allocate(n);
        if (auto* at = mapHugePages(mapped(n))) return reinterpret_cast<T*>(at);
        throw std::bad_alloc();
    }
    void deallocate(T* at, std::size_t n) noexcept {
        if (huge(n))
            unmapHugePages(at, mapped(n));
        else
            std::allocator<T>::deallocate(at, n);
    }
};

template <class T, class U>
bool operator==(const HugePageAllocator<T>&, const HugePageAllocator<U>&) noexcept {
    return true;
}

}  // namespace kavrin
