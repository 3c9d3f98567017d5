#include "sample_io.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ORVO_SAMPLE_IO_SSE2 1
#endif

// The stereo loops that every file render runs have AVX2 versions, chosen
// at run time: the library is built for any x86-64, and the same
// instructions on twice the lanes give the same samples.
#if defined(ORVO_SAMPLE_IO_SSE2) && defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORVO_SAMPLE_IO_AVX2 1
#define ORVO_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace orvo::sample_io {

namespace {

constexpr float kScale31 = 2147483648.0f; // 2^31

// Rounds to a 32-bit integer in the current rounding mode, as the integer
// conversion of the CPU does it; NaN and values out of range give INT32_MIN.
inline int32_t round_to_int32(float s) {
#ifdef ORVO_SAMPLE_IO_SSE2
    return _mm_cvtss_si32(_mm_set_ss(s));
#else
    if (!(s > -kScale31 && s < kScale31))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(std::nearbyint(s));
#endif
}

struct Sequence { // a fixed linear congruential sequence
    uint64_t state = 0x2545f4914f6cdd1dull;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 32);
    }
};

int32_t int32_of_bits(uint32_t bits) {
    int32_t v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

float float_of_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The float `n` steps above finite `x` in the order of floats (below for
// negative n), both zeros counting as one; a bit-level nextafter.
float float_steps(float x, int32_t n) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int32_t magnitude = static_cast<int32_t>(bits & 0x7fffffffu);
    const int32_t ordered = (bits & 0x80000000u ? -magnitude : magnitude) + n;
    return ordered < 0 ? float_of_bits(0x80000000u | static_cast<uint32_t>(-ordered))
                       : float_of_bits(static_cast<uint32_t>(ordered));
}

// Hides `v` from the optimiser, so that a conversion and its inverse are
// both executed (a float -> double -> float trip is not an identity for the
// CPU: it quiets signalling NaNs and may flush subnormals).
template <class T> inline void opaque(T &v) {
#if defined(__GNUC__) && defined(ORVO_SAMPLE_IO_SSE2)
    asm volatile("" : "+x"(v));
#elif defined(__GNUC__)
    asm volatile("" : "+m"(v));
#else
    volatile T kept = v;
    v = kept;
#endif
}

#ifdef ORVO_SAMPLE_IO_SSE2
// Four consecutive samples converted to float32.
inline __m128 float4_of(const int32_t *p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return _mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(1.0f / 2147483648.0f));
}

inline __m128 float4_of(const float *p) {
    const __m128 x = _mm_loadu_ps(p);
    __m128d lo = _mm_cvtps_pd(x);
    __m128d hi = _mm_cvtps_pd(_mm_movehl_ps(x, x));
    opaque(lo);
    opaque(hi);
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}
#endif

// Stereo frames of 32-bit samples (int32 or float) into two blocks, four
// frames at a time; returns the frames done.
template <class T> std::size_t deinterleave_stereo(const T *in, float *left, float *right, std::size_t frames) {
    std::size_t f = 0;
#ifdef ORVO_SAMPLE_IO_SSE2
    for (; f + 4 <= frames; f += 4) {
        const __m128 a = float4_of(in + 2 * f);     // L0 R0 L1 R1
        const __m128 b = float4_of(in + 2 * f + 4); // L2 R2 L3 R3
        _mm_storeu_ps(left + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(right + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#else
    (void)in;
    (void)left;
    (void)right;
    (void)frames;
#endif
    return f;
}

#ifdef ORVO_SAMPLE_IO_AVX2
// ORVO_NO_AVX2 set in the environment keeps the SSE2 loops, which the tests
// check on machines that have AVX2 too.
const bool g_avx2 = __builtin_cpu_supports("avx2") && std::getenv("ORVO_NO_AVX2") == nullptr;

// Stereo frames of int16 into two blocks, eight frames at a time; returns
// the frames done.
ORVO_TARGET_AVX2 std::size_t deinterleave_stereo_avx2(const int16_t *in, float *left, float *right,
                                                      std::size_t frames) {
    const __m256 scale = _mm256_set1_ps(1.0f / 32768.0f);
    std::size_t f = 0;
    for (; f + 8 <= frames; f += 8) {
        const __m128i *at = reinterpret_cast<const __m128i *>(in + 2 * f);
        const __m256 a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(at))), scale);
        const __m256 b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(at + 1))), scale);
        // Per 128-bit lane: L0 L1 L4 L5 | L2 L3 L6 L7; the 64-bit pairs put in order.
        const __m256 l = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 r = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm256_storeu_ps(left + f, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(l), 0xD8)));
        _mm256_storeu_ps(right + f, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), 0xD8)));
    }
    return f;
}
#endif

} // namespace

