// Audio files opened, read and written natively over libsndfile (core
// audio_file.h), for renders and measurements that need neither NumPy nor
// soundfile: the AudioFile class, the format tables, and metering a file.
// orvo_vst._sndfile is the Python face of this; the error class is
// orvo_vst._sndfile_bridge's, which imports no module of the package.
#include "audio_files.h"

#include "meters_api.h"

#include <audio_file.h>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <future>
#include <optional>

namespace nb = nanobind;
using namespace nb::literals;
using orvo::audio::FileError;
using orvo::audio::Lib;
using orvo::audio::SoundFile;

namespace orvo::py::audio_files {

namespace {

// Must run with the interpreter lock held, since in_use is a plain int with no lock of its own.
// InUse raises it and lowers it again, so a nonzero count means a render or metering has the file
// right now.
void check_idle(const AudioFile &f) {
    if (f.in_use)
        throw std::runtime_error("AudioFile " + f.name + " is being read or written by a render: use it once the "
                                 "render returned");
}

} // namespace

// A foreign object gives nullptr, so callers can use this as a type test as well. The busy test
// comes before the closed test, and the SoundFile stays owned by the AudioFile: the returned
// pointer lasts no longer than that object.
SoundFile *file_of(nb::handle h) {
    if (!nb::isinstance<AudioFile>(h))
        return nullptr;
    AudioFile *f = nb::inst_ptr<AudioFile>(h);
    check_idle(*f);
    if (!f->file || f->file->closed())
        throw FileError("I/O operation on closed file " + f->name, -1, "closed");
    return f->file.get();
}

// file_of throws on a file already in use, so the count only goes from 0 to 1 and a second InUse
// on the same file fails. When it throws, the destructor does not run and there is nothing to
// undo.
InUse::InUse(nb::handle h) {
    file = file_of(h);
    if (file) {
        // This reference keeps the Python object, and with it the SoundFile, alive while the lock
        // is released and the caller's variables may change.
        held_ = nb::borrow(h);
        nb::inst_ptr<AudioFile>(h)->in_use += 1;
    }
}

// Needs the interpreter lock: it changes the counter, and held_ then drops a Python reference. An
// InUse must therefore outlive any gil_scoped_release in the same function.
InUse::~InUse() {
    if (file)
        nb::inst_ptr<AudioFile>(held_)->in_use -= 1;
}

namespace {

// A negative code from the lookup means the name is not in the table. The invalid_argument reaches
// Python as a ValueError, except in check_format, which turns it into False.
int32_t checked_code(const std::vector<orvo::audio::Named> &table, const std::string &name, const char *what) {
    const int32_t code = orvo::audio::code_of(table, name);
    if (code < 0)
        throw std::invalid_argument("unknown " + std::string(what) + " " + name);
    return code;
}

// The format word of (format, subtype or None, endian or None).
int32_t format_word(const std::string &format, const std::optional<std::string> &subtype,
                    const std::optional<std::string> &endian) {
    const int32_t major = checked_code(orvo::audio::major_formats(), format, "format");
    const std::string sub = subtype ? *subtype : orvo::audio::default_subtype(format);
    if (sub.empty())
        throw std::invalid_argument("no default subtype for format " + format + ": give one");
    // The three codes fill separate bit fields, which the format, subtype and endian properties
    // mask out again. In libsndfile's numbering WAV 0x010000, PCM_16 0x0002 and FILE 0 combine to
    // 0x010002.
    return major | checked_code(orvo::audio::subtypes(), sub, "subtype") |
           checked_code(orvo::audio::endians(), endian ? *endian : std::string("FILE"), "endian");
}

// Raises AudioFileError(message, code, error_string) of orvo_vst._sndfile_bridge.
void raise_file_error(const FileError &e) {
    // Needs the interpreter lock, as it builds the Python exception and leaves it set as the
    // current error. The import is done here, at the time of the error, and not when the module
    // loads.
    nb::object cls = nb::module_::import_("orvo_vst._sndfile_bridge").attr("AudioFileError");
    nb::object error = cls(e.what(), e.code, e.detail);
    PyErr_SetObject(cls.ptr(), error.ptr());
}

// None gives nullptr, which the feeding step skips. The channel count must match because feed
// receives interleaved rows and a frame count only, so a meter with another count would step
// through the buffer wrongly.
template <class M> M *meter_or_null(nb::handle h, std::size_t channels) {
    if (h.is_none())
        return nullptr;
    if (!nb::isinstance<M>(h))
        throw nb::type_error("meter_file takes a LoudnessMeter, a LevelMeter or None");
    M *m = nb::inst_ptr<M>(h);
    if (m->channels() != channels)
        throw nb::value_error("a meter made for another number of channels than the file's");
    return m;
}

orvo::render::Sample sample_of(const std::string &dtype) {
    if (dtype == "int16")
        return orvo::render::Sample::Int16;
    if (dtype == "int32")
        return orvo::render::Sample::Int32;
    if (dtype == "float32")
        return orvo::render::Sample::Float32;
    if (dtype == "float64")
        return orvo::render::Sample::Float64;
    throw nb::value_error(("unknown sample type " + dtype).c_str());
}

// Reads the rest of `file` in chunks of `chunk` frames of `dtype`, feeding
// the loudness meter in this thread and the level meter in a helper thread
// that also reads the next chunk (`parallel`), or everything in this thread.
int64_t meter_file(nb::handle file, nb::handle loudness_h, nb::handle level_h, const std::string &dtype,
                   int64_t chunk, bool parallel) {
    // Declared before the lock is released, so it is destroyed after the lock is back. Until then
    // seek, tell and close on this file raise.
    const InUse using_file(file);
    SoundFile *f = using_file.file;
    if (!f)
        throw nb::type_error("meter_file reads an AudioFile");
    if (chunk < 1)
        throw nb::value_error("chunk must be at least 1 frame");
    const std::size_t channels = static_cast<std::size_t>(f->info().channels);
    auto *loudness = meter_or_null<orvo::py::meters::LoudnessMeter>(loudness_h, channels);
    auto *level = meter_or_null<orvo::py::meters::LevelMeter>(level_h, channels);
    const orvo::render::Sample type = sample_of(dtype);
    // One buffer holds a whole chunk of interleaved frames: 65536 frames of 2 channels in float64
    // take 65536 * 2 * 8 = 1048576 bytes. There are two, so one can be filled while the other is
    // metered.
    const std::size_t bytes = static_cast<std::size_t>(chunk) * channels * orvo::render::sample_bytes(type);
    std::vector<unsigned char> buffers[2] = {std::vector<unsigned char>(bytes), std::vector<unsigned char>(bytes)};
    auto feed = [&](auto *meter, const void *rows, int64_t n) {
        if (!meter || n <= 0)
            return;
        // with_sample calls the lambda with a value of the C++ type that stands for `type`; only
        // its type matters, to cast the raw bytes for the meter's feed.
        orvo::render::with_sample(type, [&](auto v) {
            meter->feed(static_cast<const decltype(v) *>(rows), static_cast<std::size_t>(n));
        });
    };
    int64_t total = 0;
    nb::gil_scoped_release unlocked;   // InUse is left with the lock taken again
    // k is the buffer holding the current n frames, and k ^ 1 the other one, so the roles
    // alternate 0, 1, 0 and so on.
    int k = 0;
    int64_t n = f->read(type, buffers[0].data(), chunk);
    while (n > 0) {
        const int next = k ^ 1;
        // k, n and next are captured by value, so this step keeps its own copies. It reads
        // buffers[k] and writes only buffers[next], which is why it may run while the loudness
        // meter reads buffers[k].
        auto level_then_read = [&, k, n, next]() -> int64_t {
            feed(level, buffers[k].data(), n);
            // A short chunk is taken as the end of the file and saves a read. With chunk 65536, a
            // file of 150000 frames gives 65536, 65536 and 18928, then 0 without asking the file
            // again.
            return n == chunk ? f->read(type, buffers[next].data(), chunk) : 0;
        };
        // The destructor of a future made by std::async waits for its task. If the loudness meter
        // throws, unwinding therefore stops here until the helper has finished with the buffers
        // and the file.
        std::future<int64_t> ahead;
        if (parallel)
            ahead = std::async(std::launch::async, level_then_read);
        feed(loudness, buffers[k].data(), n);
        total += n;
        // get() waits for the helper and rethrows what it threw, such as a FileError from the
        // read. Without `parallel` the same step runs here, after the loudness meter, so the
        // meters see the same blocks in both cases.
        n = parallel ? ahead.get() : level_then_read();
        k = next;
    }
    return total;
}

// Translates FileError into orvo_vst._sndfile_bridge.AudioFileError.
void bind_file_error() {
    // Only FileError is caught. Any other exception leaves the lambda again, which is how nanobind
    // knows to try its next translator.
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const FileError &e) {
            raise_file_error(e);
        }
    });
}

