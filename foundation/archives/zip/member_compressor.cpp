#include "foundation/archives/zip/member_compressor.h"

#include <algorithm>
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
    bool counted = false;       // its size is part of held_
    bool dropped = false;
    std::shared_ptr<PreparedMember> member;
};

MemberCompressor::MemberCompressor(int workers, std::uint64_t budget, std::uint64_t largestHeld)
    : budget_(budget), largestHeld_(std::min(largestHeld, budget)) {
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
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_.clear();
    }
    workAvailable_.notify_all();
    for (auto& thread : threads_) thread.join();
    // What this thread kept as a taker of members.
    ZipWriter::freeThreadEncoders();
}

std::string MemberCompressor::keyOf(const std::filesystem::path& source, Compression compression) {
    return source.native() + '\0' + std::to_string(compression.method) + ':' + std::to_string(compression.level);
}

MemberCompressor::JobPtr MemberCompressor::queue(const std::filesystem::path& source, Compression compression,
                                                 std::uint64_t horizon, bool front) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(source, ec);
    // A file that can't be looked at is queued all the same: its failure
    // shows when it is compressed, as it would when written.
    if (!ec && size > largestHeld_) return nullptr;
    auto job = std::make_shared<Job>();
    job->key = keyOf(source, compression);
    job->source = source;
    job->compression = compression;
    job->size = ec ? 0 : size;
    job->work = encoderMemory(compression, job->size);
    job->horizon = horizon;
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
            known->second->uses += uses;
            known->second->horizon = std::max(known->second->horizon, horizon);
            return;
        }
        auto job = queue(source, compression, horizon, false);
        if (!job) return;
        job->uses = uses;
        byHorizon_.push_back(job);
    }
    workAvailable_.notify_one();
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
    held_ -= job->size;
    job->counted = false;
    workAvailable_.notify_all();
}

void MemberCompressor::drop(JobPtr job) {
    auto known = jobs_.find(job->key);
    if (known != jobs_.end() && known->second == job) jobs_.erase(known);
    job->dropped = true;
    if (job->state == Job::State::Pending) {
        auto at = std::find(pending_.begin(), pending_.end(), job);
        if (at != pending_.end()) pending_.erase(at);
    } else if (job->state == Job::State::Done) {
        release(job);
        job->member.reset();
    }
    // A running one is released when its thread is done with it.
}

bool MemberCompressor::fits(std::uint64_t more) const {
    const std::uint64_t counted = held_ + working_;
    return counted == 0 || counted + more <= budget_;
}

void MemberCompressor::startEncoder(const JobPtr& job) {
    working_ += job->charged;
    ++encoders_;
    if (job->byThread) ++threadEncoders_;
    peakEncoders_ = std::max(peakEncoders_, encoders_);
    peakHeld_ = std::max(peakHeld_, held_);
    peakCounted_ = std::max(peakCounted_, held_ + working_);
}

void MemberCompressor::endEncoder(const JobPtr& job) {
    working_ -= job->charged;
    job->charged = 0;
    --encoders_;
    if (job->byThread) --threadEncoders_;
    workAvailable_.notify_all();
}

void MemberCompressor::finished(const JobPtr& job, std::shared_ptr<PreparedMember> member) {
    job->member = std::move(member);
    job->state = Job::State::Done;
    if (job->dropped) {
        release(job);
        job->member.reset();
    }
    memberDone_.notify_all();
}

void MemberCompressor::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Started strictly in order: a member that does not fit waits until
        // the writer has taken enough, and nothing behind it overtakes it.
        const auto ready = [this] {
            return stopping_ || (!pending_.empty() && takersWaiting_ == 0 &&
                                 fits(pending_.front()->size + pending_.front()->work));
        };
        if (!ready()) {
            // An idle thread holds no encoder outside the bound.
            lock.unlock();
            ZipWriter::freeThreadEncoders();
            lock.lock();
        }
        workAvailable_.wait(lock, ready);
        if (stopping_) return;
        JobPtr job = pending_.front();
        pending_.pop_front();
        job->state = Job::State::Running;
        job->counted = true;
        held_ += job->size;
        job->byThread = true;
        job->charged = job->work;
        startEncoder(job);
        lock.unlock();
        auto member = std::make_shared<PreparedMember>();
        ZipWriter::prepareMember(job->source, job->compression, largestHeld_, *member);
        lock.lock();
        endEncoder(job);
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
        // No thread has it yet: compressing it here is quicker than waiting.
        auto at = std::find(pending_.begin(), pending_.end(), job);
        if (at != pending_.end()) pending_.erase(at);
        job->state = Job::State::Running;
        // Within the bound, when the encoders of the threads leave room; it
        // never waits for members held, which only the takers release. No
        // thread starts meanwhile.
        ++takersWaiting_;
        memberDone_.wait(lock, [&] { return stopping_ || threadEncoders_ == 0 || fits(job->size + job->work); });
        --takersWaiting_;
        job->charged = job->size + job->work;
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

std::uint64_t MemberCompressor::peakCounted() const {
    std::lock_guard lock(mutex_);
    return peakCounted_;
}

int MemberCompressor::peakEncoders() const {
    std::lock_guard lock(mutex_);
    return peakEncoders_;
}

}  // namespace kavrin::zip