float from_float(float x) {
    double d = x;
    opaque(d);
    return static_cast<float>(d);
}

void deinterleave(const int32_t *in, std::size_t channels, float *const *out, std::size_t frames) {
    const std::size_t first = channels == 2 ? deinterleave_stereo(in, out[0], out[1], frames) : 0;
    for (std::size_t c = 0; c < channels; ++c) {
        float *dst = out[c];
        for (std::size_t f = first; f < frames; ++f)
            dst[f] = from_int32(in[f * channels + c]);
    }
}

void deinterleave(const float *in, std::size_t channels, float *const *out, std::size_t frames) {
    const std::size_t first = channels == 2 ? deinterleave_stereo(in, out[0], out[1], frames) : 0;
    for (std::size_t c = 0; c < channels; ++c) {
        float *dst = out[c];
        for (std::size_t f = first; f < frames; ++f)
            dst[f] = from_float(in[f * channels + c]);
    }
}

void deinterleave(const int16_t *in, std::size_t channels, float *const *out, std::size_t frames) {
    std::size_t first = 0;
#ifdef ORVO_SAMPLE_IO_AVX2
    if (channels == 2 && g_avx2)
        first = deinterleave_stereo_avx2(in, out[0], out[1], frames);
#endif
#ifdef ORVO_SAMPLE_IO_SSE2
    if (channels == 2) {
        float *left = out[0], *right = out[1];
        const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
        for (; first + 4 <= frames; first += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * first));
            // Sign-extended to 32 bits: L0 R0 L1 R1 and L2 R2 L3 R3.
            const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
            const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
            const __m128 a = _mm_mul_ps(_mm_cvtepi32_ps(lo), scale);
            const __m128 b = _mm_mul_ps(_mm_cvtepi32_ps(hi), scale);
            _mm_storeu_ps(left + first, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(right + first, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
#endif
    for (std::size_t c = 0; c < channels; ++c) {
        float *dst = out[c];
        for (std::size_t f = first; f < frames; ++f)
            dst[f] = from_int16(in[f * channels + c]);
    }
}

int32_t to_int32(float x) {
    const float s = x * kScale31;
    if (s >= kScale31)
        return std::numeric_limits<int32_t>::max();
    if (s <= -kScale31)
        return std::numeric_limits<int32_t>::min();
    return round_to_int32(s);
}

// Arithmetic shift: the top 16 bits of the 32-bit value.
int16_t to_int16(float x) { return static_cast<int16_t>(to_int32(x) >> 16); }

namespace {

#ifdef ORVO_SAMPLE_IO_SSE2
// to_int32 of four floats.
inline __m128i to_int32_x4(__m128 x) {
    const __m128 scale = _mm_set1_ps(kScale31);
    const __m128 s = _mm_mul_ps(x, scale);
    // cvtps2dq rounds in the current mode and gives INT32_MIN for NaN and for
    // anything out of range; flipping all bits of the lanes at or above 2^31
    // (never NaN) turns those into INT32_MAX.
    return _mm_xor_si128(_mm_cvtps_epi32(s), _mm_castps_si128(_mm_cmpge_ps(s, scale)));
}

// Eight floats, four in a and four in b, to eight samples (int16: one
// vector; int32: two), stored at out.
inline void store8(__m128 a, __m128 b, int16_t *out) {
    // After the shift every lane lies in the int16 range: the pack never saturates.
    const __m128i packed =
        _mm_packs_epi32(_mm_srai_epi32(to_int32_x4(a), 16), _mm_srai_epi32(to_int32_x4(b), 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), packed);
}

inline void store8(__m128 a, __m128 b, int32_t *out) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), to_int32_x4(a));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4), to_int32_x4(b));
}
#endif

inline void convert_one(float x, int16_t &out) { out = to_int16(x); }
inline void convert_one(float x, int32_t &out) { out = to_int32(x); }

template <class Out> void convert(const float *in, Out *out, std::size_t n) {
    std::size_t i = 0;
#ifdef ORVO_SAMPLE_IO_SSE2
    for (; i + 8 <= n; i += 8)
        store8(_mm_loadu_ps(in + i), _mm_loadu_ps(in + i + 4), out + i);
#endif
    for (; i < n; ++i)
        convert_one(in[i], out[i]);
}

