// Hands chunks of bytes to a consumer running on a thread of its own, in
// order, so that the producer does not wait for it: a render's chunk loop
// passes the rows it has written to the output meters this way, and the
// measuring overlaps the rendering. The chunks are copied into a few slots,
// each handed to the consumer once full (one wake-up of its thread per
// slot, not per chunk); push blocks while every slot is taken, so memory
// stays bounded for any length of stream.
#pragma once

#include "platform/export.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvo::pipe {

class ORVO_API ChunkPipe {
public:
    // `consume(bytes, size)` runs on the pipe's thread, one chunk at a time.
    using Consumer = std::function<void(const unsigned char *bytes, std::size_t size)>;

    // Chunks are gathered into slots of at least `slot_bytes` before the
    // consumer is woken (each hand-over costs a wake-up of its thread).
    ChunkPipe(Consumer consume, std::size_t slots, std::size_t slot_bytes);
    // Drops the chunks still waiting, lets the one in progress finish, and
    // ends the thread (a producer that failed does not wait for the rest).
    ~ChunkPipe();
    ChunkPipe(const ChunkPipe &) = delete;
    ChunkPipe &operator=(const ChunkPipe &) = delete;

    // Copies `size` bytes for the consumer; the thread starts with the first
    // chunk. Producer thread only. Rethrows what the consumer threw.
    void push(const void *bytes, std::size_t size);
    // Returns once every chunk pushed has been consumed; rethrows what the
    // consumer threw. Producer thread only.
    void drain();

private:
    void run();
    void rethrow_failure();
    void hand_over(std::unique_lock<std::mutex> &hold);

    Consumer consume_;
    std::vector<std::vector<unsigned char>> slots_;
    std::size_t slot_bytes_;
    std::size_t head_ = 0, count_ = 0; // the oldest waiting slot, and how many wait
    bool filling_ = false;             // the slot after the waiting ones holds chunks not yet handed over
    bool busy_ = false, stopping_ = false;
    std::exception_ptr failure_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::thread thread_;
};

} // namespace orvo::pipe
