#include "foundation/archives/zip/member_compressor.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace kavrin::zip {

struct MemberCompressor::Job {
    enum class State { Pending, Running, Done };
    std::string key;
    std::filesystem::path source;
    Compression compression;
    std::uint64_t size = 0;     // what it holds while under way or waiting
    std::uint64_t work = 0;     // what its encoder takes while under way
    std::uint64_t charged = 0;  // part of working_ while under way
    bool byThread = false;      // under way on a thread of this compressor
    std::uint64_t horizon = 0;
    unsigned uses = 0;
    State state = State::Pending;
    bool spill = false;         // too large to hold in memory: compressed to a file
    bool counted = false;       // its size is part of held_ (or of spilled_)
    bool dropped = false;
    bool anticipated = false;   // queued by anticipate(), not yet scheduled
    std::shared_ptr<PreparedMember> member;
};

MemberCompressor::MemberCompressor(int workers, std::uint64_t budget, std::uint64_t largestHeld)
    : budget_(budget), largestHeld_(std::min(largestHeld, budget)),
      arena_(workers > 0 ? MemberArena::make(static_cast<std::size_t>(workers) / 2 + 1) : nullptr) {
    try {
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { workerLoop(); });
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        workAvailable_.notify_all();
        for (auto& thread : threads_) thread.join();
        throw;
    }
}

MemberCompressor::~MemberCompressor() {
    abandon_ = true;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_.clear();
        pendingSpills_ = 0;
    }
    workAvailable_.notify_all();
    for (auto& thread : threads_) thread.join();
    // What this thread kept as a taker of members.
    ZipWriter::freeThreadEncoders();
}

void MemberCompressor::spillTo(const std::filesystem::path& folder, std::uint64_t budget) {
    // A folder in memory would only move the members held there out of the
    // bound: members that fit in memory wait for it instead.
    struct statfs kind {};
    const bool inMemory = ::statfs(folder.c_str(), &kind) == 0 &&
                          (kind.f_type == TMPFS_MAGIC || kind.f_type == RAMFS_MAGIC);
    std::lock_guard lock(mutex_);
    spillFolder_ = folder;
    spillBudget_ = budget;
    spillsRefused_ = inMemory;
}

std::string MemberCompressor::keyOf(const std::filesystem::path& source, Compression compression) {
    return source.native() + '\0' + std::to_string(compression.method) + ':' + std::to_string(compression.level);
}

MemberCompressor::JobPtr MemberCompressor::queue(const std::filesystem::path& source, Compression compression,
                                                 std::uint64_t horizon, bool front, std::optional<std::uint64_t> known) {
    std::error_code ec;
    const auto size = known ? *known : std::filesystem::file_size(source, ec);
    // A file that can't be looked at is queued all the same: its failure
    // shows when it is compressed, as it would when written.
    const bool spill = !ec && size > largestHeld_;
    if (spill && spillFolder_.empty()) return nullptr;
    auto job = std::make_shared<Job>();
    job->spill = spill;
    job->key = keyOf(source, compression);
    job->source = source;
    job->compression = compression;
    job->size = ec ? 0 : size;
    job->work = encoderMemory(compression, job->size);
    job->horizon = horizon;
    if (spill) ++pendingSpills_;
    if (front)
        pending_.push_front(job);
    else
        pending_.push_back(job);
    jobs_.emplace(job->key, job);
    return job;
}

void MemberCompressor::schedule(const std::filesystem::path& source, Compression compression, std::uint64_t horizon,
                                unsigned uses) {
    if (uses == 0) return;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        auto known = jobs_.find(keyOf(source, compression));
        if (known != jobs_.end()) {
            const JobPtr& job = known->second;
            job->uses += uses;
            job->horizon = std::max(job->horizon, horizon);
            if (job->anticipated) {
                job->anticipated = false;
                byHorizon_.push_back(job);
            }
            return;
        }
        auto job = queue(source, compression, horizon, false);
        if (!job) return;
        job->uses = uses;
        byHorizon_.push_back(job);
        if (running_ >= runningLimit_) return;  // see wakeIdle()
    }
    workAvailable_.notify_one();
}

