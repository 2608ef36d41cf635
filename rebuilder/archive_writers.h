#pragma once
// Destination archives written on threads of their own, several side by side
// and each on one thread, so that a rebuild whose encoder codes one archive
// on one thread still uses every core. The bytes of an archive do not depend
// on who writes it. What arrived is recorded on the driver's thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/run/thread_pool.h"
#include "rebuilder/rebuilder.h"

namespace kavrin {

class ArchiveWriters {
public:
    // At most `workers` archives at once, together within `memory` bytes of
    // encoder memory (one archive at a time is always allowed).
    ArchiveWriters(Rebuilder& rebuilder, const std::vector<RebuildItem>& items, int workers, std::uint64_t memory);
    // Waits for the archives under way.
    ~ArchiveWriters();
    ArchiveWriters(const ArchiveWriters&) = delete;
    ArchiveWriters& operator=(const ArchiveWriters&) = delete;

    // Starts writing the batch (positions in the items) into `destination`,
    // once a writer and the memory for it are free.
    void write(std::vector<std::uint64_t> batch, std::filesystem::path destination);
    // Waits for every archive and records what arrived.
    void finish();

    // The memory a 7z archive of `dataSize` bytes takes to write at `level`.
    static std::uint64_t encoderMemory(int level, std::uint64_t dataSize);

private:
    struct Job {
        std::vector<std::uint64_t> batch;
        std::uint64_t memory = 0;
        std::shared_ptr<std::vector<char>> done;
        // Set by the writer as its last step: the driver waits for whichever
        // archive ends first, not for the oldest, or one long archive would
        // hold every other writer's place.
        std::shared_ptr<bool> ended;
        std::future<void> finished;
    };
    // Records the archives that are done; with `wait`, waits for one first.
    void collect(bool wait);
    bool ended(const Job& job);
    void record(Job& job);

    Rebuilder& rebuilder_;
    const std::vector<RebuildItem>& items_;
    int workers_;
    std::uint64_t memory_;
    std::uint64_t held_ = 0;
    int level_ = 9;
    std::deque<Job> running_;
    std::mutex endedMutex_;
    std::condition_variable endedSignal_;
    ThreadPool pool_;
};

}  // namespace kavrin
