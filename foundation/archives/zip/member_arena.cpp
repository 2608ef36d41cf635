/*
 * Packs members one after another into large slabs and recycles each slab through reference
 * counting. A Cursor fills its slab without a lock, and every HeldBytes it hands out shares
 * ownership of that slab. When the last owner lets go, the deleter returns the slab to the Core's
 * free list, or unmaps it if the list is full or the Core is gone.
 */
#include "foundation/archives/zip/member_arena.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/common/huge_pages.h"

namespace kavrin::zip {

namespace {

unsigned char* mapSlab() { return mapHugePages(MemberArena::kSlab); }

void unmapSlab(unsigned char* slab) { unmapHugePages(slab, MemberArena::kSlab); }

}  // namespace

struct MemberArena::Core {
    explicit Core(std::size_t kept) : kept(kept) {}
    ~Core() {
        for (auto* slab : free) unmapSlab(slab);
    }
    // An emptied slab waits to be filled again, or goes.
    void giveBack(unsigned char* slab) {
        {
            // The last owner may let go on any thread, hence the lock; unmapping happens outside
            // it.
            std::lock_guard lock(mutex);
            if (free.size() < kept) {
                free.push_back(slab);
                return;
            }
        }
        unmapSlab(slab);
    }
    std::mutex mutex;
    std::vector<unsigned char*> free;
    const std::size_t kept;
    std::size_t made = 0;
};

MemberArena::MemberArena(std::size_t keptSlabs) : core_(std::make_shared<Core>(keptSlabs)) {}

MemberArena::~MemberArena() = default;

std::shared_ptr<MemberArena> MemberArena::make(std::size_t keptSlabs) {
    if (!hugePagesOnRequest()) return nullptr;
    return std::shared_ptr<MemberArena>(new MemberArena(keptSlabs));
}

std::size_t MemberArena::slabsMade() const {
    std::lock_guard lock(core_->mutex);
    return core_->made;
}

std::shared_ptr<unsigned char> MemberArena::takeSlab() {
    unsigned char* slab = nullptr;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->free.empty()) {
            slab = core_->free.back();
            core_->free.pop_back();
        }
    }
    if (!slab) {
        // Mapped without the lock, so other threads can take or return slabs meanwhile.
        slab = mapSlab();
        if (!slab) return nullptr;
        std::lock_guard lock(core_->mutex);
        ++core_->made;
    }
    // The members in it may outlive the arena: the slab then simply goes.
    std::weak_ptr<Core> home = core_;
    return std::shared_ptr<unsigned char>(slab, [home](unsigned char* emptied) {
        if (auto core = home.lock())
            core->giveBack(emptied);
        else
            unmapSlab(emptied);
    });
}

bool MemberArena::Cursor::copy(const unsigned char* data, std::size_t size, HeldBytes& into) {
    if (size > kLargest) return false;
    // Each member starts on a cache line of its own.
    const std::size_t taken = (size + 63) & ~std::size_t{63};
    // Sizes are rounded up to 64, so 100 bytes take 128. Since kLargest is an eighth of a slab, a
    // new slab has room for any member that gets this far.
    if (!slab_ || used_ + taken > kSlab) {
        slab_ = arena_->takeSlab();
        used_ = 0;
        // slab_ is now null, so the next copy tries for a slab again.
        if (!slab_) return false;
    }
    unsigned char* at = slab_.get() + used_;
    if (size != 0) std::memcpy(at, data, size);
    used_ += taken;
    into = HeldBytes(slab_, at, size);
    return true;
}

}  // namespace kavrin::zip
