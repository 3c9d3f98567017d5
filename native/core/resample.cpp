/*
 * Changes the sample rate of interleaved float32 audio through libsoxr and fits that conversion in
 * front of or behind a render. Input is pushed into a filter whose output waits in a buffer until
 * it is pulled; ending the input fixes the exact output length. One wrapper pulls from an upstream
 * source on demand, the other pushes rendered rows on to the next sink. The last type adds a
 * wrapper only where two rates differ, and links the two when both exist so that rounding twice
 * does not alter the final length.
 */
#include "resample.h"

#include "sample_io.h"

#if ORVO_WITH_SOXR
#include <soxr.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvo::render {

namespace {

#if !ORVO_WITH_SOXR
// This build has no libsoxr (its headers were missing): every conversion is
// refused with this, which the Python side also gives before a render starts.
constexpr const char *kBuiltOut = "sample-rate conversion needs libsoxr: apt-get install libsoxr-dev, then reinstall";
#endif

// Channels a converter takes at most (what a job's plug-ins may carry, and more).
constexpr int kMaxChannels = 1024;

// Frames held back before the end, so that an output made exact at the end
// never has to take back frames already handed out.
constexpr int64_t kHeldBack = 2;

#if ORVO_WITH_SOXR
unsigned long recipe_of(SrcQuality q) {
    switch (q) {
    case SrcQuality::Quick:
        return SOXR_QQ;
    case SrcQuality::Low:
        return SOXR_LQ;
    case SrcQuality::Medium:
        return SOXR_MQ;
    case SrcQuality::High:
        return SOXR_HQ;
    case SrcQuality::VeryHigh:
        break;
    }
    return SOXR_VHQ;
}
#endif

// Interleaved samples of `type` into float32, as the renderer reads them.
void to_float(Sample type, const void *in, float *out, std::size_t samples) {
    // The samples are passed as a single channel, so the deinterleave changes only their type and
    // keeps the interleaved order; samples counts values over all channels, not frames.
    float *one[] = {out};
    switch (type) {
    case Sample::Int16:
        sample_io::deinterleave(static_cast<const int16_t *>(in), 1, one, samples);
        return;
    case Sample::Int32:
        sample_io::deinterleave(static_cast<const int32_t *>(in), 1, one, samples);
        return;
    case Sample::Float32:
        sample_io::deinterleave(static_cast<const float *>(in), 1, one, samples);
        return;
    case Sample::Float64:
        break;
    }
    const double *p = static_cast<const double *>(in);
    for (std::size_t i = 0; i < samples; ++i)
        out[i] = static_cast<float>(p[i]);
}

// float32 samples into `type`, as the renderer writes them (float64: never
// an output type; float32 frames are written for it, as FileRender does).
void from_float(Sample type, const float *in, void *out, std::size_t samples) {
    switch (type) {
    case Sample::Int16:
        sample_io::to_int16(in, static_cast<int16_t *>(out), samples);
        return;
    case Sample::Int32:
        sample_io::to_int32(in, static_cast<int32_t *>(out), samples);
        return;
    case Sample::Float32:
    case Sample::Float64:
        break;
    }
    std::memcpy(out, in, samples * sizeof(float));
}

} // namespace

const char *conversion_built_out() {
#if ORVO_WITH_SOXR
    return nullptr;
#else
    return kBuiltOut;
#endif
}

int64_t converted_length(int64_t frames, int64_t in_rate, int64_t out_rate) {
    if (frames <= 0 || in_rate <= 0 || out_rate <= 0)
        return 0;
    // (frames * out + in / 2) / in without overflow for any length a file may have.
    const __int128 n = static_cast<__int128>(frames) * out_rate * 2 + in_rate;
    // Rounds to the nearest frame, halves upward, by doubling both sides: 1000 frames from 44100
    // to 48000 Hz give 96044100 / 88200, which is 1088, and 1 frame from 2 to 1 Hz gives 4 / 4,
    // which is 1.
    return static_cast<int64_t>(n / (static_cast<__int128>(in_rate) * 2));
}

