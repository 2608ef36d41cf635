/*
 * Commits finished archives on worker threads that are started as files arrive, not up front. A
 * file moves from add() through waiting_ to a worker, which flushes and renames it with the mutex
 * released and then records the outcome. The mutex guards all the shared state; workAvailable_
 * wakes workers, while changed_ wakes callers blocked in add(), waitFor() or finish().
 */
#include "foundation/archives/zip/commit_queue.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

namespace kavrin::zip {

CommitQueue::CommitQueue(int threads, std::size_t pendingLimit)
    : maxThreads_(std::max(threads, 1)), pendingLimit_(std::max<std::size_t>(pendingLimit, 1)) {}

CommitQueue::~CommitQueue() {
    finish();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workAvailable_.notify_all();
    for (auto& thread : threads_) thread.join();
}

std::string CommitQueue::commit(OutputFile& file) {
    try {
        file.syncAndRename();
        return {};
    } catch (const ReplaceRefused& e) {
        return e.reason();
    } catch (const std::exception& e) {
        return e.what();
    }
}

void CommitQueue::add(OutputFile file) {
    std::unique_lock lock(mutex_);
    // Files being committed count too, not just those waiting, so the limit bounds both together.
    changed_.wait(lock, [&] { return unfinished_ < pendingLimit_; });
    // A thread of its own for each file no idle one takes, up to the limit.
    if (static_cast<std::size_t>(idle_) <= waiting_.size() && threads_.size() < static_cast<std::size_t>(maxThreads_)) {
        // An idle worker may already be due a waiting file: with one idle and one waiting, 1 <= 1
        // starts another thread. If that fails while other workers exist, the file is queued for
        // them.
        try {
            threads_.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error&) {
            // Without a thread of its own the file is committed here.
            if (threads_.empty()) {
                lock.unlock();
                const auto target = file.target();
                auto reason = commit(file);
                if (!reason.empty()) {
                    lock.lock();
                    failures_.push_back({target, std::move(reason)});
                }
                return;
            }
        }
    }
    targets_.insert(file.target().native());
    waiting_.push_back(std::move(file));
    ++unfinished_;
    lock.unlock();
    workAvailable_.notify_one();
}

void CommitQueue::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        workAvailable_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        --idle_;
        // Reached with nothing waiting only when stopping_ is set, so files still queued are
        // committed first.
        if (waiting_.empty()) return;
        std::optional<OutputFile> file(std::move(waiting_.front()));
        waiting_.pop_front();
        lock.unlock();
        const std::string target = file->target().native();
        auto reason = commit(*file);
        // A file that failed removes its temporary as it goes.
        file.reset();
        lock.lock();
        // Erases one entry by iterator; erasing by value would drop every file queued for this
        // target and release waitFor() too early.
        targets_.erase(targets_.find(target));
        if (!reason.empty()) failures_.push_back({target, std::move(reason)});
        --unfinished_;
        changed_.notify_all();
    }
}

void CommitQueue::waitFor(const std::filesystem::path& target) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !targets_.count(target.native()); });
}

std::vector<CommitQueue::Failure> CommitQueue::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return unfinished_ == 0; });
    return std::exchange(failures_, {});
}

}  // namespace kavrin::zip