void MemberCompressor::setReaders(int readers) {
    std::lock_guard lock(mutex_);
    runningLimit_ = std::max(1, workers() - std::max(readers, 0));
    workAvailable_.notify_all();
}

void MemberCompressor::anticipate(const std::filesystem::path& source, Compression compression,
                                  std::optional<std::uint64_t> size) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || jobs_.count(keyOf(source, compression))) return;
        auto job = queue(source, compression, 0, false, size);
        if (!job) return;
        job->anticipated = true;
        if (running_ >= runningLimit_) return;  // see wakeIdle()
    }
    workAvailable_.notify_one();
}

MemberCompressor::JobPtr MemberCompressor::requeue(const JobPtr& job) {
    auto fresh = std::make_shared<Job>();
    fresh->key = job->key;
    fresh->source = job->source;
    fresh->compression = job->compression;
    fresh->size = job->size;
    fresh->work = job->work;
    fresh->spill = job->size > largestHeld_ && !spillFolder_.empty();
    fresh->horizon = job->horizon;
    fresh->uses = job->uses;
    drop(job);
    jobs_.emplace(fresh->key, fresh);
    return fresh;
}

void MemberCompressor::settle() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        runningLimit_ = INT32_MAX;
        std::vector<JobPtr> unclaimed;
        for (const auto& [key, job] : jobs_)
            if (job->anticipated) unclaimed.push_back(job);
        for (auto& job : unclaimed) drop(job);
        // In the order of the writes: what the bound can hold of the first
        // ones stays; a member beyond it would be held while those ahead of
        // it wait, and is compressed again when its turn comes instead.
        std::deque<JobPtr> pending;
        std::uint64_t inMemory = 0, inFiles = 0;
        for (auto& job : byHorizon_) {
            if (job->dropped) continue;
            // Left to its writer for want of room: it holds nothing.
            if (job->state != Job::State::Pending && !job->spill && job->size > largestHeld_) continue;
            auto& before = job->spill ? inFiles : inMemory;
            const auto bound = job->spill ? spillBudget_ : budget_;
            const bool late = before != 0 && before + job->size > bound;
            before += job->size;
            if (job->state == Job::State::Pending) {
                pending.push_back(job);
            } else if (late) {
                job = requeue(job);
                pending.push_back(job);
            }
        }
        // Files queued by scheduleNow stay first.
        std::deque<JobPtr> front;
        for (const auto& job : pending_)
            if (job->horizon == UINT64_MAX && !job->dropped) front.push_back(job);
        pending_ = std::move(front);
        pending_.insert(pending_.end(), pending.begin(), pending.end());
        pendingSpills_ = static_cast<std::size_t>(
            std::count_if(pending_.begin(), pending_.end(), [](const JobPtr& job) { return job->spill; }));
    }
    workAvailable_.notify_all();
}

std::vector<char> MemberCompressor::scheduleNow(const std::vector<std::filesystem::path>& sources,
                                                Compression compression) {
    std::vector<char> queued(sources.size(), 0);
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return queued;
        // Backwards, so that the first of them is the first to be started.
        for (std::size_t i = sources.size(); i-- > 0;) {
            if (jobs_.count(keyOf(sources[i], compression))) continue;
            if (auto job = queue(sources[i], compression, UINT64_MAX, true)) {
                job->uses = 1;
                queued[i] = 1;
            }
        }
    }
    workAvailable_.notify_all();
    return queued;
}

void MemberCompressor::release(const JobPtr& job) {
    if (!job->counted) return;
    (job->spill ? spilled_ : held_) -= job->size;
    job->counted = false;
    wakeIdle();
}

void MemberCompressor::drop(JobPtr job) {
    auto known = jobs_.find(job->key);
    if (known != jobs_.end() && known->second == job) jobs_.erase(known);
    job->dropped = true;
    if (job->state == Job::State::Pending) {
        unqueue(job);
    } else if (job->state == Job::State::Done) {
        release(job);
        job->member.reset();
    }
    // A running one is released when its thread is done with it.
}