template <class Out> void interleave(const float *const *in, std::size_t channels, Out *out, std::size_t frames) {
    if (channels == 1) {
        convert(in[0], out, frames);
        return;
    }
    std::size_t first = 0;
#ifdef ORVO_SAMPLE_IO_SSE2
    if (channels == 2) {
        const float *left = in[0], *right = in[1];
        for (; first + 4 <= frames; first += 4) {
            const __m128 l = _mm_loadu_ps(left + first), r = _mm_loadu_ps(right + first);
            store8(_mm_unpacklo_ps(l, r), _mm_unpackhi_ps(l, r), out + 2 * first);
        }
    }
#endif
    // Any other layout: interleave a few thousand samples at a time, then convert them.
    constexpr std::size_t kTile = 4096;
    float tile[kTile];
    const std::size_t tile_frames = channels <= kTile ? kTile / channels : 0;
    if (tile_frames == 0) {
        for (std::size_t f = first; f < frames; ++f)
            for (std::size_t c = 0; c < channels; ++c)
                convert_one(in[c][f], out[f * channels + c]);
        return;
    }
    while (first < frames) {
        const std::size_t m = std::min(tile_frames, frames - first);
        for (std::size_t c = 0; c < channels; ++c) {
            const float *src = in[c] + first;
            for (std::size_t f = 0; f < m; ++f)
                tile[f * channels + c] = src[f];
        }
        convert(tile, out + first * channels, m * channels);
        first += m;
    }
}

} // namespace

void to_int16(const float *in, int16_t *out, std::size_t n) { convert(in, out, n); }
void to_int32(const float *in, int32_t *out, std::size_t n) { convert(in, out, n); }

void interleave(const float *const *in, std::size_t channels, int16_t *out, std::size_t frames) {
    interleave<int16_t>(in, channels, out, frames);
}

void interleave(const float *const *in, std::size_t channels, int32_t *out, std::size_t frames) {
    interleave<int32_t>(in, channels, out, frames);
}

void interleave(const float *const *in, std::size_t channels, float *out, std::size_t frames) {
#ifdef ORVO_SAMPLE_IO_SSE2
    if (channels == 2) {
        const float *left = in[0], *right = in[1];
        std::size_t f = 0;
        for (; f + 4 <= frames; f += 4) {
            const __m128 l = _mm_loadu_ps(left + f), r = _mm_loadu_ps(right + f);
            _mm_storeu_ps(out + 2 * f, _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(out + 2 * f + 4, _mm_unpackhi_ps(l, r));
        }
        for (; f < frames; ++f) {
            out[2 * f] = left[f];
            out[2 * f + 1] = right[f];
        }
        return;
    }
#endif
    for (std::size_t c = 0; c < channels; ++c) {
        const float *block = in[c];
        for (std::size_t f = 0; f < frames; ++f)
            out[f * channels + c] = block[f];
    }
}

float peak(const float *p, std::size_t n) {
    float m = 0.0f;
    bool nan = false;
    std::size_t i = 0;
#ifdef ORVO_SAMPLE_IO_SSE2
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    // Eight running maxima: maxps takes a few cycles, so one chain of them
    // would be the loop's bound, not the loads.
    __m128 run[8];
    for (__m128 &lane : run)
        lane = _mm_setzero_ps();
    __m128 unordered = _mm_setzero_ps(); // all ones in a lane that saw NaN
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 8; ++k) { // maxps gives its second operand when either is NaN: the maximum stays
            const __m128 v = _mm_loadu_ps(p + i + 4 * k);
            run[k] = _mm_max_ps(_mm_and_ps(v, magnitude), run[k]);
            unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(v, v));
        }
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(p + i);
        run[0] = _mm_max_ps(_mm_and_ps(v, magnitude), run[0]);
        unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(v, v));
    }
    for (int k = 1; k < 8; ++k)
        run[0] = _mm_max_ps(run[k], run[0]);
    float lanes[4];
    _mm_storeu_ps(lanes, run[0]);
    for (float v : lanes)
        m = v > m ? v : m;
    nan = _mm_movemask_ps(unordered) != 0;
