#include "output_stage.h"

#include "sample_io.h"

#include <cmath>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ORVO_OUTPUT_STAGE_SSE2 1
#endif

namespace orvo::audio {

namespace {

uint64_t splitmix(uint64_t &x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// The largest |x| of `n` samples; NaNs are passed over (as `a > m ? a : m` does).
float max_abs(const float *p, std::size_t n) {
    float m = 0.0f;
    std::size_t i = 0;
#ifdef ORVO_OUTPUT_STAGE_SSE2
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps();
    for (; i + 8 <= n; i += 8) {
        // maxps gives its second operand when either is NaN: the running maximum stays.
        m0 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + i), magnitude), m0);
        m1 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(p + i + 4), magnitude), m1);
    }
    float lanes[4];
    _mm_storeu_ps(lanes, _mm_max_ps(m0, m1));
    for (float v : lanes)
        m = v > m ? v : m;
#endif
    for (; i < n; ++i) {
        const float a = std::fabs(p[i]);
        m = a > m ? a : m;
    }
    return m;
}

} // namespace

bool integer_file(int32_t format) {
    const int32_t sub = format & kSubMask;
    return sub != 0x0006 && sub != 0x0007; // FLOAT, DOUBLE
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
        const double noise = uniform() - uniform();
        double q = std::floor(static_cast<double>(in[i]) * scale_ + noise + 0.5);
        if (!(q >= bottom)) // NaN too
            q = bottom;
        else if (q > top)
            q = top;
        out[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(q)) << shift);
    }
}

void ClipCounter::count(const float *rows, std::size_t frames, int64_t before) {
    const std::size_t n = frames * static_cast<std::size_t>(channels_);
    const float peak = max_abs(rows, n);
    if (peak > result_.peak)
        result_.peak = peak;
    const bool any = integer_ ? peak >= 1.0f : peak > 1.0f;
    if (!any)
        return;
    for (std::size_t i = 0; i < n; ++i) {
        const float a = std::fabs(rows[i]);
        if (integer_ ? a >= 1.0f : a > 1.0f) {
            if (result_.count == 0) {
                result_.first_frame = before + static_cast<int64_t>(i / static_cast<std::size_t>(channels_));
                result_.first_channel = static_cast<int32_t>(i % static_cast<std::size_t>(channels_));
            }
            ++result_.count;
        }
    }
}

AudioFileSink::AudioFileSink(SoundFile &file, int64_t capacity, int dither_bits, uint64_t seed, Measured measured,
                             bool native)
    : file_(file), channels_(file.info().channels),
      rows_(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(file.info().channels)),
      type_(render::Sample::Float32), counter_(file.info().channels, integer_file(file.info().format)),
      measured_(std::move(measured)) {
    const int32_t format = file.info().format;
    if (dither_bits > 0) {
        dither_ = std::make_unique<Dither>(dither_bits, seed);
        type_ = render::Sample::Int32;
        wide_.resize(rows_.size());
    } else if (native && native_write_exact(format)) {
        type_ = native_write_type(format);
        if (type_ == render::Sample::Int16)
            narrow_.resize(rows_.size());
        else
            wide_.resize(rows_.size());
    }
}

void AudioFileSink::write(int64_t first, int64_t end) {
    if (end <= first)
        return;
    const std::size_t frames = static_cast<std::size_t>(end - first);
    const std::size_t n = frames * static_cast<std::size_t>(channels_);
    const float *rows = rows_.data() + static_cast<std::size_t>(first) * static_cast<std::size_t>(channels_);
    counter_.count(rows, frames, written_);
    const void *out = rows;
    if (dither_) {
        dither_->apply(rows, wide_.data(), n);
        out = wide_.data();
    } else if (type_ == render::Sample::Int16) {
        sample_io::to_int16(rows, narrow_.data(), n);
        out = narrow_.data();
    } else if (type_ == render::Sample::Int32) {
        sample_io::to_int32(rows, wide_.data(), n);
        out = wide_.data();
    }
    file_.write(type_, out, static_cast<int64_t>(frames));
    written_ += static_cast<int64_t>(frames);
    if (measured_)
        measured_(type_, out, frames);
}

render::Sample AudioFileSource::type_for(const SoundFile &file, bool native) {
    return native && native_read_exact(file.info().format) ? native_read_type(file.info().format)
                                                            : render::Sample::Float64;
}

AudioFileSource::AudioFileSource(SoundFile &file, int64_t capacity, bool native)
    : file_(file), capacity_(capacity), type_(type_for(file, native)),
      rows_(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(file.info().channels) *
            render::sample_bytes(type_)) {}

} // namespace orvo::audio
