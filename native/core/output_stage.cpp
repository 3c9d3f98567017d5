/*
 * Moves audio between memory and a sound file, and does the last counting and conversion of
 * samples on the way out. On the output side, store() interleaves blocks into a buffer and notes a
 * span with its peak, and write() walks those spans to count clipping, finishes the conversion and
 * hands one contiguous range to the file. Stored peaks and counts let write() skip a second scan
 * of the rows where it can. Counting comes before dither or clamping, so the totals describe the
 * incoming samples. Dither noise and frame positions both carry over from one write to the next.
 */
#include "output_stage.h"

#include "sample_io.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ORVO_OUTPUT_STAGE_SSE2 1
#endif

namespace orvo::audio {

namespace {

// Advances `x` through the reference, so repeated calls spread one seed over several different
// state words.
uint64_t splitmix(uint64_t &x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// `k` must lie in 1..63: 0 would shift by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

} // namespace

bool integer_file(int32_t format) {
    const int32_t sub = format & kSubMask;
    return sub != 0x0006 && sub != 0x0007; // FLOAT, DOUBLE
}

EncoderGuard encoder_guard(int32_t format) {
    const int32_t sub = format & kSubMask;
    // FLAC is kept out of this branch even with a PCM subtype, so it falls through to FullScale,
    // as does a subtype not listed here.
    if (sub >= 0x0001 && sub <= 0x0007 && (format & kTypeMask) != code_of(major_formats(), "FLAC"))
        return EncoderGuard::None; // PCM_S8 .. DOUBLE
    if (sub == 0x0060 || sub == 0x0064 || (sub >= 0x0080 && sub <= 0x0082))
        return EncoderGuard::Loose; // VORBIS, OPUS, MPEG_LAYER_I .. III
    return EncoderGuard::FullScale;
}

void guard_samples(EncoderGuard guard, float *samples, std::size_t n) {
    if (guard == EncoderGuard::None)
        return;
    const float top = guard == EncoderGuard::FullScale ? 1.0f : kFloatCodecLimit;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = samples[i];
        // NaN fails both comparisons below and would pass through unchanged without this test;
        // infinities need none, as the clamp catches them.
        if (x != x)
            samples[i] = 0.0f;
        else if (x > top)
            samples[i] = top;
        else if (x < -top)
            samples[i] = -top;
    }
}

int dither_bits(int32_t format) {
    switch (format & kSubMask) {
    case 0x0001: // PCM_S8
    case 0x0005: // PCM_U8
        return 8;
    case 0x0002: // PCM_16
        return 16;
    case 0x0003: // PCM_24
        return 24;
    default:
        return 0;
    }
}

Dither::Dither(int bits, uint64_t seed) : bits_(bits), scale_(std::ldexp(1.0, bits - 1)) {
    for (auto &s : s_)
        s = splitmix(seed);
}

// xoshiro256** in [0, 1), 53 bits.
double Dither::uniform() {
    // The result comes from the state before it is stepped. Its top 53 bits fill a double exactly,
    // so the largest value is 1 - 2^-53 and 1.0 is never reached.
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return static_cast<double>(result >> 11) * 0x1.0p-53;
}

void Dither::apply(const float *in, int32_t *out, std::size_t n) {
    const double top = scale_ - 1.0, bottom = -scale_;
    const int shift = 32 - bits_;
    for (std::size_t i = 0; i < n; ++i) {
        // The difference lies in (-1, 1), with values near 0 the likeliest. At 16 bits a sample of
        // 0.5 scales to 16384; noise of 0.6 makes it 16385, noise of -0.6 makes it 16383. Every
        // sample uses two draws, so how the frames are split over calls does not change the noise.
        const double noise = uniform() - uniform();
        double q = std::floor(static_cast<double>(in[i]) * scale_ + noise + 0.5);
        if (!(q >= bottom)) // NaN too
            q = bottom;
        else if (q > top)
            q = top;
        // The shift is done unsigned because the value may be negative: at 16 bits, -1 becomes
        // 0xFFFF0000.
        out[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(q)) << shift);
    }
}

namespace {

// Adds sample `x` at (frame, channel) to `c` (see ClipCount).
inline void tally(ClipCount &c, const ClipCounter &counter, float x, int64_t frame, int32_t channel) {
    const float a = std::fabs(x);
    // Written as a negated comparison so that NaN, for which it is false, lands here too. Such
    // samples return early and touch neither the peak nor the clip count.
    if (!(a <= std::numeric_limits<float>::max())) { // NaN or infinite
        if (c.non_finite++ == 0) {
            c.first_non_finite_frame = frame;
            c.first_non_finite_channel = channel;
        }
        return;
    }
    if (a > c.peak)
        c.peak = a;
    // The increment runs only if the sample clips, and its old value of 0 marks the first one.
    if (counter.clips_at(a) && c.count++ == 0) {
        c.first_frame = frame;
        c.first_channel = channel;
    }
}

} // namespace