#endif
    for (; i < n; ++i) {
        const float a = std::fabs(p[i]);
        m = a > m ? a : m;
        nan |= a != a;
    }
    return nan ? std::numeric_limits<float>::infinity() : m;
}

namespace {

#ifdef ORVO_SAMPLE_IO_AVX2
// to_int32 of eight floats (to_int32_x4 on twice the lanes).
ORVO_TARGET_AVX2 inline __m256i to_int32_x8(__m256 x) {
    const __m256 scale = _mm256_set1_ps(kScale31);
    const __m256 s = _mm256_mul_ps(x, scale);
    return _mm256_xor_si256(_mm256_cvtps_epi32(s), _mm256_castps_si256(_mm256_cmp_ps(s, scale, _CMP_GE_OS)));
}

// The stereo loop of interleave_peak, eight frames at a time; returns the
// frames done and raises `m` to their peak.
template <class Out>
ORVO_TARGET_AVX2 std::size_t interleave_peak_stereo_avx2(const float *left, const float *right, float *rows, Out *out,
                                                         std::size_t frames, float &m) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 run0 = _mm256_setzero_ps(), run1 = _mm256_setzero_ps();
    __m256 unordered = _mm256_setzero_ps(); // all ones in a lane that saw NaN
    std::size_t f = 0;
    for (; f + 8 <= frames; f += 8) {
        const __m256 l = _mm256_loadu_ps(left + f), r = _mm256_loadu_ps(right + f);
        const __m256 lo = _mm256_unpacklo_ps(l, r); // L0 R0 L1 R1 | L4 R4 L5 R5
        const __m256 hi = _mm256_unpackhi_ps(l, r); // L2 R2 L3 R3 | L6 R6 L7 R7
        run0 = _mm256_max_ps(_mm256_and_ps(lo, magnitude), run0); // NaN: the maximum stays
        run1 = _mm256_max_ps(_mm256_and_ps(hi, magnitude), run1);
        unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(l, r, _CMP_UNORD_Q));
        if (rows) {
            _mm256_storeu_ps(rows + 2 * f, _mm256_permute2f128_ps(lo, hi, 0x20));
            _mm256_storeu_ps(rows + 2 * f + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
        }
        if (!out)
            continue;
        const __m256i a = to_int32_x8(lo), b = to_int32_x8(hi);
        if constexpr (std::is_same_v<Out, int16_t>) {
            // The pack works per 128-bit lane, which puts the frames in order.
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * f),
                                _mm256_packs_epi32(_mm256_srai_epi32(a, 16), _mm256_srai_epi32(b, 16)));
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * f), _mm256_permute2x128_si256(a, b, 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * f + 8), _mm256_permute2x128_si256(a, b, 0x31));
        }
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, _mm256_max_ps(run0, run1));
    for (float v : lanes)
        m = v > m ? v : m;
    if (_mm256_movemask_ps(unordered) != 0)
        m = std::numeric_limits<float>::infinity(); // see peak()
    return f;
}
#endif

