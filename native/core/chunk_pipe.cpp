/*
 * Passes bytes from a producer to a consumer thread through a ring of reusable slots. push() fills
 * the slot behind the waiting ones, hand_over() counts it as waiting, and run() consumes from
 * head_. One mutex guards the counters, and one condition variable serves both sides. A consumer's
 * exception is kept and thrown on the producer's thread.
 */
#include "chunk_pipe.h"


namespace orvo::pipe {

ChunkPipe::ChunkPipe(Consumer consume, std::size_t slots, std::size_t slot_bytes)
    : consume_(std::move(consume)), slots_(slots ? slots : 1), slot_bytes_(slot_bytes) {}

ChunkPipe::~ChunkPipe() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        // run() returns without touching count_ once stopping_ is set, so this 0 is not counted
        // down past zero.
        count_ = 0;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void ChunkPipe::rethrow_failure() {
    if (failure_) {
        std::exception_ptr e = failure_;
        failure_ = nullptr;
        std::rethrow_exception(e);
    }
}

// Counts the filling slot as waiting and wakes the consumer (started on first use).
void ChunkPipe::hand_over(std::unique_lock<std::mutex> &hold) {
    filling_ = false;
    ++count_;
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
    hold.unlock();
    changed_.notify_all();
}

void ChunkPipe::push(const void *bytes, std::size_t size) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!filling_) {
        changed_.wait(hold, [&] { return count_ < slots_.size() || failure_; });
        rethrow_failure();
        slots_[(head_ + count_) % slots_.size()].clear();
        filling_ = true;
    }
    // The consumer reads only slots counted as waiting: the filling slot is
    // the producer's, and it is filled outside the lock.
    std::vector<unsigned char> &slot = slots_[(head_ + count_) % slots_.size()];
    hold.unlock();
    const auto *from = static_cast<const unsigned char *>(bytes);
    slot.insert(slot.end(), from, from + size);
    hold.lock();
    // A chunk is never split: one larger than slot_bytes_ makes its slot grow.
    if (slot.size() >= slot_bytes_)
        hand_over(hold);
}

void ChunkPipe::drain() {
    std::unique_lock<std::mutex> hold(lock_);
    if (filling_) {
        hand_over(hold);
        // hand_over() has released the lock, which the wait needs held.
        hold.lock();
    }
    changed_.wait(hold, [&] { return (count_ == 0 && !busy_) || failure_; });
    rethrow_failure();
}

void ChunkPipe::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [&] { return count_ > 0 || stopping_; });
        if (stopping_)
            return;
        std::vector<unsigned char> &slot = slots_[head_];
        busy_ = true;
        hold.unlock();
        std::exception_ptr failed;
        try {
            consume_(slot.data(), slot.size());
        } catch (...) {
            failed = std::current_exception();
        }
        hold.lock();
        busy_ = false;
        if (stopping_) // the destructor dropped what waited
            return;
        // Only now is the slot free: it stayed counted while it was read. head_ + count_ does not
        // change here, so the slot the producer is filling keeps its index.
        head_ = (head_ + 1) % slots_.size();
        --count_;
        if (failed && !failure_)
            failure_ = failed;
        changed_.notify_all();
    }
}

} // namespace orvo::pipe
