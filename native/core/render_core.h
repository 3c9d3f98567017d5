// The chain render loop: blocks of audio through a list of units, natively.
#pragma once

#include "block_hook.h"
#include "transport.h"
#include "unit_core.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvo::render {

// Renders interleaved audio through a chain of units that own their output
// blocks. Each unit sees blocks of at most `block_size` frames, in order:
// the first unit gets one staging block per channel, every later unit gets
// all output blocks of the unit before it. When a unit has more inputs than
// it is given, the given blocks are repeated cyclically from the first.
class ORVO_API ChainRenderer {
public:
    ChainRenderer(std::vector<unit::UnitCore *> units, int channels, int32_t block_size);
    ~ChainRenderer();
    ChainRenderer(const ChainRenderer &) = delete;
    ChainRenderer &operator=(const ChainRenderer &) = delete;

    // False when the staging blocks could not be allocated.
    bool ok() const { return ok_; }

    // Processes one block of `frames` (1..block_size) frames held in the
    // staging blocks; returns the channel blocks holding the result (the
    // staging blocks themselves for an empty chain).
    // Throws std::invalid_argument when a unit's channel counts exceed its
    // pointer arrays, std::out_of_range when it has more outputs than own
    // output blocks or fewer than the audio has channels.
    const std::vector<void *> &process_block(int32_t frames);

    // Renders `frames` frames of interleaved input into interleaved output,
    // both `channels` wide, block by block. `done` counts the frames whose
    // output is complete, also when a block throws.
    // Input samples reach the units as float32: float64 (`In` double) is
    // narrowed with static_cast, as numpy's astype does it; 16-bit and 32-bit
    // PCM samples (int16_t, int32_t) and float file samples (float) are
    // converted by sample_io::deinterleave. Output samples (`Out` float) are
    // the last unit's float32 samples, or their PCM samples by
    // sample_io::interleave (`Out` int16_t: 16-bit; int32_t: 24- or 32-bit).
    // Each block is converted right before and right after it is processed,
    // as a block by block render converts it.
    // Defined for In in {double, float, int32_t, int16_t} and Out in {float, int16_t, int32_t}.
    template <class In, class Out>
    void render(const In *in, Out *out, std::size_t frames, std::size_t &done);

    // Adds a hook (not owned; it outlives the render) run before every block
    // of render(): the block's length is the least of the hooks' limits.
    void add_hook(BlockHook *hook);
    // Writes the transport (position, tempo, 4/4, playing) into each record
    // before every block, the position counting the frames rendered so far:
    // a TransportHook owned by the renderer, run before every other hook.
    void drive_transport(std::vector<vst2::VstTimeInfo *> records, double sample_rate, double bpm);
    // The same transport following a tempo map (sorted, its first point at 0).
    void drive_transport(std::vector<vst2::VstTimeInfo *> records, double sample_rate,
                         std::vector<TempoPoint> map);
    // Frames rendered through the chain so far.
    int64_t position() const { return position_; }

    // Each unit's reported latency (initialDelay), read under its lock.
    std::vector<int32_t> latencies() const;

    float *staging(int channel) const { return staging_[static_cast<std::size_t>(channel)]; }
    int channels() const { return channels_; }
    int32_t block_size() const { return block_size_; }

private:
    // One block through one unit, inside its door.
    void process_unit(unit::UnitCore &u, int32_t frames);
    template <class In> void load(const In *src, std::size_t frames);
    template <class Out> void store(const std::vector<void *> &result, Out *dst, std::size_t frames);

    std::vector<unit::UnitCore *> units_;
    int channels_;
    int32_t block_size_;
    std::vector<float *> staging_;
    std::vector<void *> current_;
    std::vector<void *> next_;
    std::vector<const float *> results_; // the output blocks of a block, for the PCM conversions
    bool ok_ = true;
    std::vector<BlockHook *> hooks_;
    std::unique_ptr<TransportHook> transport_;
    int64_t position_ = 0;
};

} // namespace orvo::render