template <class Out>
float interleave_peak(const float *const *in, std::size_t channels, float *rows, Out *out, std::size_t frames) {
    std::size_t f = 0;
    float m = 0.0f;
#ifdef ORVO_SAMPLE_IO_AVX2
    if (channels == 2 && g_avx2)
        f = interleave_peak_stereo_avx2(in[0], in[1], rows, out, frames, m);
#endif
#ifdef ORVO_SAMPLE_IO_SSE2
    if (channels == 2) {
        // Eight frames at a time: the rows, their conversion and their peak
        // from the same registers.
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        __m128 run[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        __m128 unordered = _mm_setzero_ps(); // all ones in a lane that saw NaN
        const float *left = in[0], *right = in[1];
        for (; f + 8 <= frames; f += 8) {
            const __m128 l0 = _mm_loadu_ps(left + f), r0 = _mm_loadu_ps(right + f);
            const __m128 l1 = _mm_loadu_ps(left + f + 4), r1 = _mm_loadu_ps(right + f + 4);
            unordered = _mm_or_ps(unordered, _mm_or_ps(_mm_cmpunord_ps(l0, r0), _mm_cmpunord_ps(l1, r1)));
            const __m128 v[4] = {_mm_unpacklo_ps(l0, r0), _mm_unpackhi_ps(l0, r0), _mm_unpacklo_ps(l1, r1),
                                 _mm_unpackhi_ps(l1, r1)};
            for (int k = 0; k < 4; ++k) {
                if (rows)
                    _mm_storeu_ps(rows + 2 * f + 4 * k, v[k]);
                run[k] = _mm_max_ps(_mm_and_ps(v[k], magnitude), run[k]); // NaN: the maximum stays
            }
            if (out) {
                store8(v[0], v[1], out + 2 * f);
                store8(v[2], v[3], out + 2 * f + 8);
            }
        }
        float lanes[4];
        _mm_storeu_ps(lanes, _mm_max_ps(_mm_max_ps(run[0], run[1]), _mm_max_ps(run[2], run[3])));
        for (float v : lanes)
            m = v > m ? v : m;
        if (_mm_movemask_ps(unordered) != 0)
            m = std::numeric_limits<float>::infinity(); // see peak()
    }
#endif
    // The rest (any other layout, the last frames): interleaved, converted, measured.
    if (f < frames) {
        // Past the start only after the stereo loop, so two channels.
        const float *stereo_rest[2] = {in[0] + f, channels == 2 ? in[1] + f : nullptr};
        const float *const *from = f == 0 ? in : stereo_rest;
        const std::size_t n = (frames - f) * channels;
        thread_local std::vector<float> scratch; // the rows, when the caller keeps none
        if (!rows && scratch.size() < n)
            scratch.resize(n);
        float *to = rows ? rows + f * channels : scratch.data();
        sample_io::interleave(from, channels, to, frames - f);
        if (out)
            convert(to, out + f * channels, n);
        const float rest = peak(to, n);
        m = rest > m ? rest : m;
    }
    return m;
}

} // namespace

float interleave_peak(const float *const *in, std::size_t channels, float *rows, int16_t *out, std::size_t frames) {
    return interleave_peak<int16_t>(in, channels, rows, out, frames);
}

float interleave_peak(const float *const *in, std::size_t channels, float *rows, int32_t *out, std::size_t frames) {
    return interleave_peak<int32_t>(in, channels, rows, out, frames);
}

std::vector<float> int16_write_probe() {
    std::vector<float> v;
    const int64_t lo = -32768 - 64, hi = 32768 + 64;
    v.reserve(static_cast<std::size_t>(hi - lo + 1) * 8 + 40000);
    const float up = std::numeric_limits<float>::infinity();
    const float down = -up;
    for (int64_t k = lo; k <= hi; ++k) {
        const float b = static_cast<float>(static_cast<double>(k) / 32768.0);
        const float m = static_cast<float>((static_cast<double>(k) + 0.5) / 32768.0);
        v.insert(v.end(), {b, float_steps(b, 1), float_steps(b, 2), float_steps(b, -1), float_steps(b, -2), m,
                           float_steps(m, 1), float_steps(m, -1)});
    }
    const float max = std::numeric_limits<float>::max();
    const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 2.0f, -2.0f, 65536.0f, -65536.0f,
                              2147483648.0f, -2147483648.0f, 1e30f, -1e30f, max, -max, up, down,
                              std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::min(), -std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                              float_of_bits(0x7fc00001u), float_of_bits(0xffc12345u), float_of_bits(0x7fbfffffu),
                              float_of_bits(0x7f800001u), float_of_bits(0xff800001u)};
    v.insert(v.end(), std::begin(specials), std::end(specials));
    for (int e = -149; e <= 127; ++e) {
        const float p = std::ldexp(1.0f, e);
        v.insert(v.end(), {p, -p, std::nextafter(p, up), -std::nextafter(p, up)});
    }
    // Pseudo-random values in [-1.25, 1.25) and raw bit patterns.
    Sequence random;
    for (int i = 0; i < 32768; ++i) {
        const uint32_t r = random.next();
        v.push_back(static_cast<float>((static_cast<double>(r) / 4294967296.0 - 0.5) * 2.5));
        if (i % 8 == 0)
            v.push_back(float_of_bits(r));
    }
    return v;
}

