// Sample-rate conversion of a render, streaming (libsoxr): a Sink that
// converts the chain's output before the file gets it, and a Source that
// converts the input to the rate the plug-ins run at.
//
// Every conversion is aligned (its first output frame lies at the time of the
// first input frame: libsoxr removes its own filter delay with linear-phase
// filters) and exact in length: N input frames give round(N * out / in)
// output frames, the last ones cut or padded with silence. Memory stays flat:
// nothing but the chunk buffers and the filter's state is held.
#pragma once

#include "platform/export.h"
#include "file_render.h"

#include <cstdint>
#include <memory>
#include <vector>

struct soxr;

namespace orvo::render {

class ResampleSource;

// libsoxr's recipes: quick cubic, low, medium, high (20 bits), very high (28 bits).
enum class SrcQuality { Quick = 0, Low = 1, Medium = 2, High = 3, VeryHigh = 4 };

// nullptr when this build converts sample rates; else why it cannot and how
// to get it (one sentence: the build had no libsoxr).
ORVO_API const char *conversion_built_out();

// round(frames * out / in) for integer rates (half-way rounds up).
ORVO_API int64_t converted_length(int64_t frames, int64_t in_rate, int64_t out_rate);

// A streaming converter of interleaved float32 frames from `in_rate` to
// `out_rate`. Not thread-safe; one per stream.
class ORVO_API Resampler {
public:
    // Throws std::invalid_argument for rates or channels that cannot be
    // converted, std::runtime_error when libsoxr refuses.
    Resampler(int64_t in_rate, int64_t out_rate, int channels, SrcQuality quality);
    ~Resampler();
    Resampler(const Resampler &) = delete;
    Resampler &operator=(const Resampler &) = delete;

    // Takes `frames` input frames. Output is held until pull() takes it.
    void push(const float *in, std::size_t frames);
    // The input ended: what the filter still holds is produced and the
    // output is made exactly converted_length(input frames) long, or
    // `length` frames when it is given (>= 0).
    void end(int64_t length = -1);
    // Copies up to `room` frames of ready output into `out`; returns them.
    // Before end(), output stops a few frames short of what the input so
    // far allows, so that the exact length can still be met.
    std::size_t pull(float *out, std::size_t room);
    // Frames pull() would give now.
    std::size_t ready() const;

    int64_t input_frames() const { return in_total_; }
    int64_t in_rate() const { return in_rate_; }
    int64_t out_rate() const { return out_rate_; }
    int channels() const { return channels_; }

private:
    void drain_filter(const float *in, std::size_t frames);
    int64_t allowed() const;

    int64_t in_rate_, out_rate_;
    int channels_;
    soxr *soxr_ = nullptr;
    std::vector<float> held_;  // converted frames not yet pulled (interleaved)
    std::size_t held_first_ = 0;  // frames of held_ already pulled
    int64_t in_total_ = 0;     // frames pushed
    int64_t made_ = 0;         // frames the filter produced (held or pulled)
    int64_t pulled_ = 0;       // frames handed out
    int64_t length_ = -1;      // the exact output length, once ended
};

// Converts the chain's output to another rate before `next` gets it. The
// chain renders float32 into this sink's rows; `next` takes frames of
// `next_type` in its own rows, `next_capacity` frames at a time.
class ORVO_API ResampleSink : public Sink {
public:
    ResampleSink(Sink &next, Sample next_type, int64_t next_capacity, int channels, int64_t capacity,
                 int64_t in_rate, int64_t out_rate, SrcQuality quality);
    void *rows() override { return rows_.data(); }
    void write(int64_t first, int64_t end) override;
    void finish() override;
    // The output's length when the render's input was itself converted by
    // `source` (process_rate): the input's own frames convert from the
    // input's rate, so that a round trip gives back exactly the input's
    // length; only the frames after them (the tail) convert from this
    // sink's input rate.
    void length_from(const ResampleSource *source) { source_ = source; }
    int64_t written() const { return written_; }

private:
    void pass_on();

    Sink &next_;
    Sample next_type_;
    int64_t next_capacity_;
    int channels_;
    std::vector<float> rows_;
    Resampler resampler_;
    const ResampleSource *source_ = nullptr;
    int64_t written_ = 0;  // frames given to next
};

// The input converted to the rate the plug-ins run at: reads `upstream`
// (frames of `upstream_type`, up to its capacity per fill) and gives float32
// frames, `capacity` per fill.
class ORVO_API ResampleSource : public Source {
public:
    ResampleSource(Source &upstream, Sample upstream_type, int64_t upstream_capacity, int channels,
                   int64_t capacity, int64_t in_rate, int64_t out_rate, SrcQuality quality);
    int64_t fill() override;
    void *rows() override { return rows_.data(); }
    // Frames read from upstream so far (at its rate) and given (at ours).
    int64_t input_frames() const { return resampler_.input_frames(); }
    int64_t given() const { return given_; }
    int64_t in_rate() const { return resampler_.in_rate(); }

private:
    Source &upstream_;
    Sample upstream_type_;
    int64_t upstream_capacity_;
    int channels_;
    int64_t capacity_;
    std::vector<float> rows_, converted_;
    Resampler resampler_;
    bool upstream_done_ = false;
    int64_t given_ = 0;
};

// The rates of a render: the input's, the plug-ins' and the output's.
struct RenderRates {
    int64_t input = 0, process = 0, output = 0;
    SrcQuality quality = SrcQuality::VeryHigh;
};

// A render's source and sink with the conversions its rates ask for put
// around them: the input converted to the process rate (then read as
// float32), the chain's output converted to the output rate (then rendered
// as float32); where a rate does not change, the file's own source or sink
// and sample type. Both file buffers hold `capacity` frames, as the render's.
//
// FileRender sits between the two and sees only frames at the process rate:
// the latency it drops and feeds again as silence, the tail it renders and
// the quiet run that ends an "auto" tail are all counted there, in the
// units' own frames (what they report). The output conversion takes every
// frame FileRender writes, input and tail alike, and makes the input's part
// round(input frames * output / input rate) long and the tail's
// round(tail frames * output / process rate).
class ORVO_API RateStage {
public:
    // `channels`: the source's; `out_channels`: what the chain gives the sink.
    RateStage(Source &source, Sample read, Sink &sink, Sample write, int channels, int out_channels,
              int64_t capacity, const RenderRates &rates);
    Source &source() { return converted_in_ ? *converted_in_ : source_; }
    Sink &sink() { return converted_out_ ? static_cast<Sink &>(*converted_out_) : sink_; }
    Sample read() const { return converted_in_ ? Sample::Float32 : read_; }
    Sample write() const { return converted_out_ ? Sample::Float32 : write_; }

private:
    Source &source_;
    Sink &sink_;
    Sample read_, write_;
    std::unique_ptr<ResampleSource> converted_in_;
    std::unique_ptr<ResampleSink> converted_out_;
};

} // namespace orvo::render