bool MemberCompressor::fitsMemory(std::uint64_t more) const {
    const std::uint64_t counted = held_ + working_;
    return counted == 0 || counted + more <= budget_;
}

void MemberCompressor::chargeEncoder(std::uint64_t work, bool byThread) {
    working_ += work;
    ++encoders_;
    if (byThread) ++threadEncoders_;
    peakEncoders_ = std::max(peakEncoders_, encoders_);
    peakHeld_ = std::max(peakHeld_, held_);
    peakCounted_ = std::max(peakCounted_, held_ + working_);
}

void MemberCompressor::releaseEncoder(std::uint64_t work, bool byThread) {
    working_ -= work;
    --encoders_;
    if (byThread) --threadEncoders_;
    wakeIdle();
}

void MemberCompressor::wakeIdle() {
    if (running_ < runningLimit_) workAvailable_.notify_all();
}

void MemberCompressor::startEncoder(const JobPtr& job) { chargeEncoder(job->charged, job->byThread); }

void MemberCompressor::endEncoder(const JobPtr& job) {
    releaseEncoder(job->charged, job->byThread);
    job->charged = 0;
}

void MemberCompressor::finished(const JobPtr& job, std::shared_ptr<PreparedMember> member) {
    if (job->spill && job->counted) {
        spillRunning_ -= job->size;
        wakeIdle();
    }
    job->member = std::move(member);
    job->state = Job::State::Done;
    if (job->dropped) {
        release(job);
        job->member.reset();
    }
    memberDone_.notify_all();
}

bool MemberCompressor::fits(const Job& job) const {
    // A spilled member holds its encoder in memory and its bytes in a file.
    if (job.spill) return (spilled_ == 0 || spilled_ + job.size <= spillBudget_) && fitsMemory(job.work);
    // Where members may go to files, those in memory leave an eighth of the
    // bound to the encoders of the members that do.
    return fitsMemory(job.size + job.work + (spillsSmall() ? budget_ / 8 : 0));
}

bool MemberCompressor::roomToSpill(const Job& job) const {
    std::error_code ec;
    const auto space = std::filesystem::space(spillFolder_, ec);
    // What the spills under way may still write is counted as taken.
    return !ec && space.available >= job.size + spillRunning_ + kSpillReserve;
}

void MemberCompressor::unqueue(const JobPtr& job) {
    auto at = std::find(pending_.begin(), pending_.end(), job);
    if (at == pending_.end()) return;
    if (job->spill) --pendingSpills_;
    pending_.erase(at);
}

bool MemberCompressor::spillsSmall() const { return !spillFolder_.empty() && !spillsRefused_; }

bool MemberCompressor::fitsSpilled(const Job& job) const {
    return spillsSmall() && (spilled_ == 0 || spilled_ + job.size <= spillBudget_) && fitsMemory(job.work);
}

std::deque<MemberCompressor::JobPtr>::iterator MemberCompressor::startable(bool& spill) {
    // Members held in memory start strictly in order: one that does not fit
    // waits until the writer has taken enough, and none behind it overtakes
    // it. So do spilled ones among themselves; as they hold no memory, they
    // may start before members that wait for room, the earlier the better
    // since each is long work for one thread. A member for memory that does
    // not fit goes to a file when one may take it, in its turn all the same.
    spill = false;
    if (running_ >= runningLimit_) return pending_.end();
    bool memoryBlocked = false, spillBlocked = pendingSpills_ == 0;
    for (auto it = pending_.begin(); it != pending_.end() && !(memoryBlocked && spillBlocked); ++it) {
        bool& blocked = (*it)->spill ? spillBlocked : memoryBlocked;
        if (blocked) continue;
        if (fits(**it)) return it;
        if (!(*it)->spill && fitsSpilled(**it)) {
            spill = true;
            return it;
        }
        blocked = true;
    }
    return pending_.end();
}

