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

// Route::inputs entries that are not signal channels.
constexpr int32_t kSilentInput = -1; // a block of silence
constexpr int32_t kKeyInput = -2;    // kKeyInput - k: channel k of the position's key blocks

// What fills a position's key blocks: called on the render's thread right
// before the position processes a block, once the positions before it have
// processed that block (so the latency they report covers it).
class KeyFill {
public:
    virtual ~KeyFill() = default;
    // Fills the key blocks for the block [start, start + frames).
    virtual void fill(int64_t start, int32_t frames) = 0;
};

// How one chain position takes the signal and what it passes on; set by the
// job (channel maps, sidechain, dual mono), read by the render's thread.
struct Route {
    // One entry per plug-in input fed: a signal channel (>= 0), kSilentInput,
    // or kKeyInput - k. Inputs past its end get silence. Empty (and no key):
    // the signal's channels, repeated cyclically from the first.
    std::vector<int32_t> inputs;
    // The plug-in outputs that become the signal after it, in order; empty: all of them.
    std::vector<int32_t> outputs;
    // Sidechain blocks of block_size frames (not owned), filled by `key_fill` before each block.
    std::vector<float *> key;
    KeyFill *key_fill = nullptr; // not owned
};

// One chain position: a unit with its route, or (dual mono) one unit per
// signal channel, unit i taking channel i on every input and giving its
// first output as channel i.
struct Stage {
    std::vector<unit::UnitCore *> units;
    Route route;
    bool per_channel = false;
};

// Stores render()'s output blocks in place of the renderer's own interleave,
// so that whoever takes the rows can measure or convert them in the same
// pass: rows [first, first + frames) of the `out` buffer given to render(),
// from one float32 block per channel. Called on the render's thread; not
// owned by the renderer.
class RowStore {
public:
    virtual ~RowStore() = default;
    // False: not stored, the renderer interleaves the block itself.
    virtual bool store(const float *const *blocks, std::size_t channels, std::size_t first, std::size_t frames) = 0;
};

// Renders interleaved audio through a chain of units that own their output
// blocks. Each unit sees blocks of at most `block_size` frames, in order:
// the first unit gets one staging block per channel, every later unit gets
// all output blocks of the unit before it. When a unit has more inputs than
// it is given, the given blocks are repeated cyclically from the first.
// Stages with routes change what each position takes and passes on; the
// output holds the first `out_channels` channels of the last signal. A unit
// may have more channels than its max_channels: the renderer hands it pointer
// arrays of its own.
class ORVO_API ChainRenderer {
public:
    ChainRenderer(std::vector<unit::UnitCore *> units, int channels, int32_t block_size);
    ChainRenderer(std::vector<Stage> stages, int channels, int out_channels, int32_t block_size);
    ~ChainRenderer();
    ChainRenderer(const ChainRenderer &) = delete;
    ChainRenderer &operator=(const ChainRenderer &) = delete;

    // False when the staging blocks could not be allocated.
    bool ok() const { return ok_; }

    // Processes one block of `frames` (1..block_size) frames held in the
    // staging blocks; returns the channel blocks holding the result (the
    // staging blocks themselves for an empty chain).
    // Throws std::out_of_range when a unit has more outputs than own output
    // blocks, a route names a channel the signal or the plug-in lacks, or
    // the last signal is narrower than the output.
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
    // Stores each block's float32 output rows (nullptr: the renderer does).
    void set_row_store(RowStore *store) { row_store_ = store; }
    // Writes the transport (position, tempo, 4/4, playing) into each record
    // before every block, the position counting the frames rendered so far:
    // a TransportHook owned by the renderer, run before every other hook.
    void drive_transport(std::vector<vst2::VstTimeInfo *> records, double sample_rate, double bpm);
    // The same transport following a tempo map (sorted, its first point at 0).
    void drive_transport(std::vector<vst2::VstTimeInfo *> records, double sample_rate,
                         std::vector<TempoPoint> map);
    // The key (sidechain) blocks of position `stage` (see Route::key) and
    // what fills them (not owned; it outlives the render); set before the render.
    void set_key(std::size_t stage, std::vector<float *> blocks, KeyFill *fill) {
        if (stage < stages_.size()) {
            stages_[stage].route.key = std::move(blocks);
            stages_[stage].route.key_fill = fill;
        }
    }
    // Frames rendered through the chain so far.
    int64_t position() const { return position_; }

    // Each position's reported latency (initialDelay of its first unit), read under its lock.
    std::vector<int32_t> latencies() const;
    // The latency of the positions before `stage`, leaving out reports
    // outside 0..max_latency (what a file render compensates of them).
    int64_t latency_before(std::size_t stage, int64_t max_latency) const;

    float *staging(int channel) const { return staging_[static_cast<std::size_t>(channel)]; }
    int channels() const { return channels_; }
    int out_channels() const { return out_channels_; }
    int32_t block_size() const { return block_size_; }

private:
    // One block through one unit, inside its door.
    void process_unit(unit::UnitCore &u, int32_t frames);
    // One block through a routed position's unit (or dual-mono unit `lane`), inside its door.
    void process_routed(const Stage &stage, std::size_t lane, int32_t frames);
    void run_unit(unit::UnitCore &u, const std::vector<void *> &feed, std::size_t ins, int32_t frames);
    template <class In> void load(const In *src, std::size_t frames);
    // The block's output as rows `row`.. of `dst` (through the row store, if any).
    template <class Out> void store(const std::vector<void *> &result, Out *dst, std::size_t frames, std::size_t row);

    std::vector<unit::UnitCore *> units_;
    std::vector<Stage> stages_;
    int channels_;
    int out_channels_;
    int32_t block_size_;
    std::vector<float *> staging_;
    std::vector<void *> current_;
    std::vector<void *> next_;
    std::vector<void *> feed_;                 // a routed unit's input blocks
    std::vector<void *> in_array_, out_array_; // pointer arrays handed to the plug-in
    float *silence_ = nullptr;                 // zeros for inputs fed nothing
    std::vector<const float *> results_; // the output blocks of a block, for the PCM conversions
    bool ok_ = true;
    std::vector<BlockHook *> hooks_;
    RowStore *row_store_ = nullptr;
    std::unique_ptr<TransportHook> transport_;
    int64_t position_ = 0;
};

} // namespace orvo::render
