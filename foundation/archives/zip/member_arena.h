#pragma once
// Memory for the members compressed ahead while they wait for the writer:
// slabs of transparent huge pages, each filled by one thread with member
// after member, and used again once every member in it is written.
// A run holds up to a few hundred MiB of members at once; faulted in 4 KiB
// at a time, as the heap does, that costs tens of thousands of page faults
// per run, which on a virtual machine take several percent of its time.
#include <cstddef>
#include <memory>

#include "foundation/archives/zip/member_bytes.h"
#include "foundation/common/huge_pages.h"

namespace kavrin::zip {

class MemberArena {
public:
    // A slab is two huge pages; members that compress to more than an
    // eighth of it are held on the heap, so that a slab given up for want of
    // room wastes little.
    static constexpr std::size_t kSlab = 2 * kavrin::kHugePage;
    static constexpr std::size_t kLargest = kSlab / 8;

    // Null where the system gives no huge pages on request (or none at
    // all): the heap then does as well. At most `keptSlabs` emptied slabs
    // wait to be filled again; the others are given back.
    static std::shared_ptr<MemberArena> make(std::size_t keptSlabs);
    ~MemberArena();
    MemberArena(const MemberArena&) = delete;
    MemberArena& operator=(const MemberArena&) = delete;

    // Where one thread puts its members: the slab it fills.
    class Cursor {
    public:
        explicit Cursor(std::shared_ptr<MemberArena> arena) : arena_(std::move(arena)) {}
        // A copy of the bytes in the slab; false, with nothing done, when
        // they are above kLargest or no slab can be had.
        bool copy(const unsigned char* data, std::size_t size, HeldBytes& into);

    private:
        std::shared_ptr<MemberArena> arena_;
        std::shared_ptr<unsigned char> slab_;  // goes back to the arena with its last member
        std::size_t used_ = 0;
    };

    // Slabs mapped so far: a slab filled again is not counted again.
    std::size_t slabsMade() const;

private:
    struct Core;
    explicit MemberArena(std::size_t keptSlabs);
    std::shared_ptr<unsigned char> takeSlab();
    std::shared_ptr<Core> core_;
};

}  // namespace kavrin::zip