void MemberCompressor::workerLoop() {
    // The file this thread's members go to when memory is full; it goes
    // once full and its members written, so that a run has a few at most.
    std::shared_ptr<SpillFile> spillFile;
    // The slab this thread puts its members in, where there are slabs.
    std::optional<MemberArena::Cursor> slabs;
    if (arena_) slabs.emplace(arena_);
    std::unique_lock lock(mutex_);
    for (;;) {
        auto next = pending_.end();
        bool spillInstead = false;
        PieceWork* helped = nullptr;
        std::size_t piece = 0;
        // No thread starts while a taker waits for room for its encoder. A
        // piece of a member under way comes first: that member is wanted
        // before any that is not started. (A true answer has taken the piece.)
        const auto ready = [&] {
            if (stopping_) return true;
            if (takersWaiting_ != 0) return false;
            if (running_ < runningLimit_ && !offered_.empty() && fitsMemory(pieceMemory()))
                for (PieceWork* work : offered_)
                    if (work->claim(piece)) {
                        helped = work;
                        return true;
                    }
            return (next = startable(spillInstead)) != pending_.end();
        };
        if (!ready()) {
            // An idle thread holds no Zstandard context outside the bound;
            // its buffers and deflate state stay (a MiB or two), and so does
            // its spill file (members in it go on being written).
            lock.unlock();
            ZipWriter::trimThreadEncoders();
            lock.lock();
            workAvailable_.wait(lock, ready);
        }
        if (stopping_) {
            // A piece taken is done all the same: its member waits for it.
            if (helped) {
                lock.unlock();
                helped->compressPiece(piece);
            }
            return;
        }
        if (helped) {
            chargeEncoder(pieceMemory(), true);
            ++running_;
            lock.unlock();
            helped->compressPiece(piece);
            lock.lock();
            --running_;
            releaseEncoder(pieceMemory(), true);
            memberDone_.notify_all();
            continue;
        }
        JobPtr job = *next;
        if (spillInstead) {
            // The folder's space is looked at again after every so much.
            if (spilledUnchecked_ == 0 || spilledUnchecked_ + job->size > kSharedSpillFile) {
                if (!roomToSpill(*job)) {
                    spillsRefused_ = true;
                    continue;
                }
                spilledUnchecked_ = 0;
            }
            spilledUnchecked_ += job->size;
        }
        unqueue(job);
        job->state = Job::State::Running;
        // Without room in the spill folder a large member is left to its writer.
        if (spillInstead)
            job->spill = true;
        else if (job->spill && !roomToSpill(*job))
            job->spill = false;
        const bool large = job->size > largestHeld_;
        if (job->spill) {
            job->counted = true;
            spilled_ += job->size;
            spillRunning_ += job->size;
            peakSpilled_ = std::max(peakSpilled_, spilled_);
        } else if (!large) {
            job->counted = true;
            held_ += job->size;
        }
        job->byThread = true;
        job->charged = job->work;
        startEncoder(job);
        const std::filesystem::path folder = job->spill ? spillFolder_ : std::filesystem::path();
        ++running_;
        lock.unlock();
        auto member = std::make_shared<PreparedMember>();
        bool refused = false;
        if (spillInstead && (!spillFile || spillFile->size() >= kSharedSpillFile)) {
            try {
                spillFile = std::make_shared<SpillFile>(folder);
            } catch (...) {
                // Left to its writer, as members that fail here are.
                spillFile.reset();
                member->error = std::current_exception();
                refused = true;
            }
        }
        if (!refused)
            ZipWriter::prepareMember(job->source, job->compression, largestHeld_, *member, folder, &abandon_, this,
                                     spillInstead ? spillFile : nullptr, slabs ? &*slabs : nullptr);
        lock.lock();
        if (refused) spillsRefused_ = true;
        endEncoder(job);
        --running_;
        finished(job, std::move(member));
    }
}

