// The fuzz program's allocation limit. The 7-Zip library sizes some buffers
// from header fields and copes with std::bad_alloc itself ("Can't allocate
// required memory"), but the sanitizer's allocator ends the process for a
// request beyond its maximum instead of failing it. Here such a request
// fails as it does on a real system. Only the plain forms are replaced, each
// with its matching delete; the aligned forms stay the sanitizer's.
#include <sys/sysinfo.h>

#include <cstdlib>
#include <new>

namespace {

// What the system's memory and swap hold: a larger request fails there
// (the kernel's heuristic overcommit refuses it), where the sanitizer's
// allocator would grant it and a library zeroing it would take seconds.
std::size_t largestAllocation() {
    static const std::size_t largest = [] {
        struct sysinfo info {};
        if (::sysinfo(&info) != 0) return std::size_t{1} << 38;
        return (static_cast<std::size_t>(info.totalram) + info.totalswap) * info.mem_unit;
    }();
    return largest;
}

void* allocate(std::size_t size) noexcept {
    if (size > largestAllocation()) return nullptr;
    return std::malloc(size ? size : 1);
}

void* allocateOrThrow(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