void ClipCounter::count(const float *rows, std::size_t frames, int64_t before) {
    count(rows, frames, before, sample_io::peak(rows, frames * static_cast<std::size_t>(channels_)));
}

void ClipCounter::count(const float *rows, std::size_t frames, int64_t before, float peak) {
    if (!clips_at(peak)) { // every sample finite and below full scale
        if (peak > result_.peak)
            result_.peak = peak;
        return;
    }
    // Counted from frame 0 into a separate part; add() then shifts the positions by `before`.
    ClipCount part;
    const float *row = rows;
    // Frames outside, channels inside: the first clip recorded is the earliest in time, and the
    // lowest channel within that frame.
    for (std::size_t f = 0; f < frames; ++f, row += channels_)
        for (int c = 0; c < channels_; ++c)
            tally(part, *this, row[c], static_cast<int64_t>(f), c);
    add(part, before);
}

ClipCount ClipCounter::of(const float *const *blocks, std::size_t frames, float peak) const {
    ClipCount found;
    if (!clips_at(peak)) {
        found.peak = peak;
        return found;
    }
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels_; ++c)
            tally(found, *this, blocks[c][f], static_cast<int64_t>(f), c);
    return found;
}

// Parts must be added in time order, since the first one with a hit fixes the first position. The
// total is tested for 0 before it grows. A clip at frame 5 of a part with 1000 frames before it is
// recorded as 1005.
void ClipCounter::add(const ClipCount &part, int64_t before) {
    if (part.peak > result_.peak)
        result_.peak = part.peak;
    if (part.count > 0 && result_.count == 0) {
        result_.first_frame = before + part.first_frame;
        result_.first_channel = part.first_channel;
    }
    result_.count += part.count;
    if (part.non_finite > 0 && result_.non_finite == 0) {
        result_.first_non_finite_frame = before + part.first_non_finite_frame;
        result_.first_non_finite_channel = part.first_non_finite_channel;
    }
    result_.non_finite += part.non_finite;
}

AudioFileSink::AudioFileSink(SoundFile &file, int64_t capacity, int dither_bits, uint64_t seed, Measured measured,
                             bool native)
    : file_(file), channels_(file.info().channels),
      rows_(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(file.info().channels)),
      type_(file_type_for(file.info().format, dither_bits, native)), guard_(encoder_guard(file.info().format)),
      counter_(file.info().channels, integer_file(file.info().format)), measured_(std::move(measured)) {
    // With dither, converts_stored_ stays false: store() keeps float rows and write() draws the
    // noise in the order frames are written.
    if (dither_bits > 0) {
        dither_ = std::make_unique<Dither>(dither_bits, seed);
        wide_.resize(rows_.size());
    } else if (type_ != render::Sample::Float32) {
        converts_stored_ = true;
        if (type_ == render::Sample::Int16)
            narrow_.resize(rows_.size());
        else
            wide_.resize(rows_.size());
    }
}

render::Sample AudioFileSink::file_type_for(int32_t format, int dither_bits, bool native) {
    if (dither_bits > 0)
        return render::Sample::Int32;
    return native && native_write_exact(format) ? native_write_type(format) : render::Sample::Float32;
}

bool AudioFileSink::store(const float *const *blocks, std::size_t channels, std::size_t first, std::size_t frames) {
    if (channels != static_cast<std::size_t>(channels_))
        return false;
    // Blocks of a chunk must therefore arrive with the one at frame 0 first.
    if (first == 0)
        spans_.clear(); // a new chunk: what the last one stored and never wrote is gone
    const std::size_t at = first * channels;
    // Converted integers need no float rows unless a write may cut the block.
    const bool keep = keep_rows_ || !converts_stored_;
    float *rows = keep ? rows_.data() + at : nullptr;
    float peak;
    if (converts_stored_ && type_ == render::Sample::Int16)
        peak = sample_io::interleave_peak(blocks, channels, rows, narrow_.data() + at, frames);
    else if (converts_stored_)
        peak = sample_io::interleave_peak(blocks, channels, rows, wide_.data() + at, frames);
    else
        peak = sample_io::interleave_peak(blocks, channels, rows, static_cast<int32_t *>(nullptr), frames);
    Span span{first, first + frames, peak, false, ClipCount{}};
    // Without float rows write() could not scan for clips later, so they are counted now, with
    // positions relative to the block.
    if (!keep) {
        span.counted = true;
        span.clips = counter_.of(blocks, frames, peak);
    }
    spans_.push_back(span);
    return true;
}