std::vector<float> int32_write_probe() {
    std::vector<float> v = int16_write_probe();
    // Steps of 24-bit samples, k / 2^23, with their nearest floats and half
    // steps, at both ends, around zero and at pseudo-random places.
    Sequence random;
    std::vector<int64_t> steps;
    for (int64_t k = -4096; k <= 4096; ++k)
        steps.insert(steps.end(), {k, (1 << 23) - k, -(1 << 23) + k});
    for (int i = 0; i < 16384; ++i)
        steps.push_back(static_cast<int64_t>(random.next() % (1u << 24)) - (1 << 23));
    for (const int64_t k : steps) {
        const float b = static_cast<float>(static_cast<double>(k) / 8388608.0);
        const float m = static_cast<float>((static_cast<double>(k) + 0.5) / 8388608.0);
        v.insert(v.end(), {b, float_steps(b, 1), float_steps(b, 2), float_steps(b, -1), float_steps(b, -2), m,
                           float_steps(m, 1), float_steps(m, -1)});
    }
    // Small values, where x * 2^31 has a fraction to round: every binade below 2^-8.
    for (int i = 0; i < 32768; ++i) {
        const uint32_t r = random.next();
        const int exponent = 127 - 9 - static_cast<int>(r % 40); // 2^-9 down to 2^-48
        const uint32_t pattern = (r & 0x80000000u) | (static_cast<uint32_t>(exponent) << 23) | (random.next() >> 9);
        v.push_back(float_of_bits(pattern));
    }
    return v;
}

std::vector<int16_t> int16_read_probe() {
    std::vector<int16_t> v;
    v.reserve(65536);
    for (int32_t k = -32768; k <= 32767; ++k)
        v.push_back(static_cast<int16_t>(k));
    return v;
}

std::vector<int32_t> int32_read_probe() {
    std::vector<int32_t> v;
    for (int32_t k = -(1 << 15); k < (1 << 15); ++k)
        v.push_back(k);
    v.insert(v.end(), {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min() + 1,
                       std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max() - 1});
    // From 2^24 up float32 keeps 24 bits; around each power of two, values
    // whose dropped low bits round down, tie (to even) or round up.
    for (int e = 17; e <= 30; ++e) {
        const uint32_t p = 1u << e;
        const uint32_t dropped = e >= 24 ? 1u << (e - 23) : 1u;
        for (const uint32_t base : {p, p + dropped * 2, p + dropped * 3, p * 2 - dropped * 2}) {
            for (const uint32_t low : {0u, dropped / 2 - 1, dropped / 2, dropped / 2 + 1, dropped - 1}) {
                const int32_t x = int32_of_bits(base + (dropped > 1 ? low : 0u));
                v.insert(v.end(), {x, -x, x - 1, -(x - 1)});
            }
        }
    }
    Sequence random;
    for (int i = 0; i < 8192; ++i) {
        const uint32_t r = random.next();
        for (int shift = 0; shift < 7; ++shift) {
            // Magnitudes below 2^31 down to 2^24; in the top binade the 7 - shift
            // dropped bits set to a tie, just below it and just above it.
            const int32_t x = int32_of_bits(r) >> shift;
            const uint32_t dropped = 1u << (7 - shift);
            const uint32_t kept = static_cast<uint32_t>(x) & ~(dropped - 1);
            v.insert(v.end(), {x, int32_of_bits(kept | dropped / 2), int32_of_bits(kept | (dropped / 2 - 1)),
                               int32_of_bits(kept | (dropped / 2 + 1))});
        }
    }
    return v;
}

std::vector<float> float_read_probe() {
    std::vector<uint32_t> bits = {0x00000000u, 0x80000000u, 0x3f800000u, 0xbf800000u, 0x7f7fffffu, 0xff7fffffu,
                                  0x00800000u, 0x80800000u, 0x007fffffu, 0x807fffffu, 0x7f800000u, 0xff800000u,
                                  // quiet NaNs
                                  0x7fc00000u, 0xffc00000u, 0x7fc00001u, 0xffc12345u, 0x7fffffffu, 0xffffffffu,
                                  // signalling NaNs
                                  0x7f800001u, 0xff800001u, 0x7fa00000u, 0xffa00000u, 0x7fbfffffu, 0xffbfffffu,
                                  0x7f812345u};
    for (uint32_t k = 1; k <= 4096; ++k) // the smallest subnormals, both signs
        bits.insert(bits.end(), {k, 0x80000000u | k, 0x00800000u - k, 0x80800000u - k});
    Sequence random;
    for (int i = 0; i < 65536; ++i) {
        const uint32_t r = random.next();
        bits.insert(bits.end(), {r, r & 0x807fffffu, (r & 0x807fffffu) | 0x7f800000u}); // any, subnormal, NaN
    }
    std::vector<float> v;
    v.reserve(bits.size());
    for (const uint32_t b : bits)
        v.push_back(float_of_bits(b));
    return v;
}

} // namespace orvo::sample_io