// Loading libsndfile and asking which one was loaded.
void bind_library(nb::module_ &m) {
    m.def("load_sndfile", [](const std::string &path) { Lib::load(path); }, "path"_a,
          "Load libsndfile from `path` (once per process; later calls do nothing).");
    m.def(
        "sndfile_loaded", []() -> std::optional<std::string> {
            if (!Lib::loaded())
                return std::nullopt;
            return Lib::get().path();
        },
        "The path libsndfile was loaded from, or None.");
    m.def("sndfile_version", []() { return Lib::get().version(); }, "libsndfile's version text.");
}

// The format tables: names, defaults and which combinations libsndfile takes.
void bind_formats(nb::module_ &m) {
    m.def(
        "available_formats",
        []() {
            std::vector<std::string> names;
            for (int32_t code : Lib::get().available_majors()) {
                // A major format that libsndfile reports but the table does not name is left out,
                // since its name could not be passed back to open_audio.
                const std::string name = orvo::audio::name_of(orvo::audio::major_formats(), code);
                if (!name.empty())
                    names.push_back(name);
            }
            return names;
        },
        "Names of the major formats this libsndfile handles.");
    m.def(
        "subtype_names",
        []() {
            std::vector<std::string> names;
            for (const auto &n : orvo::audio::subtypes())
                names.push_back(n.name);
            return names;
        },
        "Every subtype name (PCM_16, FLOAT, ...), whether or not a format of this libsndfile holds it.");
    m.def(
        "check_format",
        [](const std::string &format, const std::optional<std::string> &subtype,
           const std::optional<std::string> &endian) {
            // An unknown name, or a format without a default subtype when none is given, counts as
            // an unsupported combination. Other exceptions still reach the caller.
            try {
                return Lib::get().format_ok(format_word(format, subtype, endian));
            } catch (const std::invalid_argument &) {
                return false;
            }
        },
        "format"_a, "subtype"_a.none() = nb::none(), "endian"_a.none() = nb::none(),
        "Whether libsndfile takes this combination.");
    m.def(
        "default_subtype",
        [](const std::string &format) -> std::optional<std::string> {
            // The empty string is the table's mark for no default; format_word raises on the same
            // mark when no subtype is given.
            std::string s = orvo::audio::default_subtype(format);
            if (s.empty())
                return std::nullopt;
            return s;
        },
        "format"_a, "The usual subtype of a major format, or None.");
    m.def(
        "probe_write",
        [](const std::string &format, const std::string &subtype, int32_t channels,
           int32_t rate) -> std::optional<std::string> {
            // No endian is passed, so the probe uses FILE. An unknown format or subtype name
            // raises ValueError here and is not returned as a complaint.
            std::string why = Lib::get().probe_write(format_word(format, subtype, std::nullopt), rate, channels);
            if (why.empty())
                return std::nullopt;
            return why;
        },
        "format"_a, "subtype"_a, "channels"_a, "samplerate"_a,
        "libsndfile's complaint about writing such a file (tried in memory), or None.");
}

