#include "levels.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace orvo::levels {

void LevelMeter::feed(const double *x, std::size_t frames) { feed_samples(x, frames, 1.0); }
void LevelMeter::feed(const float *x, std::size_t frames) { feed_samples(x, frames, 1.0); }
void LevelMeter::feed(const int16_t *x, std::size_t frames) { feed_samples(x, frames, 1.0 / 32768.0); }
void LevelMeter::feed(const int32_t *x, std::size_t frames) { feed_samples(x, frames, 1.0 / 2147483648.0); }

template <class T> void LevelMeter::feed_samples(const T *x, std::size_t frames, double scale) {
    std::size_t i = 0;
    while (i < frames) {
        const std::size_t segment = frames_ / kHopFrames;
        if (segment_squares_.size() <= segment)
            segment_squares_.push_back(0.0);
        const std::size_t room = kHopFrames - frames_ % kHopFrames;
        const std::size_t n = std::min(room, frames - i);
        const T *p = x + i * channels_;
        if constexpr (std::is_same<T, int16_t>::value) {
            if (channels_ < kExactChannels) {
                add_exact(p, n * channels_, segment, scale);
                frames_ += n;
                i += n;
                continue;
            }
        }
        add(p, n * channels_, segment, scale);
        frames_ += n;
        i += n;
    }
}

template <class T>
void LevelMeter::add(const T *p, std::size_t count, std::size_t segment, double scale) {
    double sum = 0.0, peak = peak_;
    for (std::size_t k = 0; k < count; ++k) {
        const double v = static_cast<double>(p[k]) * scale;
        sum += v * v;
        double a = std::fabs(v);
        if (a > peak)
            peak = a;
    }
    segment_squares_[segment] += sum;
    peak_ = peak;
}

// Every square of a 16-bit sample, k^2 / 2^30, and every sum of fewer than
// 2^23 of them is a multiple of 2^-30 below 2^23: a double holds them
// exactly. So the sum in add(), rounded after every term, is this exact
// integer sum, which may be taken in any order (and vectorised).
namespace {

// Sum of squares and largest magnitude of 16-bit samples, exact integers.
void squares_generic(const int16_t *p, std::size_t count, uint64_t &squares, uint32_t &largest) {
    for (std::size_t k = 0; k < count; ++k) {
        const int32_t v = p[k];
        squares += static_cast<uint64_t>(v * v);
        const uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
        largest = a > largest ? a : largest;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// 16 samples a step: pairs of squares (a*a + b*b <= 2^31, read as unsigned
// 32-bit so that two -32768s do not wrap) widened into 64-bit sums.
__attribute__((target("avx2"))) void squares_avx2(const int16_t *p, std::size_t count, uint64_t &squares,
                                                   uint32_t &largest) {
    __m256i sums = _mm256_setzero_si256(), top = _mm256_setzero_si256();
    const __m256i zero = _mm256_setzero_si256();
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k));
        const __m256i pairs = _mm256_madd_epi16(v, v);
        sums = _mm256_add_epi64(sums, _mm256_unpacklo_epi32(pairs, zero));
        sums = _mm256_add_epi64(sums, _mm256_unpackhi_epi32(pairs, zero));
        top = _mm256_max_epu16(top, _mm256_abs_epi16(v)); // |-32768| reads as 32768 unsigned
    }
    alignas(32) uint64_t s[4];
    alignas(32) uint16_t t[16];
    _mm256_store_si256(reinterpret_cast<__m256i *>(s), sums);
    _mm256_store_si256(reinterpret_cast<__m256i *>(t), top);
    squares += s[0] + s[1] + s[2] + s[3];
    for (uint16_t a : t)
        largest = a > largest ? a : largest;
    squares_generic(p + k, count - k, squares, largest);
}

bool use_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#else
void squares_avx2(const int16_t *p, std::size_t count, uint64_t &squares, uint32_t &largest) {
    squares_generic(p, count, squares, largest);
}
bool use_avx2() { return false; }
#endif

} // namespace

void LevelMeter::add_exact(const int16_t *p, std::size_t count, std::size_t segment, double scale) {
    uint64_t squares = 0;
    uint32_t largest = 0;
    if (use_avx2())
        squares_avx2(p, count, squares, largest);
    else
        squares_generic(p, count, squares, largest);
    segment_squares_[segment] += static_cast<double>(squares) * scale * scale;
    peak_ = std::max(peak_, static_cast<double>(largest) * scale);
}

std::size_t LevelMeter::blocks() const {
    if (frames_ == 0)
        return 0;
    if (frames_ <= kBlockFrames)
        return 1;
    return (frames_ - kBlockFrames + kHopFrames - 1) / kHopFrames + 1;
}

double LevelMeter::mean_square() const {
    if (frames_ == 0)
        return 0.0;
    double squares = 0.0;
    for (double s : segment_squares_)
        squares += s;
    return squares / static_cast<double>(frames_ * channels_);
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
