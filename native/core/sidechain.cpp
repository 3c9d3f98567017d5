#include "sidechain.h"

#include <algorithm>
#include <cstdlib>

namespace orvo::render {

KeyFeed::KeyFeed(const ChainRenderer &chain, std::size_t stage, Source &source, int channels, int64_t capacity,
                 int64_t length, bool compensate, int64_t max_latency)
    : chain_(chain), stage_(stage), source_(source), channels_(static_cast<std::size_t>(std::max(channels, 1))),
      capacity_(std::max<int64_t>(capacity, 1)), length_(length), max_latency_(std::max<int64_t>(max_latency, 0)),
      compensate_(compensate), history_(channels_) {
    const std::size_t samples = static_cast<std::size_t>(std::max(chain.block_size(), 1));
    for (std::size_t c = 0; c < channels_; ++c) {
        auto *b = static_cast<float *>(std::calloc(samples, sizeof(float)));
        ok_ = ok_ && b;
        blocks_.push_back(b);
    }
}

KeyFeed::~KeyFeed() {
    for (float *b : blocks_)
        std::free(b);
}

// Reads chunks of the key until frame `end` (or its end) is in the history.
void KeyFeed::read_until(int64_t end) {
    while (!ended_ && read_ < end) {
        const int64_t n = source_.fill();
        const auto *rows = static_cast<const float *>(source_.rows());
        for (std::size_t c = 0; c < channels_; ++c) {
            std::vector<float> &h = history_[c];
            for (int64_t f = 0; f < n; ++f)
                h.push_back(rows[static_cast<std::size_t>(f) * channels_ + c]);
        }
        read_ += n;
        ended_ = n < capacity_;
    }
}

void KeyFeed::fill(int64_t start, int32_t frames) {
    const int64_t delay = compensate_ ? chain_.latency_before(stage_, max_latency_) : 0;
    // Read in step with the main input: up to the end of this block.
    read_until(start + frames);
    // The block's frames [lo, hi) come from the history; the rest are silence.
    const int64_t from = start - delay; // the key frame of the block's first frame
    const int64_t end = length_ < 0 ? read_ : std::min(read_, length_);
    const int64_t lo = std::clamp<int64_t>(first_ - from, 0, frames);
    const int64_t hi = std::clamp<int64_t>(end - from, lo, frames);
    for (std::size_t c = 0; c < channels_; ++c) {
        float *dst = blocks_[c];
        std::fill(dst, dst + lo, 0.0f);
        if (hi > lo)
            std::copy_n(history_[c].data() + (from + lo - first_), hi - lo, dst + lo);
        std::fill(dst + hi, dst + frames, 0.0f);
    }
    // Keep what a later block may still need: its delay is at most max_latency.
    const int64_t keep_from = start + frames - max_latency_ - chain_.block_size();
    const int64_t drop = std::min(keep_from, read_) - first_;
    if (drop > 0 && drop >= static_cast<int64_t>(history_[0].size() / 2) && drop >= 4096) {
        for (std::vector<float> &h : history_)
            h.erase(h.begin(), h.begin() + drop);
        first_ += drop;
    }
}

} // namespace orvo::render