// The AudioFile class: its properties, seeking and closing.
void bind_audio_file(nb::module_ &m) {
    // No constructor is bound, so Python gets instances from open_audio. Most properties read the
    // info copied at opening and keep working after close, while seek and tell go through file_of
    // and raise on a closed or busy file.
    nb::class_<AudioFile>(m, "AudioFile", "An audio file open for reading or writing through libsndfile.")
        .def_prop_ro("name", [](AudioFile &f) { return f.name; }, "The path it was opened with.")
        .def_prop_ro("mode", [](AudioFile &f) { return f.mode; }, "'r' or 'x' / 'w'.")
        .def_prop_ro("samplerate", [](AudioFile &f) { return f.info.samplerate; }, "Sample rate in Hz.")
        .def_prop_ro("channels", [](AudioFile &f) { return f.info.channels; }, "Channels per frame.")
        .def_prop_ro(
            "frames",
            [](AudioFile &f) { return f.file && f.file->writing() ? f.file->tell() : f.info.frames; },
            "Frames the file holds (written so far, for a file being written).")
        .def_prop_ro("format",
                     [](AudioFile &f) { return orvo::audio::name_of(orvo::audio::major_formats(), f.info.format & orvo::audio::kTypeMask); },
                     "Major format name (WAV, FLAC, ...).")
        .def_prop_ro("subtype",
                     [](AudioFile &f) { return orvo::audio::name_of(orvo::audio::subtypes(), f.info.format & orvo::audio::kSubMask); },
                     "Subtype name (PCM_16, FLOAT, ...).")
        .def_prop_ro("endian",
                     [](AudioFile &f) { return orvo::audio::name_of(orvo::audio::endians(), f.info.format & orvo::audio::kEndMask); },
                     "Endian name (FILE, LITTLE, BIG, CPU).")
        .def_prop_ro("closed", [](AudioFile &f) { return !f.file || f.file->closed(); }, "Whether it is closed.")
        .def("seekable", [](AudioFile &f) { return f.info.seekable != 0; }, "Whether it can seek.")
        .def("tell", [](AudioFile &f) { return file_of(nb::cast(&f, nb::rv_policy::reference))->tell(); },
             "The current frame.")
        .def(
            "seek",
            [](AudioFile &f, int64_t frames, int whence) {
                // The cast by reference finds the Python object that already wraps f and copies
                // nothing; file_of needs that handle for its type test.
                return file_of(nb::cast(&f, nb::rv_policy::reference))->seek(frames, whence);
            },
            "frames"_a, "whence"_a = 0, "Move to a frame (whence 0 start, 1 current, 2 end); the new frame.")
        .def(
            "close",
            [](AudioFile &f) {
                if (!f.file)
                    return;
                // Tested before the lock is released, because in_use may only be read under it.
                // Closing can write to disk, so other Python threads run meanwhile.
                check_idle(f);
                nb::gil_scoped_release unlocked;
                f.file->close();
            },
            "Close it (the bytes of a written file are complete once it returns).")
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); },
             nb::sig("def __enter__(self) -> AudioFile"))
        .def(
            "__exit__",
            [](AudioFile &f, nb::args) {
                // Returns None, so an exception raised inside the with block carries on after the
                // file is closed. The three exception arguments are accepted and ignored.
                if (!f.file)
                    return;
                check_idle(f);
                f.file->close();
            });
}

