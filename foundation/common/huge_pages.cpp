#include "foundation/common/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace kavrin {

bool hugePagesOnRequest() {
    // Read once: a block's kind must not change between its allocation and
    // its release.
    static const bool onRequest = [] {
        std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
        std::string modes;
        std::getline(in, modes);
        return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
    }();
    return onRequest;
}

unsigned char* mapHugePages(std::size_t length) {
    // Mapped a huge page longer, then trimmed to the aligned stretch.
    const std::size_t mappedLength = length + kHugePage;
    void* mapped = ::mmap(nullptr, mappedLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const auto aligned = (start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::size_t after = start + mappedLength - (aligned + length);
    if (after > 0) ::munmap(reinterpret_cast<void*>(aligned + length), after);
    auto* at = reinterpret_cast<unsigned char*>(aligned);
    ::madvise(at, length, MADV_HUGEPAGE);
    return at;
}

void unmapHugePages(void* at, std::size_t length) { ::munmap(at, length); }

}  // namespace kavrin
