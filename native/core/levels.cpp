#include "levels.h"

#include <cmath>

namespace orvo::levels {

void LevelMeter::feed(const double *x, std::size_t frames) {
    std::size_t i = 0;
    while (i < frames) {
        const std::size_t segment = frames_ / kHopFrames;
        if (segment_squares_.size() <= segment)
            segment_squares_.push_back(0.0);
        const std::size_t room = kHopFrames - frames_ % kHopFrames;
        const std::size_t n = std::min(room, frames - i);
        double sum = 0.0, peak = peak_;
        const double *p = x + i * channels_;
        for (std::size_t k = 0; k < n * channels_; ++k) {
            sum += p[k] * p[k];
            double a = std::fabs(p[k]);
            if (a > peak)
                peak = a;
        }
        segment_squares_[segment] += sum;
        peak_ = peak;
        frames_ += n;
        i += n;
    }
}

std::size_t LevelMeter::blocks() const {
    if (frames_ == 0)
        return 0;
    if (frames_ <= kBlockFrames)
        return 1;
    return (frames_ - kBlockFrames + kHopFrames - 1) / kHopFrames + 1;
}

double LevelMeter::mean_block_rms() const {
    const std::size_t count = blocks();
    if (count == 0)
        return 0.0;
    double total = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t begin = k * kHopFrames;
        const std::size_t end = (count == 1) ? frames_ : std::min(begin + kBlockFrames, frames_);
        double squares = 0.0;
        for (std::size_t s = begin / kHopFrames; s * kHopFrames < end; ++s)
            squares += segment_squares_[s];
        total += std::sqrt(squares / static_cast<double>((end - begin) * channels_));
    }
    return total / static_cast<double>(count);
}

} // namespace orvo::levels
