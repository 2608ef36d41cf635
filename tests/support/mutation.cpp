/*
 * Damages bytes at random and provides a folder to put the results in. All choices come from the
 * caller's generator, so the same generator state and input give the same edits within one build.
 * The folder is tried in shared memory first, with a temporary one as the way out.
 */
#include "support/mutation.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>

namespace kavrin::test {

std::string mutateWithin(std::string s, std::size_t from, std::size_t to, std::mt19937& gen) {
    static const std::uint32_t interesting[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
    const int edits = 1 + static_cast<int>(gen() % 4);
    for (int e = 0; e < edits; ++e) {
        // An earlier cut or deletion may have shortened the bytes: with 10 cut at 4, the next edit
        // stays below 4. An empty range ends the loop, which also keeps both remainders below from
        // dividing by zero.
        to = std::min(to, s.size());
        if (from >= to) break;
        const std::size_t at = from + gen() % (to - from);
        switch (gen() % 7) {
            case 0: s[at] = static_cast<char>(s[at] ^ (1 << (gen() % 8))); break;
            case 1: s[at] = static_cast<char>(gen()); break;
            case 2: {
                const std::uint32_t v = interesting[gen() % std::size(interesting)];
                const std::size_t width = (gen() % 2) ? 2 : 4;
                // Lowest byte first, and stopped at the end: a 4-byte value placed 2 bytes before
                // it leaves only its low half.
                for (std::size_t i = 0; i < width && at + i < s.size(); ++i) s[at + i] = static_cast<char>(v >> (8 * i));
                break;
            }
            case 3: s.resize(at); break;
            case 4: s.insert(at, std::string(1 + gen() % 16, static_cast<char>(gen()))); break;
            case 5: s.erase(at, 1 + gen() % 16); break;
            case 6: {
                // The piece may come from anywhere in the bytes, also outside the range.
                const std::size_t source = gen() % s.size();
                const std::size_t len = std::min<std::size_t>(1 + gen() % 64, s.size() - source);
                s.insert(at, s.substr(source, len));
                break;
            }
        }
    }
    return s;
}

std::string mutate(std::string bytes, std::mt19937& gen) {
    // Read before the move, since arguments are evaluated in no fixed order.
    const std::size_t size = bytes.size();
    return mutateWithin(std::move(bytes), 0, size, gen);
}

ScratchFolder::ScratchFolder() {
    static std::atomic<int> count{0};
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) {
        path = "/dev/shm/kavrin-fuzz-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
        // False without an error means the name already exists; that folder is not taken over.
        if (!std::filesystem::create_directory(path, ec) || ec) path.clear();
    }
    if (path.empty()) path = fallback.path();
}

ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    if (path != fallback.path()) std::filesystem::remove_all(path, ec);
}

}  // namespace kavrin::test
