#pragma once
// Compresses files into zip members on threads of its own, ahead of the
// thread that writes them, within a bound on the memory the members and the
// encoders under way hold together (a Zstandard context at a high level
// takes far more than its member, so fewer are under way at once).
// The writer takes each member when its turn comes; a member no thread has
// started yet is compressed by the taker itself, so the writer never waits
// for work that is not under way. The bytes of a member are the same
// whoever compresses it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/archives/zip/zip_writer.h"

namespace kavrin::zip {

class MemberCompressor {
public:
    // What a run holds by default: 256 MiB of members compressed ahead or
    // under way (counted by their sources' sizes) and of the encoders under
    // way (by the memory each takes for its member); no single member above
    // 64 MiB is held, such files are compressed while they are written. A
    // member that needs more than the whole bound is compressed alone.
    static constexpr std::uint64_t kDefaultBudget = 256ull << 20;
    static constexpr std::uint64_t kDefaultLargestHeld = 64ull << 20;

    // Starts `workers` threads (none: every member is compressed by its taker).
    MemberCompressor(int workers, std::uint64_t budget = kDefaultBudget,
                     std::uint64_t largestHeld = kDefaultLargestHeld);
    // Drops what was not started, waits for what was and joins the threads.
    ~MemberCompressor();
    MemberCompressor(const MemberCompressor&) = delete;
    MemberCompressor& operator=(const MemberCompressor&) = delete;

    // Queues the file behind everything queued so far, for `uses` takes; it
    // is dropped at the latest when the caller has passed `horizon` (a
    // position of its own, rising with the order of scheduling). A file
    // queued already with the same compression serves more takes instead.
    // Files above the largest held size are not queued.
    void schedule(const std::filesystem::path& source, Compression compression, std::uint64_t horizon,
                  unsigned uses = 1);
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
    // Drops a queued file with every take it still had.
    void forget(const std::filesystem::path& source, Compression compression);
    // Drops every file whose horizon is at or below `position`.
    void passed(std::uint64_t position);

    int workers() const { return static_cast<int>(threads_.size()); }
    std::uint64_t budget() const { return budget_; }
    std::uint64_t largestHeld() const { return largestHeld_; }
    // The most source bytes held at once so far.
    std::uint64_t peakHeld() const;
    // The most memory counted at once so far: members and encoders.
    std::uint64_t peakCounted() const;
    // The most members under compression at once so far (by threads of its
    // own or by takers).
    int peakEncoders() const;

private:
    struct Job;
    using JobPtr = std::shared_ptr<Job>;
    static std::string keyOf(const std::filesystem::path& source, Compression compression);
    JobPtr queue(const std::filesystem::path& source, Compression compression, std::uint64_t horizon, bool front);
    void workerLoop();
    void finished(const JobPtr& job, std::shared_ptr<PreparedMember> member);
    void release(const JobPtr& job);
    void drop(JobPtr job);  // by value: it may hold the last reference
    void startEncoder(const JobPtr& job);
    void endEncoder(const JobPtr& job);
    bool fits(std::uint64_t more) const;

    std::uint64_t budget_;
    std::uint64_t largestHeld_;
    mutable std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable memberDone_;
    std::unordered_map<std::string, JobPtr> jobs_;
    std::deque<JobPtr> pending_;    // not started, in the order they are wanted
    std::deque<JobPtr> byHorizon_;  // scheduled ones, for passed()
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
