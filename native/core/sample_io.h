// Sample conversions between files' samples and the renderer's float32
// blocks, done natively so that files can be read and written in their own
// sample type (little or no conversion inside libsndfile) with the results
// of the plain algorithm: read float64, narrow to float32, process, write
// float32.
//
// Reading (what the float64 read and the narrowing give):
// - a 16-bit sample k: the float64 k / 32768, which float32 holds exactly;
// - a 32-bit sample k: k / 2^31 rounded to float32 in the current rounding
//   mode, which is k rounded to float32 and then scaled (exact, no
//   subnormals);
// - a float32 sample x: the float32 -> float64 -> float32 trip itself,
//   executed by the CPU (it quiets signalling NaNs, and turns subnormals into
//   zeros while the floating-point control register flushes them).
//
// Writing PCM samples: libsndfile's float -> PCM rule with clipping on (which
// soundfile always sets), as its 16-, 24- and 32-bit PCM writers do it: scale
// by 2^31 in float, clip at +-2^31, round to a 32-bit integer in the current
// rounding mode and keep the top 16, 24 or all 32 bits (an arithmetic shift,
// a floor). For 16 bits that is neither lrintf(x * 32767) nor a rounding of
// x * 32768: for example -127.0000076 / 32768 gives -127, while
// 32767.0019 / 32768 gives 32767 and -32766.0019 / 32768 gives -32767. NaN
// becomes the most negative sample on x86 (the integer conversion's
// "invalid" value, 0x80000000).
//
// libsndfile stores an int32 written to a 24-bit file as its top 24 bits, so
// 24-bit and 32-bit outputs are written as the int32 values.
//
// Whether a given libsndfile build agrees is not assumed: the host compares
// these conversions with soundfile on probe vectors (the *_probe functions)
// once per process and uses them only on an exact match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvo::sample_io {

// float32 of the 16-bit sample `v` as libsndfile normalises it: v / 32768.
inline float from_int16(int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); }

// float32 of the 32-bit sample `v` as the narrowing of libsndfile's v / 2^31.
inline float from_int32(int32_t v) { return static_cast<float>(v) * (1.0f / 2147483648.0f); }

// The float32 -> float64 -> float32 trip of a float file's sample `x`.
float from_float(float x);

// Splits `frames` interleaved frames of `channels` samples into one float32
// block per channel, converting as above.
void deinterleave(const int16_t *in, std::size_t channels, float *const *out, std::size_t frames);
void deinterleave(const int32_t *in, std::size_t channels, float *const *out, std::size_t frames);
void deinterleave(const float *in, std::size_t channels, float *const *out, std::size_t frames);

// The 32-bit integer from which libsndfile's 16-, 24- and 32-bit PCM writers
// take their sample (all of it, its top 24 or its top 16 bits): x * 2^31
// clipped and rounded (see above). Written as int32 to a 24-bit or 32-bit
// PCM file it gives the samples that writing x gives.
int32_t to_int32(float x);

// The 16-bit sample libsndfile writes for `x`: the top 16 bits of to_int32.
int16_t to_int16(float x);

// Over an array; vectorised where the CPU allows, same results.
void to_int16(const float *in, int16_t *out, std::size_t n);
void to_int32(const float *in, int32_t *out, std::size_t n);

// Joins one float32 block per channel into `frames` interleaved frames of
// samples (to_int16, to_int32).
void interleave(const float *const *in, std::size_t channels, int16_t *out, std::size_t frames);
void interleave(const float *const *in, std::size_t channels, int32_t *out, std::size_t frames);
// The same for float32 frames, sample for sample.
void interleave(const float *const *in, std::size_t channels, float *out, std::size_t frames);

// The largest magnitude among `n` samples (0 for none); infinity when one
// of them is NaN, so that a finite peak says every sample is finite.
float peak(const float *p, std::size_t n);

// interleave() into float32 `rows` and, in the same pass, into `out`
// (to_int16, to_int32); returns peak() of the rows. Either may be null:
// rows alone, or converted and measured without keeping the rows.
float interleave_peak(const float *const *in, std::size_t channels, float *rows, int16_t *out, std::size_t frames);
float interleave_peak(const float *const *in, std::size_t channels, float *rows, int32_t *out, std::size_t frames);

// Float values on which to compare to_int16 with libsndfile: every k / 32768
// for k from -32768 - 64 to 32768 + 64 with its two nearest floats on each
// side, the half-way points between steps with their neighbours, +-1.0 and
// beyond, powers of two from the smallest subnormal to the largest float,
// zeros of both signs, infinities, NaNs with several payloads, and
// pseudo-random values and bit patterns.
std::vector<float> int16_write_probe();

// int16_write_probe and the same around the 24-bit steps k / 2^23 (at both
// ends, around zero and at pseudo-random places), and small values in every
// binade below 2^-8 (where x * 2^31 has a fraction to round).
std::vector<float> int32_write_probe();

// Every 16-bit sample value, from -32768 to 32767.
std::vector<int16_t> int16_read_probe();

// 32-bit sample values: all of magnitude up to 2^15, both ends, values around
// every power of two (where float32 rounding starts to drop bits) with low
// bits that round down, tie and round up, and pseudo-random values.
std::vector<int32_t> int32_read_probe();

// Float bit patterns: zeros, subnormals, normals, infinities, quiet and
// signalling NaNs of both signs with several payloads, and pseudo-random
// patterns.
std::vector<float> float_read_probe();

} // namespace orvo::sample_io
