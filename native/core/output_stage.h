// The last step of a render into a file: the chain's float32 rows counted
// for clipping, dithered when asked, converted to the file's samples and
// written. A converter in front of the file (rate conversion) is a Sink
// that hands its rows on to this one, so clipping and dither stay the last
// thing that happens to a sample.
#pragma once

#include "audio_file.h"
#include "platform/export.h"
#include "file_render.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace orvo::audio {

// Finite output samples at or beyond full scale: |x| >= 1.0 for an integer
// file (which clips them), |x| > 1.0 for a float file (which keeps them, but
// many readers clip); and, counted apart, samples that are NaN or infinite
// (a float file keeps them; PCM writes NaN as its most negative sample and
// infinities at full scale; the codecs are guarded, see EncoderGuard). The
// peak is the largest |x| of the finite samples written.
struct ClipCount {
    int64_t count = 0;
    int64_t first_frame = -1; // -1: none clipped
    int32_t first_channel = -1;
    double peak = 0.0;
    int64_t non_finite = 0;
    int64_t first_non_finite_frame = -1; // -1: none
    int32_t first_non_finite_channel = -1;
};

// Adds TPDF dither of one step of a `bits`-bit integer file (bits 8..24)
// from a seeded generator: the same seed gives the same noise.
class ORVO_API Dither {
public:
    Dither(int bits, uint64_t seed);
    // `n` float samples to int32 samples whose top `bits` bits hold
    // round(x * 2^(bits-1) + r1 - r2), r1 and r2 uniform in [0, 1), clipped
    // to the file's range; NaN gives the most negative sample.
    void apply(const float *in, int32_t *out, std::size_t n);

private:
    double uniform();
    int bits_;
    double scale_;
    uint64_t s_[4];
};

// Counts clipping of interleaved frames (see ClipCount).
class ORVO_API ClipCounter {
public:
    ClipCounter(int channels, bool integer_file) : channels_(channels), integer_(integer_file) {}
    // `n` frames that follow the `before` frames seen already.
    void count(const float *rows, std::size_t frames, int64_t before);
    // The same, sample_io::peak() of the rows known already.
    void count(const float *rows, std::size_t frames, int64_t before, float peak);
    // What one float32 block per channel holds (first frames counted from
    // the block's start), without adding it; `peak`: its sample_io::peak().
    ClipCount of(const float *const *blocks, std::size_t frames, float peak) const;
    // Adds what of() found in frames that follow the `before` frames seen already.
    void add(const ClipCount &part, int64_t before);
    const ClipCount &result() const { return result_; }
    // Whether samples of magnitude `peak` count as clipped in this file (or,
    // for a peak from sample_io::peak, whether some sample may be clipped or
    // not finite: infinity stands for NaN there).
    bool clips_at(float peak) const { return integer_ ? peak >= 1.0f : peak > 1.0f; }

private:
    int channels_;
    bool integer_;
    ClipCount result_;
};

// Whether files of `format` hold integer samples (anything but FLOAT and
// DOUBLE: the lossy codecs clip at full scale too).
ORVO_API bool integer_file(int32_t format);

// What a file's encoder must not be handed. libsndfile's PCM and float
// writers take any float (PCM clips it; NaN becomes the most negative
// sample). Some of its other encoders do not: u-law and A-law index their
// tables with the scaled sample, reading out of bounds for NaN, infinities
// and large values and wrapping values a little beyond full scale; FLAC
// refuses a write holding NaN; LAME aborts the process on NaN, infinities
// and huge values. A plug-in may output any of these, so such samples are
// replaced before the write.
enum class EncoderGuard {
    None,      // PCM (outside FLAC), FLOAT, DOUBLE: libsndfile takes every value
    FullScale, // the other integer codecs: NaN -> 0.0, clamped to [-1.0, 1.0] (they clip there anyway)
    Loose,     // the float codecs (Vorbis, Opus, MPEG), which keep some headroom: NaN -> 0.0,
               // clamped to [-kFloatCodecLimit, kFloatCodecLimit]
};
// +30 dBFS: far beyond any useful signal, far inside what LAME survives.
constexpr float kFloatCodecLimit = 32.0f;
ORVO_API EncoderGuard encoder_guard(int32_t format);
// Replaces in place what `guard` does not let through.
ORVO_API void guard_samples(EncoderGuard guard, float *samples, std::size_t n);