Resampler::Resampler(int64_t in_rate, int64_t out_rate, int channels, SrcQuality quality)
    : in_rate_(in_rate), out_rate_(out_rate), channels_(channels) {
    if (in_rate <= 0 || out_rate <= 0)
        throw std::invalid_argument("a sample-rate conversion needs rates above 0 Hz, not " +
                                    std::to_string(in_rate) + " -> " + std::to_string(out_rate));
    if (channels < 1 || channels > kMaxChannels)
        throw std::invalid_argument("a sample-rate conversion takes 1.." + std::to_string(kMaxChannels) +
                                    " channels, not " + std::to_string(channels));
#if !ORVO_WITH_SOXR
    (void)quality;
    throw std::runtime_error(kBuiltOut);
#else
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(recipe_of(quality), 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_ = soxr_create(static_cast<double>(in_rate), static_cast<double>(out_rate),
                        static_cast<unsigned>(channels), &error, &io, &q, &runtime);
    if (!soxr_ || error) {
        // The destructor does not run when a constructor throws, so a converter that came with an
        // error is released here.
        if (soxr_)
            soxr_delete(soxr_);
        throw std::runtime_error(std::string("libsoxr cannot convert ") + std::to_string(in_rate) + " Hz to " +
                                 std::to_string(out_rate) + " Hz: " + (error ? error : "no converter"));
    }
#endif
}

Resampler::~Resampler() {
#if ORVO_WITH_SOXR
    if (soxr_)
        soxr_delete(soxr_);
#endif
}

// Runs `frames` input frames (nullptr: the end of the input) through the
// filter, appending what it makes to held_.
void Resampler::drain_filter(const float *in, std::size_t frames) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    // Drop what was pulled before growing: held_ stays about one chunk long.
    if (held_first_ > 0) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_first_ * ch));
        held_first_ = 0;
    }
    // An estimate of what this input makes, with 256 spare frames for output the filter still
    // held: 4410 frames from 44100 to 48000 Hz ask for 5056. The end of the input passes 0 frames
    // and gets 256 a round. Too small a guess costs only another round of the loop.
    const std::size_t room = static_cast<std::size_t>(converted_length(static_cast<int64_t>(frames), in_rate_,
                                                                       out_rate_)) + 256;
    for (;;) {
        const std::size_t old = held_.size();
        held_.resize(old + room * ch);
        std::size_t used = 0, made = 0;
#if ORVO_WITH_SOXR
        const soxr_error_t error =
            soxr_process(soxr_, in, in ? frames : 0, in ? &used : nullptr, held_.data() + old, room, &made);
#else
        const char *error = kBuiltOut; // never reached: no Resampler is made without libsoxr
#endif
        held_.resize(old + made * ch);
        made_ += static_cast<int64_t>(made);
        if (error)
            throw std::runtime_error(std::string("libsoxr failed while converting: ") + error);
        if (in) {
            in += used * ch;
            frames -= used;
            // Using up the input is not enough: a completely filled room may mean that more output
            // is waiting, so the loop goes round again until a call leaves some room unused.
            if (frames == 0 && made < room)
                return;
        } else if (made == 0) {
            // At the end of the input libsoxr is called until it makes nothing, which empties the
            // filter's tail.
            return;
        }
    }
}

void Resampler::push(const float *in, std::size_t frames) {
    if (length_ >= 0)
        throw std::logic_error("Resampler::push after end");
    if (frames == 0)
        return;
    in_total_ += static_cast<int64_t>(frames);
    drain_filter(in, frames);
}

void Resampler::end(int64_t length) {
    if (length_ >= 0)
        return;
    drain_filter(nullptr, 0);
    // Zero is a valid length here, and only a negative one means that the length follows from the
    // frames pushed. From now on a non-negative length_ also marks the input as ended.
    length_ = length >= 0 ? length : converted_length(in_total_, in_rate_, out_rate_);
}

int64_t Resampler::allowed() const {
    if (length_ >= 0)
        return length_;
    // While input may still come, the limit stays just below the rounded length of what has been
    // pushed: 4410 frames from 44100 to 48000 Hz allow 4798 of 4800.
    return std::max<int64_t>(0, converted_length(in_total_, in_rate_, out_rate_) - kHeldBack);
}

std::size_t Resampler::ready() const {
    const int64_t held = static_cast<int64_t>(held_.size() / static_cast<std::size_t>(channels_) - held_first_);
    const int64_t left = std::max<int64_t>(0, allowed() - pulled_);
    // Once ended, what the filter did not make is silence.
    return static_cast<std::size_t>(length_ >= 0 ? left : std::min(held, left));
}

std::size_t Resampler::pull(float *out, std::size_t room) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    const std::size_t n = std::min(room, ready());
    const std::size_t held = held_.size() / ch - held_first_;
    const std::size_t copied = std::min(n, held);
    if (copied > 0) // held_ may be empty, its data() null
        std::memcpy(out, held_.data() + held_first_ * ch, copied * ch * sizeof(float));
    // After the end the filter may hold less than the length calls for: with 100 frames left and
    // 60 held, the last 40 are written as zeros.
    if (n > copied)
        std::memset(out + copied * ch, 0, (n - copied) * ch * sizeof(float));
    // Pulled frames are only skipped over; drain_filter erases them when it next runs.
    held_first_ += copied;
    pulled_ += static_cast<int64_t>(n);
    return n;
}

ResampleSink::ResampleSink(Sink &next, Sample next_type, int64_t next_capacity, int channels, int64_t capacity,
                           int64_t in_rate, int64_t out_rate, SrcQuality quality)
    : next_(next), next_type_(next_type), next_capacity_(std::max<int64_t>(next_capacity, 1)),
      channels_(channels),
      rows_(static_cast<std::size_t>(std::max<int64_t>(capacity, 1)) * static_cast<std::size_t>(channels)),
      resampler_(in_rate, out_rate, channels, quality) {}

