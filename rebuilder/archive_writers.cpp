/*
 * Writes destination archives on pool threads while the driver's thread keeps the books. Each
 * write is sized from its roms and the archive already in place, and waits until a worker and
 * enough encoder memory are free. The task fills a result vector and sets a flag under a mutex;
 * the driver then takes the job out of the queue and hands its results to the rebuilder. Only the
 * driver touches the queue and the held memory, so neither has a lock.
 */
#include "rebuilder/archive_writers.h"

#include <algorithm>

#include "foundation/archives/archive_bit7z.h"
#include "foundation/archives/sevenzip/writer.h"
#include "foundation/archives/zip/member_compressor.h"
#include "foundation/common/strings.h"
#include "model/machine.h"

namespace kavrin {

namespace fs = std::filesystem;

ArchiveWriters::ArchiveWriters(Rebuilder& rebuilder, const std::vector<RebuildItem>& items, int workers,
                               std::uint64_t memory)
    : rebuilder_(rebuilder), items_(items), workers_(std::max(workers, 1)), memory_(memory), pool_(workers_) {
    // Made only to turn the level's text into the number that encoderMemory needs.
    ArchiveBit7z format("", rebuilder.getLogger());
    format.setCompressionLevel(rebuilder.compressionLevel);
    level_ = format.getCompressionLevel();
}

// Waits without recording: finish() must come first for results to count. Tasks use this object's
// mutex and signal.
ArchiveWriters::~ArchiveWriters() {
    for (auto& job : running_)
        if (job.finished.valid()) job.finished.wait();
}

std::uint64_t ArchiveWriters::encoderMemory(int level, std::uint64_t dataSize) {
    const auto settings = sevenzip::encoderSettings(level, dataSize, 1);
    // The match finder takes about eleven bytes per dictionary byte; the
    // streams and the coder's own state add a few MiB.
    const std::uint64_t dictionary = settings.dictionaryLog == 0 ? 0 : std::uint64_t{1} << settings.dictionaryLog;
    // A dictionary log of 26, for example, gives 64 MiB * 12 + 8 MiB = 776 MiB.
    return dictionary * 12 + (8ull << 20);
}

void ArchiveWriters::write(std::vector<std::uint64_t> batch, fs::path destination) {
    std::uint64_t dataSize = 0;
    for (auto index : batch) {
        const auto& target = items_[index].second;
        if (target->rom) dataSize += target->rom->getSize();
    }
    // Kept members are coded anew with the added ones.
    std::error_code ec;
    const auto existing = fs::file_size(destination, ec);
    if (!ec) dataSize += existing;
    const std::uint64_t memory = encoderMemory(level_, dataSize);
    collect(false);
    // With nothing running the loop ends, so an archive larger than the whole budget still starts,
    // alone.
    while (!running_.empty() && (static_cast<int>(running_.size()) >= workers_ || held_ + memory > memory_))
        collect(true);
    Job job;
    job.batch = std::move(batch);
    job.memory = memory;
    // Starts as all zeros, so a write that throws leaves its items marked as not arrived.
    job.done = std::make_shared<std::vector<char>>(job.batch.size(), 0);
    job.ended = std::make_shared<bool>(false);
    held_ += memory;
    job.finished = pool_.enqueue([this, done = job.done, ended = job.ended, positions = job.batch,
                                  destination = std::move(destination)] {
        // Told however the writing ends, an exception of any kind included.
        struct Ending {
            ArchiveWriters& writers;
            bool& ended;
            ~Ending() {
                {
                    std::lock_guard lock(writers.endedMutex_);
                    ended = true;
                }
                writers.endedSignal_.notify_one();
            }
        } ending{*this, *ended};
        try {
            *done = rebuilder_.assembleArchive(items_, positions, destination, 1);
        } catch (const std::exception& e) {
            rebuilder_.getLogger()->error("can't write {} due to {}", pathText(destination), e.what());
        }
    });
    running_.push_back(std::move(job));
}

void ArchiveWriters::record(Job& job) {
    // The flag is set shortly before the task returns; get() waits out that rest, after which the
    // results can be read.
    job.finished.get();
    held_ -= job.memory;
    rebuilder_.recordAssembled(items_, job.batch, *job.done);
}

bool ArchiveWriters::ended(const Job& job) {
    std::lock_guard lock(endedMutex_);
    return *job.ended;
}

void ArchiveWriters::collect(bool wait) {
    if (wait && !running_.empty()) {
        std::unique_lock lock(endedMutex_);
        endedSignal_.wait(lock, [this] {
            // Reads the flags directly, as the wait already holds endedMutex_ and ended() would
            // lock it again.
            return std::any_of(running_.begin(), running_.end(), [](const Job& job) { return *job.ended; });
        });
    }
    for (auto it = running_.begin(); it != running_.end();) {
        if (!ended(*it)) {
            ++it;
            continue;
        }
        record(*it);
        it = running_.erase(it);
    }
}

void ArchiveWriters::finish() {
    while (!running_.empty()) {
        record(running_.front());
        running_.pop_front();
    }
}

}  // namespace kavrin