// Sample bits of an integer subtype that dither applies to (8, 16 or 24),
// 0 for any other subtype of `format`.
ORVO_API int dither_bits(int32_t format);

// Samples of a file below which its samples are converted by libsndfile,
// not natively, until a process has converted that many with libsndfile:
// probing the native conversions once costs more than they save.
constexpr int64_t kNativeConversionSamples = int64_t{1} << 22;

// A file as a render's sink. The chain renders float32 rows into rows();
// each write counts their clipping, converts them (dither, or the native
// integer conversion when it is exact for the file, else libsndfile's own)
// and writes them. `measured` (may be empty) is given what was written.
class ORVO_API AudioFileSink : public render::Sink {
public:
    using Measured = std::function<void(render::Sample, const void *, std::size_t)>;
    // dither_bits 0: no dither. `native`: the native integer conversion may
    // be used (probed once per process and format, see native_write_exact);
    // otherwise libsndfile converts, with the same bytes.
    AudioFileSink(SoundFile &file, int64_t capacity, int dither_bits, uint64_t seed, Measured measured,
                  bool native = true);
    // The samples it hands libsndfile for a file of `format` (the constructor's arguments).
    static render::Sample file_type_for(int32_t format, int dither_bits, bool native);
    void *rows() override { return rows_.data(); }
    // Interleaves the block into the rows and, in the same pass, notes its
    // peak and (integer files without dither) converts it.
    bool store(const float *const *blocks, std::size_t channels, std::size_t first, std::size_t frames) override;
    void keep_rows(bool keep) override { keep_rows_ = keep; }
    void write(int64_t first, int64_t end) override;
    const ClipCount &clips() const { return counter_.result(); }
    render::Sample file_type() const { return type_; }

private:
    SoundFile &file_;
    int channels_;
    std::vector<float> rows_;
    std::vector<int32_t> wide_;
    std::vector<int16_t> narrow_;
    render::Sample type_;
    EncoderGuard guard_;
    bool converts_stored_ = false; // integer file, no dither: store() converts
    bool keep_rows_ = true;        // see Sink::keep_rows
    struct Span {                  // rows stored since the last write
        std::size_t first, end;
        float peak;
        bool counted = false; // its float rows were not kept: its clips are counted
        ClipCount clips;
    };
    std::vector<Span> spans_;
    template <class F> void pieces(std::size_t first, std::size_t end, F &&f) const;
    ClipCounter counter_;
    std::unique_ptr<Dither> dither_;
    Measured measured_;
    int64_t written_ = 0;
};

// A file as a render's source: chunks of `capacity` frames in the file's
// native read type when it is exact, else float64.
class ORVO_API AudioFileSource : public render::Source {
public:
    // The sample type `file` is read in (`native`: its own type when that
    // is exact, see native_read_exact; else float64).
    static render::Sample type_for(const SoundFile &file, bool native = true);
    AudioFileSource(SoundFile &file, int64_t capacity, bool native = true);
    // Read in `type`, whatever the file holds (libsndfile converts).
    AudioFileSource(SoundFile &file, int64_t capacity, render::Sample type);
    int64_t fill() override { return file_.read(type_, rows_.data(), capacity_); }
    void *rows() override { return rows_.data(); }
    render::Sample type() const { return type_; }

private:
    SoundFile &file_;
    int64_t capacity_;
    render::Sample type_;
    std::vector<unsigned char> rows_;
};

} // namespace orvo::audio
