// The file render: a source's frames through a chain of units into a sink,
// chunk by chunk, with latency compensation and a tail after the input.
#pragma once

#include "block_hook.h"
#include "platform/export.h"
#include "render_core.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace orvo::render {

// The sample types a render reads and writes.
enum class Sample { Float64, Float32, Int32, Int16 };

// Calls f(T{}) with T the C++ type of `s` (double, float, int32_t, int16_t):
// the one place that turns a sample type into code.
template <class F> decltype(auto) with_sample(Sample s, F &&f) {
    switch (s) {
    case Sample::Int16:
        return f(int16_t{});
    case Sample::Int32:
        return f(int32_t{});
    case Sample::Float32:
        return f(float{});
    case Sample::Float64:
        break;
    }
    return f(double{});
}

inline std::size_t sample_bytes(Sample s) {
    return with_sample(s, [](auto v) { return sizeof(v); });
}

// Where a render's input frames come from: chunks of interleaved frames in
// the source's sample type, read into its own buffer of `capacity` frames.
class Source {
public:
    virtual ~Source() = default;
    // Reads the next chunk; returns its frames (fewer than the capacity: the input ended).
    virtual int64_t fill() = 0;
    // The chunk buffer; a render writes silence into it after the input.
    virtual void *rows() = 0;
};

// A source of `frames` frames of silence (a MIDI input: an instrument plays
// its events over it), in chunks of `capacity` frames of `type` samples.
class ORVO_API SilenceSource : public Source {
public:
    SilenceSource(int64_t frames, int channels, int64_t capacity, Sample type);
    int64_t fill() override;
    void *rows() override { return rows_.data(); }

private:
    int64_t left_;
    int64_t capacity_;
    std::vector<unsigned char> rows_; // zeros; the render never writes into its source
};

// Where a render's output frames go: interleaved frames (the chain's
// out_channels wide) in the sink's sample type, rendered into its buffer of
// `capacity` frames.
class Sink : public RowStore {
public:
    virtual ~Sink() = default;
    virtual void *rows() = 0;
    // A float32 sink may store the chain's blocks into its rows itself (see
    // RowStore), measuring or converting them in the same pass; by default
    // the renderer interleaves them. Stored rows may never be written
    // (latency dropped at the start, a failing render).
    bool store(const float *const *blocks, std::size_t channels, std::size_t first, std::size_t frames) override {
        (void)blocks, (void)channels, (void)first, (void)frames;
        return false;
    }
    // Told before each chunk: false when every row it stores will be written
    // and nothing reads rows() back, so that a sink converting as it stores
    // may keep no float32 rows; true (the default) otherwise.
    virtual void keep_rows(bool keep) { (void)keep; }
    // Takes rows [first, end) of the buffer. Also called while an exception
    // leaves the render, with the rows rendered before the failing block.
    virtual void write(int64_t first, int64_t end) = 0;
    // Called once after the last write of a render that ended normally.
    virtual void finish() {}
};

// What a render reports on its way; called on the render's thread.
class RenderListener {
public:
    virtual ~RenderListener() = default;
    // Unit `unit` reports a latency that cannot be right: it is not compensated.
    virtual void bad_latency(std::size_t unit, int32_t reported) { (void)unit, (void)reported; }
    // The chain's latency changed from `was` to `now` after output was written.
    virtual void latency_changed(const std::vector<int32_t> &each, int64_t was, int64_t now) {
        (void)each, (void)was, (void)now;
    }
    // Frames of the input rendered so far; `final` once at the end.
    virtual void progress(int64_t done, bool final) { (void)done, (void)final; }
};

// kQuietTail as FileRenderOptions::tail: render until the output falls quiet.
constexpr int64_t kQuietTail = -1;

struct FileRenderOptions {
    bool compensate = false;   // drop the chain's latency from the start, feed as much silence after
    int64_t tail = 0;          // frames of silence rendered after the input; kQuietTail: until quiet
    int64_t max_tail = 0;      // kQuietTail: at most this many frames
    int64_t quiet_frames = 0;  // kQuietTail: end on the frame where every channel has stayed below
                               // -96 dBFS this long (counted per frame after the input and its latency)
    int64_t max_latency = 0;   // a unit reporting more (or less than 0) is not compensated
};

struct FileRenderResult {
    int64_t written = 0;  // frames given to the sink
    int64_t latency = 0;  // frames of latency compensated
    int64_t tail = 0;     // frames rendered after the input and its latency
};

// Renders a source through a chain into a sink. The chain's block hooks run
// before each block (add them to the ChainRenderer, or here). Runs on the
// caller's thread, without the interpreter: the source, sink and listener
// take it themselves when they need it.
class ORVO_API FileRender {
public:
    FileRender(ChainRenderer &chain, Source &source, Sink &sink, Sample read, Sample write, int64_t capacity,
               FileRenderOptions options, RenderListener &listener)
        : chain_(chain), source_(source), sink_(sink), read_(read), write_(write), capacity_(capacity),
          options_(options), listener_(listener) {}

    void add_hook(BlockHook *hook) { chain_.add_hook(hook); }
    FileRenderResult run();

private:
    int64_t next_chunk();
    void render_chunk(int64_t frames);
    void check_latency(int64_t frames);
    int64_t chain_latency(const std::vector<int32_t> &each);
    int64_t quiet_tail_end(int64_t frames);

    ChainRenderer &chain_;
    Source &source_;
    Sink &sink_;
    Sample read_, write_;
    int64_t capacity_;
    FileRenderOptions options_;
    RenderListener &listener_;
    int64_t latency_ = -1; // known after the first chunk
    int64_t to_drop_ = 0;  // output frames still to drop at the start
    int64_t input_frames_ = 0, quiet_ = 0;
    int64_t unkept_ = 0; // frames of the last chunk rendered after the quiet tail's end
    bool input_done_ = false, change_warned_ = false;
    std::vector<bool> warned_;
};

} // namespace orvo::render
