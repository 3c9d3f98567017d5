// Level measurement over overlapping blocks of 10240 frames, 5120 apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvo::levels {

constexpr std::size_t kBlockFrames = 10240;
constexpr std::size_t kHopFrames = 5120;

// Fed with interleaved frames in any chunking: floats, or 16-bit and 32-bit
// PCM samples as libsndfile's float64 values (k / 2^15, k / 2^31). Block k holds frames
// 5120·k up to the smaller of 5120·k + 10240 and N; the last block is the
// first that ends at frame N, and a file of at most 10240 frames is one block.
class LevelMeter {
public:
    explicit LevelMeter(std::size_t channels) : channels_(channels ? channels : 1) {}

    void feed(const double *interleaved, std::size_t frames);
    void feed(const float *interleaved, std::size_t frames);
    void feed(const int16_t *interleaved, std::size_t frames);
    void feed(const int32_t *interleaved, std::size_t frames);

    // Mean of the blocks' RMS values (channels pooled); 0 for no frames.
    double mean_block_rms() const;
    // Mean of the squares of all samples (no blocks); 0 for no frames.
    double mean_square() const;
    // Largest absolute sample value; 0 for no frames.
    double peak() const { return peak_; }
    std::size_t frames() const { return frames_; }
    std::size_t blocks() const;

private:
    // 16-bit samples are summed as integers below this many channels (exactly the same sums).
    static constexpr std::size_t kExactChannels = 1024;

    template <class T> void feed_samples(const T *interleaved, std::size_t frames, double scale);
    template <class T> void add(const T *samples, std::size_t count, std::size_t segment, double scale);
    void add_exact(const int16_t *samples, std::size_t count, std::size_t segment, double scale);

    std::size_t channels_;
    std::size_t frames_ = 0;
    double peak_ = 0.0;
    std::vector<double> segment_squares_; // sum of squares per 5120-frame segment
};

} // namespace orvo::levels
