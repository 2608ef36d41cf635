/*
 * The turn and its hold count are thread-local, so only a thread's outermost Hold locks the mutex
 * and nested ones just count.
 */
#include "foundation/run/read_turn.h"

namespace kavrin {

namespace {

thread_local ReadTurn* current = nullptr;
thread_local int depth = 0;  // holds of the current turn on this thread

}  // namespace

ReadTurn::Use::Use(ReadTurn& turn) : previous_(current) { current = &turn; }

ReadTurn::Use::~Use() { current = previous_; }

ReadTurn::Hold::Hold() {
    if (!current) return;
    if (depth++ == 0) {
        ++current->waiting_;
        current->mutex_.lock();
        --current->waiting_;
    }
    // Stays null without a current turn, making release() do nothing.
    held_ = current;
}

void ReadTurn::Hold::release() {
    if (!held_) return;
    if (--depth == 0) held_->mutex_.unlock();
    held_ = nullptr;
}

}  // namespace kavrin
