#pragma once
// Compresses files into zip members on threads of its own, ahead of the
// thread that writes them, within a bound on the memory the members and the
// encoders under way hold together (a Zstandard context at a high level
// takes far more than its member, so fewer are under way at once).
// The writer takes each member when its turn comes; a member no thread has
// started yet is compressed by the taker itself, so the writer never waits
// for work that is not under way. The bytes of a member are the same
// whoever compresses it, and wherever it is held.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/archives/zip/zip_writer.h"

namespace kavrin::zip {

class MemberCompressor final : public PieceHelpers {
public:
    // What a run holds by default: 256 MiB of members compressed ahead or
    // under way (counted by their sources' sizes) and of the encoders under
    // way (by the memory each takes for its member); no single member above
    // 64 MiB is held in memory. Such files go to a spill folder when there
    // is one (see spillTo), else they are compressed while they are written.
    // A member whose encoder needs more than the whole bound is compressed
    // alone.
    static constexpr std::uint64_t kDefaultBudget = 256ull << 20;
    static constexpr std::uint64_t kDefaultLargestHeld = 64ull << 20;
    // Source bytes of spilled members held at once, by default.
    static constexpr std::uint64_t kDefaultSpillBudget = 2ull << 30;
    // Free space a spill leaves in its folder for everything else.
    static constexpr std::uint64_t kSpillReserve = 256ull << 20;
    // A thread starts a new file for the members it spills once its file
    // holds this much, so that space goes back as members are written.
    static constexpr std::uint64_t kSharedSpillFile = 64ull << 20;

    // Starts `workers` threads (none: every member is compressed by its taker).
    MemberCompressor(int workers, std::uint64_t budget = kDefaultBudget,
                     std::uint64_t largestHeld = kDefaultLargestHeld);
    // Drops what was not started, waits for what was and joins the threads.
    ~MemberCompressor();
    MemberCompressor(const MemberCompressor&) = delete;
    MemberCompressor& operator=(const MemberCompressor&) = delete;

    // From now on, files above the largest held size are compressed ahead as
    // well, each into an unnamed file of `folder`, when the folder has room
    // for it; and a member that does not fit in memory when its turn to start
    // comes goes into such a file too (shared with the members its thread
    // compresses next), so that the threads go on while the writer has not
    // started; not where the folder is in memory (tmpfs). At most `budget`
    // of the source bytes of members in files are held at once.
    void spillTo(const std::filesystem::path& folder, std::uint64_t budget = kDefaultSpillBudget);

    // Queues the file behind everything queued so far, for `uses` takes; it
    // is dropped at the latest when the caller has passed `horizon` (a
    // position of its own, rising with the order of scheduling). A file
    // queued already with the same compression serves more takes instead.
    // Files above the largest held size are queued only with a spill folder.
    void schedule(const std::filesystem::path& source, Compression compression, std::uint64_t horizon,
                  unsigned uses = 1);
    // Queues the file before its place among the writes is known, so that
    // compressing starts while the rest of a run is still being prepared.
    // It has no take until schedule() names it; settle() ends this. Until
    // then at most `workers - readers` threads (one at least) compress, so
    // that the threads that read the files meanwhile keep a core each.
    // `size` is the file's size where the caller has just taken it.
    void anticipate(const std::filesystem::path& source, Compression compression,
                    std::optional<std::uint64_t> size = std::nullopt);
    void setReaders(int readers);
    // Once every file is scheduled: drops the anticipated files that were
    // not, puts those not started into the order they were scheduled in,
    // and drops (to be compressed again in their turn) members done or
    // under way that are wanted so late that holding them would keep the
    // bound from the members wanted first.
    void settle();
    // Queues the files before everything else, each for one take; answers,
    // per file, whether this call queued it (the caller then takes or
    // forgets it); a file queued already is left as it is.
    std::vector<char> scheduleNow(const std::vector<std::filesystem::path>& sources, Compression compression);
    // The member of a queued file: waits while a thread compresses it, and
    // compresses it here when none has started. Null for a file not queued.
    std::shared_ptr<const PreparedMember> take(const std::filesystem::path& source, Compression compression);
    // Waits until a thread has compressed the queued file (without taking
    // it); false when it is not queued. The caller sees to it that a thread
    // can start it within the bound.
    bool waitCompressed(const std::filesystem::path& source, Compression compression);
    // Runs `write`, in which the caller compresses a member of `size` bytes
    // itself (straight into its archive), with its encoder counted in the
    // bound; the threads take pieces of it when it is in pieces.
    void compressHere(Compression compression, std::uint64_t size, const std::function<void(PieceHelpers*)>& write);
    // Drops a queued file with every take it still had.
    void forget(const std::filesystem::path& source, Compression compression);
    // Drops every file whose horizon is at or below `position`.
    void passed(std::uint64_t position);

