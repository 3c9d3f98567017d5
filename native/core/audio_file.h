// Audio files through libsndfile, loaded at run time from a path the caller
// chooses (the library soundfile itself loads, so that formats, subtypes and
// the bytes written are the same whichever of the two opens a file).
//
// Only libsndfile's public C interface is used: its SF_INFO record, its
// virtual I/O record for files in memory, and the functions named in Lib.
// Names of formats and subtypes are soundfile's ("WAV", "PCM_16", ...).
#pragma once

#include "platform/export.h"
#include "file_render.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo::audio {

// libsndfile's SF_INFO: filled by an open for reading, given to an open for writing.
struct SfInfo {
    int64_t frames = 0;
    int32_t samplerate = 0, channels = 0, format = 0, sections = 0, seekable = 0;
};

// Format word masks and endian values of SfInfo::format.
constexpr int32_t kSubMask = 0x0000FFFF, kTypeMask = 0x0FFF0000, kEndMask = 0x30000000;

// A name and its code in a format word (major format, subtype or endian).
struct Named {
    const char *name;
    int32_t code;
};
const std::vector<Named> &major_formats();
const std::vector<Named> &subtypes();
const std::vector<Named> &endians();
// Code of `name` in `table`; -1 when absent.
int32_t code_of(const std::vector<Named> &table, const std::string &name);
// Name of `code` in `table`; "" when absent.
std::string name_of(const std::vector<Named> &table, int32_t code);
// soundfile's usual subtype of a major format ("" when it names none).
std::string default_subtype(const std::string &major);

// A libsndfile error: `code` (libsndfile's, or -1) and libsndfile's own text.
struct ORVO_API FileError : std::runtime_error {
    int code;
    std::string detail;
    FileError(const std::string &message, int code, std::string detail)
        : std::runtime_error(message), code(code), detail(std::move(detail)) {}
};

// The loaded library. load() is called once per process, before anything opens a file.
class ORVO_API Lib {
public:
    // Loads libsndfile from `path` (its soname searched in the system's
    // folders when it has no slash); throws std::runtime_error naming it.
    static void load(const std::string &path);
    static bool loaded();
    // The loaded library; throws std::logic_error when none was loaded.
    static const Lib &get();
    std::string version() const;
    std::string path() const { return path_; }
    // Major format codes this library handles (libsndfile's own list).
    std::vector<int32_t> available_majors() const;
    // Whether libsndfile accepts a file of this format word, 1 channel.
    bool format_ok(int32_t format) const;
    // libsndfile's complaint about writing such a file ("" when it can be
    // written): opened for writing in memory, nothing touches the disk.
    std::string probe_write(int32_t format, int32_t rate, int32_t channels) const;

    // The functions used, by their libsndfile names.
    void *(*sf_open)(const char *, int, SfInfo *) = nullptr;
    void *(*sf_open_fd)(int, int, SfInfo *, int) = nullptr;
    void *(*sf_open_virtual)(void *, int, SfInfo *, void *) = nullptr;
    int (*sf_close)(void *) = nullptr;
    int (*sf_error)(void *) = nullptr;
    const char *(*sf_strerror)(void *) = nullptr;
    const char *(*sf_error_number)(int) = nullptr;
    int (*sf_command)(void *, int, void *, int) = nullptr;
    int (*sf_format_check)(const SfInfo *) = nullptr;
    int64_t (*sf_seek)(void *, int64_t, int) = nullptr;
    int64_t (*sf_readf_short)(void *, int16_t *, int64_t) = nullptr;
    int64_t (*sf_readf_int)(void *, int32_t *, int64_t) = nullptr;
    int64_t (*sf_readf_float)(void *, float *, int64_t) = nullptr;
    int64_t (*sf_readf_double)(void *, double *, int64_t) = nullptr;
    int64_t (*sf_writef_short)(void *, const int16_t *, int64_t) = nullptr;
    int64_t (*sf_writef_int)(void *, const int32_t *, int64_t) = nullptr;
    int64_t (*sf_writef_float)(void *, const float *, int64_t) = nullptr;
    int64_t (*sf_writef_double)(void *, const double *, int64_t) = nullptr;
    const char *(*sf_version_string)() = nullptr;

private:
    std::string path_;
};

using orvo::render::Sample;

// One open audio file. Not thread-safe: one thread at a time uses it.
class ORVO_API SoundFile {
public:
    // Opens `path` for reading; `raw` (format, rate, channels) for headerless
    // files, else nullptr. Throws FileError "Error opening 'PATH': TEXT".
    static std::unique_ptr<SoundFile> open_read(const std::string &path, const SfInfo *raw = nullptr);
    // Creates `path` for writing (refused when it exists and `exclusive`),
    // with libsndfile's clipping on: floats beyond full scale are clipped,
    // not wrapped, in integer files, as soundfile sets it. The PEAK chunk of
    // a float WAV, RF64 or AIFF file gets the time stamp 0 when the file is
    // closed (libsndfile writes the current second), so that the same
    // samples always give the same file.
    static std::unique_ptr<SoundFile> open_write(const std::string &path, int32_t format, int32_t rate,
                                                 int32_t channels, bool exclusive);
    ~SoundFile();
    SoundFile(const SoundFile &) = delete;
    SoundFile &operator=(const SoundFile &) = delete;

    const SfInfo &info() const { return info_; }
    const std::string &path() const { return path_; }
    bool writing() const { return writing_; }
    bool closed() const { return handle_ == nullptr; }
    // Reads up to `frames` frames in `type` into `rows`; fewer only at the end.
    int64_t read(Sample type, void *rows, int64_t frames);
    // Writes `frames` frames of `type`; throws FileError when not all were written.
    void write(Sample type, const void *rows, int64_t frames);
    // sf_seek (whence: 0 set, 1 current, 2 end); throws FileError.
    int64_t seek(int64_t frames, int whence);
    // Frames written so far (writing) or the position (reading).
    int64_t tell();
    void close();

private:
    SoundFile(const Lib &lib, void *handle, SfInfo info, std::string path, bool writing, int stamped);
    void check(const char *doing);
    // Clears the PEAK chunk's time stamp of a closed file (see open_write).
    void finish_stamp();
    const Lib &lib_;
    void *handle_;
    SfInfo info_;
    std::string path_;
    bool writing_;
    int stamped_; // a second descriptor of a file whose PEAK time stamp is cleared when closed; -1: none
    int64_t written_ = 0;
};

// Whether reading files of `format` in their own sample type (16-bit PCM
// as int16, 32-bit PCM as int32, float as float32) and converting natively
// (sample_io::deinterleave) gives the float32 samples that reading float64
// and narrowing gives, for every probe value; probed once per format word.
ORVO_API bool native_read_exact(int32_t format);
// Whether writing sample_io::to_int16 / to_int32 of float32 samples gives
// the bytes that writing the float32 samples gives (clipping on), for every
// probe value; probed once per format word.
ORVO_API bool native_write_exact(int32_t format);
// The sample type a file of `format` is read in natively (Float64: none).
ORVO_API Sample native_read_type(int32_t format);
// The integer type a file of `format` is written in natively (Float32: none).
ORVO_API Sample native_write_type(int32_t format);

} // namespace orvo::audio