void ResampleSink::write(int64_t first, int64_t end) {
    if (end <= first)
        return;
    resampler_.push(rows_.data() + static_cast<std::size_t>(first) * static_cast<std::size_t>(channels_),
                    static_cast<std::size_t>(end - first));
    pass_on();
}

// Hands the converted frames to the next sink, a buffer of it at a time.
void ResampleSink::pass_on() {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    std::vector<float> scratch;
    // Integer output needs a float buffer to pull into before it is converted, while floats go
    // straight into the next sink's rows. Nothing is pushed during the loop, so ready() only
    // falls, and an empty scratch inside the loop means float output.
    if (next_type_ == Sample::Int16 || next_type_ == Sample::Int32)
        scratch.resize(std::min<std::size_t>(resampler_.ready(), static_cast<std::size_t>(next_capacity_)) * ch);
    while (resampler_.ready() > 0) {
        const std::size_t room = static_cast<std::size_t>(next_capacity_);
        std::size_t n;
        if (scratch.empty()) {
            n = resampler_.pull(static_cast<float *>(next_.rows()), room);
        } else {
            n = resampler_.pull(scratch.data(), std::min(room, scratch.size() / ch));
            from_float(next_type_, scratch.data(), next_.rows(), n * ch);
        }
        // The next sink's buffer is filled from its start each time, so it must have taken the
        // rows by the time write returns.
        next_.write(0, static_cast<int64_t>(n));
        written_ += static_cast<int64_t>(n);
    }
}

void ResampleSink::finish() {
    int64_t length = -1;
    if (source_) {
        // When the audio was converted on the way in, the length comes straight from the source's
        // own frames, since rounding twice can drift: 1001 frames from 96000 to 48000 Hz make 501,
        // and back they would make 1002 instead of 1001. Frames rendered past what the source gave
        // are converted separately and added. A render that stopped short of them keeps -1 and so
        // gets the length of what it pushed.
        const int64_t own = source_->given(), rendered = resampler_.input_frames();
        if (rendered >= own)
            length = converted_length(source_->input_frames(), source_->in_rate(), resampler_.out_rate()) +
                     converted_length(rendered - own, resampler_.in_rate(), resampler_.out_rate());
    }
    // Ending comes first because it releases the held-back frames; these must reach the next sink
    // before it is finished.
    resampler_.end(length);
    pass_on();
    next_.finish();
}

ResampleSource::ResampleSource(Source &upstream, Sample upstream_type, int64_t upstream_capacity, int channels,
                               int64_t capacity, int64_t in_rate, int64_t out_rate, SrcQuality quality)
    : upstream_(upstream), upstream_type_(upstream_type), upstream_capacity_(upstream_capacity),
      channels_(channels), capacity_(capacity),
      rows_(static_cast<std::size_t>(std::max<int64_t>(capacity, 1)) * static_cast<std::size_t>(channels)),
      converted_(static_cast<std::size_t>(std::max<int64_t>(upstream_capacity, 1)) *
                 static_cast<std::size_t>(channels)),
      resampler_(in_rate, out_rate, channels, quality) {}

int64_t ResampleSource::fill() {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    int64_t made = 0;
    for (;;) {
        // Frames left over from the last upstream buffer go out first, and upstream is asked only
        // when they do not fill this one.
        made += static_cast<int64_t>(
            resampler_.pull(rows_.data() + static_cast<std::size_t>(made) * ch,
                            static_cast<std::size_t>(capacity_ - made)));
        if (made == capacity_ || upstream_done_)
            break;
        const int64_t n = upstream_.fill();
        if (n > 0) {
            to_float(upstream_type_, upstream_.rows(), converted_.data(), static_cast<std::size_t>(n) * ch);
            resampler_.push(converted_.data(), static_cast<std::size_t>(n));
        }
        // A short fill, zero included, marks the end of the upstream, which is not asked again.
        // The loop then goes round once more to pull the frames that end() released.
        if (n < upstream_capacity_) {
            upstream_done_ = true;
            resampler_.end();
        }
    }
    given_ += made;
    return made;
}

RateStage::RateStage(Source &source, Sample read, Sink &sink, Sample write, int channels, int out_channels,
                     int64_t capacity, const RenderRates &rates)
    : source_(source), sink_(sink), read_(read), write_(write) {
    // With equal rates on one side no converter is made there and its pointer stays null.
    if (rates.process != rates.input)
        converted_in_ = std::make_unique<ResampleSource>(source, read, capacity, channels, capacity, rates.input,
                                                         rates.process, rates.quality);
    // The output goes back to the input's rate unless another is asked for.
    if (rates.output != rates.process) {
        converted_out_ = std::make_unique<ResampleSink>(sink, write, capacity, out_channels, capacity, rates.process,
                                                        rates.output, rates.quality);
        if (converted_in_)
            converted_out_->length_from(converted_in_.get());
    }
}

} // namespace orvo::render