// Calls f(a, b, span, whole) for consecutive pieces of rows [first, end):
// `span` the stored span holding the piece (nullptr: never stored), `whole`
// whether the piece is all of it.
template <class F> void AudioFileSink::pieces(std::size_t first, std::size_t end, F &&f) const {
    // Relies on spans lying in ascending order. With spans [0, 64) and [64, 128), a request for
    // [32, 128) gives [32, 64) as a part and [64, 128) as a whole; gaps are passed on without a
    // span.
    std::size_t at = first;
    for (const Span &s : spans_) {
        if (s.end <= at || s.first >= end)
            continue;
        if (s.first > at)
            f(at, s.first, static_cast<const Span *>(nullptr), false);
        const std::size_t a = std::max(at, s.first), b = std::min(end, s.end);
        f(a, b, &s, a == s.first && b == s.end);
        at = b;
    }
    if (at < end)
        f(at, end, static_cast<const Span *>(nullptr), false);
}

void AudioFileSink::write(int64_t first, int64_t end) {
    if (end <= first)
        return;
    const std::size_t ch = static_cast<std::size_t>(channels_);
    const std::size_t from = static_cast<std::size_t>(first), to = static_cast<std::size_t>(end);
    pieces(from, to, [&](std::size_t a, std::size_t b, const Span *span, bool whole) {
        const float *rows = rows_.data() + a * ch;
        // Frames in the file ahead of this piece: with 1000 written and from = 32, a piece at 64
        // has 1032 before it.
        const int64_t before = written_ + static_cast<int64_t>(a - from);
        if (span && span->counted) {
            if (!whole) // its rows were not kept: only whole blocks are written (see keep_rows)
                throw std::logic_error("the output's rows of a block were not kept, but only part of it is written");
            counter_.add(span->clips, before);
        } else if (whole) {
            counter_.count(rows, b - a, before, span->peak);
        } else {
            // A span's peak may belong to a sample outside this piece, so a partial or never
            // stored piece is scanned afresh.
            counter_.count(rows, b - a, before);
        }
        const std::size_t at = a * ch, n = (b - a) * ch;
        // Dither converts the whole range in one go below, and stored pieces may hold their
        // integers already; what remains is converted here from the float rows.
        if (dither_ || (converts_stored_ && span))
            return;
        if (type_ == render::Sample::Int16)
            sample_io::to_int16(rows, narrow_.data() + at, n);
        else if (type_ == render::Sample::Int32)
            sample_io::to_int32(rows, wide_.data() + at, n);
    });
    spans_.clear();
    const std::size_t at = from * ch;
    const void *out = rows_.data() + at;
    if (dither_) {
        dither_->apply(rows_.data() + at, wide_.data() + at, (to - from) * ch);
        out = wide_.data() + at;
    } else if (type_ == render::Sample::Int16) {
        out = narrow_.data() + at;
    } else if (type_ == render::Sample::Int32) {
        out = wide_.data() + at;
    } else {
        guard_samples(guard_, rows_.data() + at, (to - from) * ch); // counted as they came, written as they may be
    }
    const std::size_t frames = to - from;
    file_.write(type_, out, static_cast<int64_t>(frames));
    // Advanced after the pieces are counted, because their positions are based on the old value.
    written_ += static_cast<int64_t>(frames);
    // `out` points into this sink's own buffers, which later blocks overwrite.
    if (measured_)
        measured_(type_, out, frames);
}

render::Sample AudioFileSource::type_for(const SoundFile &file, bool native) {
    return native && native_read_exact(file.info().format) ? native_read_type(file.info().format)
                                                            : render::Sample::Float64;
}

AudioFileSource::AudioFileSource(SoundFile &file, int64_t capacity, bool native)
    : AudioFileSource(file, capacity, type_for(file, native)) {}

// The buffer is sized in bytes from type_, which must stay declared before rows_ in the class so
// that it is initialised first.
AudioFileSource::AudioFileSource(SoundFile &file, int64_t capacity, render::Sample type)
    : file_(file), capacity_(capacity), type_(type),
      rows_(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(file.info().channels) *
            render::sample_bytes(type_)) {}

} // namespace orvo::audio