// Opening an audio file, and metering one.
void bind_open_and_meter(nb::module_ &m) {
    m.def(
        "open_audio",
        [](const std::string &path, const std::string &mode, std::optional<int32_t> samplerate,
           std::optional<int32_t> channels, std::optional<std::string> format, std::optional<std::string> subtype,
           std::optional<std::string> endian) {
            // Python takes ownership only when the pointer is returned, so until then the catch
            // block below must delete it.
            auto *f = new AudioFile();
            f->name = path;
            f->mode = mode;
            try {
                // Lives inside the try block so that the lock is taken again before the catch
                // block runs. The code under it uses C++ values only and must touch no Python
                // object.
                nb::gil_scoped_release unlocked;
                if (mode == "r") {
                    // Raw data has no header to describe it, so the caller's format, rate and
                    // channels are passed in, with 0 for a missing number. For any other format
                    // the pointer is null and those arguments play no part in reading.
                    std::optional<orvo::audio::SfInfo> raw;
                    if (format && *format == "RAW") {
                        raw.emplace();
                        raw->format = format_word(*format, subtype, endian);
                        raw->samplerate = samplerate.value_or(0);
                        raw->channels = channels.value_or(0);
                    }
                    f->file = SoundFile::open_read(path, raw ? &*raw : nullptr);
                } else {
                    if (!samplerate || !channels || !format)
                        throw std::invalid_argument("a file opened for writing needs samplerate, channels and format");
                    // The last argument is true for mode x alone, the mode that must not replace
                    // an existing file.
                    f->file = SoundFile::open_write(path, format_word(*format, subtype, endian), *samplerate,
                                                    *channels, mode == "x");
                }
            } catch (...) {
                delete f;
                throw;
            }
            // Copied once the file is open, so the properties need no call into libsndfile later.
            f->info = f->file->info();
            return f;
        },
        "path"_a, "mode"_a = "r", "samplerate"_a.none() = nb::none(), "channels"_a.none() = nb::none(),
        "format"_a.none() = nb::none(), "subtype"_a.none() = nb::none(), "endian"_a.none() = nb::none(),
        nb::rv_policy::take_ownership,
        "Open an audio file: mode 'r' to read, 'x' to create a new file, 'w' to create or replace one.");

    // The signature text is only what Python shows; the defaults that apply are those in the
    // argument list, so both must be changed together.
    m.def("meter_file", &meter_file,
          nb::sig("def meter_file(file: AudioFile, loudness: LoudnessMeter | None, level: LevelMeter | None, "
                  "dtype: str = 'float64', chunk: int = 65536, parallel: bool = False) -> int"),
          "file"_a, "loudness"_a.none(), "level"_a.none(), "dtype"_a = "float64", "chunk"_a = 65536,
          "parallel"_a = false,
          "Feed the rest of an AudioFile, read in chunks of `dtype`, to the meters; returns the frames read.");
}

} // namespace

// The translator belongs with these functions: file_of, open_audio and meter_file let FileError
// escape and rely on it to become the Python class.
void bind(nb::module_ &m) {
    bind_file_error();
    bind_library(m);
    bind_formats(m);
    bind_audio_file(m);
    bind_open_and_meter(m);
}

} // namespace orvo::py::audio_files