    // Members in pieces under way, whose pieces idle threads take first.
    void offer(PieceWork& work) override;
    void withdraw(PieceWork& work) override;
    void morePieces() override;

    int workers() const { return static_cast<int>(threads_.size()); }
    std::uint64_t budget() const { return budget_; }
    std::uint64_t largestHeld() const { return largestHeld_; }
    // The most source bytes held at once so far: in memory, in spill files.
    std::uint64_t peakHeld() const;
    std::uint64_t peakSpilled() const;
    // The most memory counted at once so far: members and encoders.
    std::uint64_t peakCounted() const;
    // The most members under compression at once so far (by threads of its
    // own or by takers).
    int peakEncoders() const;

private:
    struct Job;
    using JobPtr = std::shared_ptr<Job>;
    static std::string keyOf(const std::filesystem::path& source, Compression compression);
    JobPtr queue(const std::filesystem::path& source, Compression compression, std::uint64_t horizon, bool front,
                 std::optional<std::uint64_t> size = std::nullopt);
    JobPtr requeue(const JobPtr& job);
    void workerLoop();
    void finished(const JobPtr& job, std::shared_ptr<PreparedMember> member);
    void release(const JobPtr& job);
    void drop(JobPtr job);  // by value: it may hold the last reference
    // Counts an encoder of `work` bytes under way (on a thread of its own,
    // or its taker's), and its end, which may let a thread start.
    void chargeEncoder(std::uint64_t work, bool byThread);
    void releaseEncoder(std::uint64_t work, bool byThread);
    void startEncoder(const JobPtr& job);
    // Wakes the idle threads, unless the threads under way are at their
    // limit: a thread that is then done looks for work again itself, and a
    // thread woken could start nothing.
    void wakeIdle();
    void endEncoder(const JobPtr& job);
    // Whether `more` bytes of members and encoders fit in the memory bound.
    bool fitsMemory(std::uint64_t more) const;
    // Whether the job, first in line, may start within the bounds.
    bool fits(const Job& job) const;
    // The pending job a thread starts next; end() when none may start.
    // `spill` tells that a member for memory goes to a file instead.
    std::deque<JobPtr>::iterator startable(bool& spill);
    // Whether members for memory may go to files at all, and whether this
    // one, not fitting in memory, may now.
    bool spillsSmall() const;
    bool fitsSpilled(const Job& job) const;
    void unqueue(const JobPtr& job);
    // Whether the spill folder has room for the job, beside the spills under way.
    bool roomToSpill(const Job& job) const;

    std::uint64_t budget_;
    std::uint64_t largestHeld_;
    std::shared_ptr<MemberArena> arena_;  // null where the heap does as well
    std::filesystem::path spillFolder_;
    std::uint64_t spillBudget_ = 0;
    std::uint64_t spilled_ = 0;      // source bytes of spilled members, under way or held
    std::uint64_t spillRunning_ = 0; // of them, those still being written
    std::uint64_t peakSpilled_ = 0;
    std::size_t pendingSpills_ = 0;  // pending jobs that spill
    bool spillsRefused_ = false;     // the folder is in memory, full or fails: members wait for memory
    std::uint64_t spilledUnchecked_ = 0;  // spilled since the folder's space was last looked at
    int running_ = 0;                // jobs under way on the threads
    int runningLimit_ = INT32_MAX;   // until settle(): leaves cores to readers
    std::atomic<bool> abandon_{false};  // stops spills under way when the compressor goes
    mutable std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable memberDone_;
    std::unordered_map<std::string, JobPtr> jobs_;
    std::deque<JobPtr> pending_;    // not started, in the order they are wanted
    std::deque<JobPtr> byHorizon_;  // scheduled ones, for passed()
    std::vector<PieceWork*> offered_;  // members in pieces, oldest first
    std::uint64_t held_ = 0;     // members' source sizes
    std::uint64_t working_ = 0;  // encoders under way
    std::uint64_t peakHeld_ = 0;
    std::uint64_t peakCounted_ = 0;
    int encoders_ = 0;
    int threadEncoders_ = 0;
    int peakEncoders_ = 0;
    int takersWaiting_ = 0;      // no thread starts while a taker waits for room
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kavrin::zip