std::shared_ptr<const PreparedMember> MemberCompressor::take(const std::filesystem::path& source,
                                                            Compression compression) {
    std::unique_lock lock(mutex_);
    auto known = jobs_.find(keyOf(source, compression));
    if (known == jobs_.end()) return nullptr;
    JobPtr job = known->second;
    if (job->state == Job::State::Pending) {
        // No thread has it yet: compressing it here is quicker than waiting
        // (a large one straight into the archive).
        unqueue(job);
        job->state = Job::State::Running;
        job->spill = false;
        // Within the bound, when the encoders of the threads leave room; it
        // never waits for members held, which only the takers release. No
        // thread starts meanwhile. A large one goes straight into the
        // archive and holds only its encoder.
        const std::uint64_t holds = job->size > largestHeld_ ? 0 : job->size;
        ++takersWaiting_;
        memberDone_.wait(lock,
                         [&] { return stopping_ || threadEncoders_ == 0 || fitsMemory(holds + job->work); });
        --takersWaiting_;
        job->charged = holds + job->work;
        startEncoder(job);
        workAvailable_.notify_all();
        lock.unlock();
        auto member = std::make_shared<PreparedMember>();
        ZipWriter::prepareMember(job->source, job->compression, largestHeld_, *member);
        lock.lock();
        endEncoder(job);
        finished(job, std::move(member));
    } else {
        memberDone_.wait(lock, [&] { return job->state == Job::State::Done; });
    }
    std::shared_ptr<const PreparedMember> member = job->member;
    if (job->uses > 0) --job->uses;
    if (job->uses == 0 && !job->dropped) drop(job);
    return member;
}

void MemberCompressor::compressHere(Compression compression, std::uint64_t size,
                                    const std::function<void(PieceHelpers*)>& write) {
    const std::uint64_t work = encoderMemory(compression, size);
    {
        std::unique_lock lock(mutex_);
        // As a taker: within the bound when the threads' encoders leave
        // room, and no thread starts meanwhile.
        ++takersWaiting_;
        memberDone_.wait(lock, [&] { return stopping_ || threadEncoders_ == 0 || fitsMemory(work); });
        --takersWaiting_;
        chargeEncoder(work, false);
    }
    workAvailable_.notify_all();
    struct Done {
        MemberCompressor& self;
        std::uint64_t work;
        ~Done() {
            std::lock_guard lock(self.mutex_);
            self.releaseEncoder(work, false);
        }
    } done{*this, work};
    write(this);
}

void MemberCompressor::offer(PieceWork& work) {
    {
        std::lock_guard lock(mutex_);
        offered_.push_back(&work);
    }
    workAvailable_.notify_all();
}

void MemberCompressor::withdraw(PieceWork& work) {
    std::lock_guard lock(mutex_);
    offered_.erase(std::remove(offered_.begin(), offered_.end(), &work), offered_.end());
}

void MemberCompressor::morePieces() {
    // Under the lock, so that no thread misses it between looking and waiting.
    { std::lock_guard lock(mutex_); }
    workAvailable_.notify_all();
}

bool MemberCompressor::waitCompressed(const std::filesystem::path& source, Compression compression) {
    std::unique_lock lock(mutex_);
    auto known = jobs_.find(keyOf(source, compression));
    if (known == jobs_.end()) return false;
    JobPtr job = known->second;
    memberDone_.wait(lock, [&] { return job->state == Job::State::Done || job->dropped || stopping_; });
    return job->state == Job::State::Done;
}

void MemberCompressor::forget(const std::filesystem::path& source, Compression compression) {
    std::lock_guard lock(mutex_);
    auto known = jobs_.find(keyOf(source, compression));
    if (known != jobs_.end()) drop(known->second);
}

void MemberCompressor::passed(std::uint64_t position) {
    std::lock_guard lock(mutex_);
    while (!byHorizon_.empty() && (byHorizon_.front()->dropped || byHorizon_.front()->horizon <= position)) {
        JobPtr job = std::move(byHorizon_.front());
        byHorizon_.pop_front();
        if (!job->dropped) drop(job);
    }
}

std::uint64_t MemberCompressor::peakHeld() const {
    std::lock_guard lock(mutex_);
    return peakHeld_;
}

std::uint64_t MemberCompressor::peakSpilled() const {
    std::lock_guard lock(mutex_);
    return peakSpilled_;
}

std::uint64_t MemberCompressor::peakCounted() const {
    std::lock_guard lock(mutex_);
    return peakCounted_;
}

int MemberCompressor::peakEncoders() const {
    std::lock_guard lock(mutex_);
    return peakEncoders_;
}

}  // namespace kavrin::zip
