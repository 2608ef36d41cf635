#pragma once
// Finished archives are flushed to disk and renamed into place on threads of
// their own, so that the thread that writes archives goes on with the next
// one meanwhile. Flushes under way side by side also share the file system's
// journal commits, which one after another cost the most. An archive is at
// its place (durable, under its name) once finish() has returned, or
// waitFor() for its target; until then its target holds what it held before.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/archives/zip/zip_io.h"

namespace kavrin::zip {

class CommitQueue {
public:
    // Flushes are waits on the disk, not work for a core: more of them under
    // way than cores is no cost.
    static constexpr int kDefaultThreads = 8;
    // Files waiting (and holding a descriptor each) before add() waits.
    static constexpr std::size_t kDefaultPending = 64;

    explicit CommitQueue(int threads = kDefaultThreads, std::size_t pendingLimit = kDefaultPending);
    // Finishes what was added.
    ~CommitQueue();
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;

    // Takes a complete file to flush and rename over its target; waits while
    // the queue is full.
    void add(OutputFile file);
    // Waits until no file for `target` is waiting or under way.
    void waitFor(const std::filesystem::path& target);

    struct Failure {
        std::filesystem::path target;
        std::string reason;
    };
    // Waits until every file added is in its place or has failed (its target
    // then holds what it held before, its temporary is gone); answers the
    // failures since the last call.
    std::vector<Failure> finish();

private:
    void workerLoop();
    // Flushes and renames the file; its failure, or an empty text.
    static std::string commit(OutputFile& file);

    const int maxThreads_;
    const std::size_t pendingLimit_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable changed_;
    std::deque<OutputFile> waiting_;
    std::multiset<std::string> targets_;  // waiting or under way
    std::size_t unfinished_ = 0;
    int idle_ = 0;
    bool stopping_ = false;
    std::vector<Failure> failures_;
    std::vector<std::thread> threads_;
};

}  // namespace kavrin::zip
