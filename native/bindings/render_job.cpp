// Module orvo_vst._render_native: the native side of orvo_vst.render_job's
// RenderJob, which renders audio files through a chain of plug-ins described
// by a JSON job, with optional normalisation.
//
// The job itself (reading the JSON, building the chain, opening files, the
// temporary output, normalisation) is Python: orvo_vst.render._job, whose functions
// are RenderJob's methods (orvo_vst/render_job.py). Of the package's Python
// modules this one imports only those below it (orvo_vst._sndfile_bridge; the
// rack class through public_rack.h). It holds the hot paths: the chunk loop
// that reads an open input file,
// runs the chain natively block by block with the interpreter lock released,
// and writes the open output file; and the level meter.
//
// Files are read in their own sample type (16-bit and 32-bit PCM, float) and
// PCM files written as integers, converted natively, where that gives exactly
// the samples of float64 reads and float32 writes (see render_io.h).
#include "automation_api.h"
#include "audio_files.h"
#include "convert.h"
#include "events_api.h"
#include "render_io.h"
#include "meters_api.h"
#include "render_stream.h"
#include "public_rack.h"
#include "rack_api.h"
#include "unit_api.h"

#include <chunk_pipe.h>
#include <output_stage.h>
#include <sample_io.h>
#include <host_answers.h>
#include <render_core.h>
#include <resample.h>
#include <sidechain.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using orvo::py::data_address;
using orvo::py::raise_current;
using orvo::py::truthy;
using orvo::py::render_io::dtype_of;
using orvo::py::render_io::Sample;
using orvo::py::render_io::SampleTypes;
using orvo::py::render_io::sample_types;
using orvo::py::unit::Unit;
using orvo::py::rack::Rack;

namespace {

// Bytes of the larger of the two chunk buffers (input samples, output
// samples): large enough that the per-chunk calls are amortised, small
// enough to stay in the CPU's caches (see bench/README.md).
constexpr int64_t kChunkBytes = 256 * 1024;

// Frames read and written per chunk: whole blocks, at least one, filling
// about kChunkBytes for a frame of `frame_bytes` (the larger sample type).
int64_t chunk_frames_for(int64_t block, int64_t frame_bytes) {
    return block * std::max<int64_t>(1, kChunkBytes / (block * frame_bytes));
}

std::string name_of(nb::handle unit) { return nb::cast<std::string>(nb::str(unit.attr("name"))); }

// The chain's units, each an EffectUnit that can render blocks of `block`
// frames through its own output blocks. The tuple keeps them alive.
std::vector<orvo::unit::UnitCore *> chain_cores(const nb::tuple &units, int64_t block) {
    std::vector<orvo::unit::UnitCore *> cores;
    for (nb::handle unit : units) {
        if (!nb::isinstance<Unit>(unit)) {
            PyErr_Format(PyExc_TypeError, "the chain must hold EffectUnit objects, not %s",
                         Py_TYPE(unit.ptr())->tp_name);
            raise_current();
        }
        Unit *u = nb::inst_ptr<Unit>(unit);
        u->require_open();
        for (auto *seen : cores)
            if (seen == &u->core) {
                PyErr_Format(PyExc_ValueError,
                             "the chain holds the same EffectUnit twice (VST [%s]): a unit processes in "
                             "place, so create one EffectUnit per chain position",
                             name_of(unit).c_str());
                raise_current();
            }
        const orvo::unit::RecordFields record = orvo::py::unit::record_of(*u);
        if (!record.process_replacing) {
            PyErr_Format(PyExc_RuntimeError, "VST [%s] has no processReplacing function: it cannot render",
                         name_of(unit).c_str());
            raise_current();
        }
        const bool has_outputs = !u->core.own_outputs.empty() || record.num_outputs <= 0;
        if (!has_outputs || u->core.own_block_size < block) {
            PyErr_Format(PyExc_ValueError,
                         "VST [%s] must own channel buffers of at least %lld frames: create it "
                         "with self_buffers=True and block_size=%lld",
                         name_of(unit).c_str(), static_cast<long long>(block), static_cast<long long>(block));
            raise_current();
        }
        cores.push_back(&u->core);
    }
    return cores;
}

// Written but not yet measured, at most: kMeterSlots slots of at least
// kMeterSlotBytes each (see ChunkPipe). Fewer, larger hand-overs cost fewer
// thread wake-ups; a slot may exceed its size by one chunk.
constexpr std::size_t kMeterSlots = 3;
constexpr std::size_t kMeterSlotBytes = 4 << 20;

// Whether the rest of `file`, written in frames of `frame_bytes`, fits one
// metering slot (unknown for a file that cannot seek: no).
// Frames left to read in `file` (`native`: its AudioFile's open file, or
// nullptr); -1 when the file cannot seek.
int64_t frames_left(nb::handle file, orvo::audio::SoundFile *native) {
    if (native)
        return native->info().seekable ? native->info().frames - native->tell() : -1;
    if (!truthy(file.attr("seekable")()))
        return -1;
    return orvo::py::to_int64(file.attr("frames")) - orvo::py::to_int64(file.attr("tell")());
}

bool fits_one_slot(nb::handle file, orvo::audio::SoundFile *native, std::size_t frame_bytes) {
    const int64_t rest = frames_left(file, native);
    return rest >= 0 && static_cast<uint64_t>(rest) * frame_bytes <= kMeterSlotBytes;
}

// The meters a render feeds with the rows it writes (_LoudnessMeter,
// _LevelMeter): the output is measured while it is written, not read again.
struct OutputMeters {
    std::vector<orvo::py::meters::LoudnessMeter *> loudness;
    std::vector<orvo::py::meters::LevelMeter *> levels;

    OutputMeters(nb::handle meters, int64_t channels) {
        for (nb::handle m : meters) {
            std::size_t width = 0;
            if (nb::isinstance<orvo::py::meters::LoudnessMeter>(m)) {
                loudness.push_back(nb::inst_ptr<orvo::py::meters::LoudnessMeter>(m));
                width = loudness.back()->channels();
            } else if (nb::isinstance<orvo::py::meters::LevelMeter>(m)) {
                levels.push_back(nb::inst_ptr<orvo::py::meters::LevelMeter>(m));
                width = levels.back()->channels();
            } else {
                PyErr_Format(PyExc_TypeError, "meters must be _LoudnessMeter or _LevelMeter objects, not %s",
                             Py_TYPE(m.ptr())->tp_name);
                raise_current();
            }
            if (static_cast<int64_t>(width) != channels) {
                PyErr_Format(PyExc_ValueError, "a meter made for %zu channels cannot measure %lld", width,
                             static_cast<long long>(channels));
                raise_current();
            }
        }
    }
    bool empty() const { return loudness.empty() && levels.empty(); }

    template <class T> void feed_all(const T *rows, std::size_t n) {
        for (auto *m : loudness)
            m->feed(rows, n);
        for (auto *m : levels)
            m->feed(rows, n);
    }
    void feed(Sample type, intptr_t rows, std::size_t n) {
        orvo::render::with_sample(type, [&](auto v) {
            using T = std::conditional_t<std::is_same_v<decltype(v), double>, float, decltype(v)>;
            feed_all(reinterpret_cast<const T *>(rows), n);
        });
    }
};

// True when `host` answers its plug-ins with the built-in host_callback and
// nothing would log the calls (its logger is a logging.Logger not enabled for
// DEBUG): a render may then answer the fixed requests without the interpreter.
bool answers_natively(nb::handle host) {
    if (!nb::isinstance<Rack>(host))
        return false;
    nb::object callback = nb::steal(PyObject_GetAttrString(orvo::py::rack::public_class().ptr(), "host_callback"));
    if (!callback || callback.ptr() != orvo::host::builtin_callback()) {
        PyErr_Clear();
        return false;
    }
    nb::object logger = nb::steal(PyObject_GetAttrString(host.ptr(), "logger"));
    nb::object logging = nb::module_::import_("logging");
    if (!logger || !nb::isinstance(logger, logging.attr("Logger"))) {
        PyErr_Clear();
        return false;
    }
    return !truthy(logger.attr("isEnabledFor")(logging.attr("DEBUG")));
}

// The answers `host` gives now, for the record of `unit`; false when one of
// its settings is not a number (the interpreter then answers, and says so).
bool read_answers(nb::handle host, orvo::unit::UnitCore *unit, orvo::host::FixedAnswers &a) {
    try {
        Rack *rack = nb::inst_ptr<Rack>(host);
        a.version = orvo::py::to_int64(orvo::py::rack::public_class().attr("VST_VERSION"));
        a.sample_rate = orvo::py::to_int64(host.attr("sample_rate"));
        a.time_rate = orvo::py::to_double(host.attr("sample_rate"));
        a.time_position = orvo::py::to_double(host.attr("sample_position"));
        a.block_size = orvo::py::to_int64(host.attr("block_size"));
        nb::object shell = host.attr("_shell_uid");
        const int none = PyObject_RichCompareBool(shell.ptr(), nb::int_(-1).ptr(), Py_EQ);
        if (none < 0)
            raise_current();
        a.shell_uid = none ? -1 : orvo::py::to_int64(shell);
        if (a.shell_uid == -1 && !none)
            return false; // -1 given some other way: rare, left to the interpreter
        a.time_info = rack->time_info;
        a.transport_driven = rack->transport_driven;
        a.unit = unit;
        return true;
    } catch (nb::python_error &) {
        return false;
    }
}

// For the length of a render, the fixed requests of the units whose hosts
// answer with the built-in callback are answered natively (host_answers.h).
struct NativeAnswers {
    std::vector<const orvo::vst2::AEffect *> records;
    NativeAnswers(const std::vector<orvo::unit::UnitCore *> &cores, nb::handle hosts) {
        std::size_t i = 0;
        for (nb::handle host : hosts) {
            if (i >= cores.size())
                break;
            orvo::unit::UnitCore *unit = cores[i++];
            orvo::host::FixedAnswers a;
            if (!answers_natively(host) || !read_answers(host, unit, a))
                continue;
            orvo::host::answer_natively(unit->effect, a);
            records.push_back(unit->effect);
        }
    }
    ~NativeAnswers() {
        for (const auto *r : records)
            orvo::host::forget(r);
    }
    NativeAnswers(const NativeAnswers &) = delete;
    NativeAnswers &operator=(const NativeAnswers &) = delete;
};

// The input file as a render's source: chunks read by a Stream into a NumPy
// buffer, with the interpreter lock taken for each read.
class FileSource : public orvo::render::Source {
public:
    FileSource(nb::handle file, nb::object buffer, int64_t capacity, Sample type)
        : buffer_(std::move(buffer)), data_(reinterpret_cast<void *>(data_address(buffer_))),
          stream_(file, buffer_, capacity, type, false) {}
    int64_t fill() override {
        nb::gil_scoped_acquire locked;
        return stream_.fill();
    }
    void *rows() override { return data_; }

private:
    nb::object buffer_;
    void *data_;
    orvo::py::render_stream::Stream stream_;
};

// The output file as a render's sink: rows written by a Stream and fed to the
// output meters, which measure on a thread of their own a few chunks behind
// the writing (in this thread for an input that fits one slot: the thread
// would cost more than it saves, for a batch of short clips). The render
// gives it float32 rows, counted as AudioFileSink counts them; a file written
// in integers natively gets them converted here (sample_io's conversion, the
// one the renderer would have made).
class FileSink : public orvo::render::Sink {
public:
    FileSink(nb::handle file, nb::object buffer, int64_t capacity, Sample type, int64_t channels,
             OutputMeters &meters, bool meter_thread)
        : buffer_(std::move(buffer)), data_(reinterpret_cast<unsigned char *>(data_address(buffer_))),
          stream_(file, buffer_, capacity, type, true), type_(type),
          frame_bytes_(orvo::render::sample_bytes(type) * static_cast<std::size_t>(channels)), meters_(meters),
          counter_(static_cast<int>(channels), type != Sample::Float32 || integer_output(file)) {
        if (type == Sample::Float32)
            guard_ = orvo::audio::encoder_guard(format_of(file));
        else
            floats_.resize(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(channels));
        if (!meters_.empty() && meter_thread)
            metering_ = std::make_unique<orvo::pipe::ChunkPipe>(
                [this](const unsigned char *rows, std::size_t bytes) {
                    meters_.feed(type_, reinterpret_cast<intptr_t>(rows), bytes / frame_bytes_);
                },
                kMeterSlots, kMeterSlotBytes);
    }
    void *rows() override { return floats_.empty() ? static_cast<void *>(data_) : floats_.data(); }
    void write(int64_t first, int64_t end) override {
        const std::size_t width = frame_bytes_ / orvo::render::sample_bytes(type_);
        const std::size_t at = static_cast<std::size_t>(first) * width, count = static_cast<std::size_t>(end - first) * width;
        float *floats = static_cast<float *>(this->rows()) + at;
        counter_.count(floats, static_cast<std::size_t>(end - first), written_);
        written_ += end - first;
        if (type_ == Sample::Int16)
            orvo::sample_io::to_int16(floats, reinterpret_cast<int16_t *>(data_) + at, count);
        else if (type_ == Sample::Int32)
            orvo::sample_io::to_int32(floats, reinterpret_cast<int32_t *>(data_) + at, count);
        else if (guard_ != orvo::audio::EncoderGuard::None) // see encoder_guard
            orvo::audio::guard_samples(guard_, floats, count);
        {
            nb::gil_scoped_acquire locked;
            nb::error_scope keep; // an error leaving the render stays the one raised
            stream_.write(first, end);
        }
        if (meters_.empty())
            return;
        const unsigned char *rows = data_ + static_cast<std::size_t>(first) * frame_bytes_;
        const std::size_t n = static_cast<std::size_t>(end - first);
        if (metering_)
            metering_->push(rows, n * frame_bytes_);
        else
            meters_.feed(type_, reinterpret_cast<intptr_t>(rows), n);
    }
    void finish() override {
        if (metering_)
            metering_->drain();
    }
    const orvo::audio::ClipCount &clips() const { return counter_.result(); }

private:
    // The format word of a soundfile object (its format and subtype names).
    static int32_t format_of(nb::handle file) {
        return orvo::audio::code_of(orvo::audio::major_formats(), nb::cast<std::string>(file.attr("format"))) |
               orvo::audio::code_of(orvo::audio::subtypes(), nb::cast<std::string>(file.attr("subtype")));
    }
    static bool integer_output(nb::handle file) { return orvo::audio::integer_file(format_of(file)); }
    nb::object buffer_;
    unsigned char *data_;
    orvo::py::render_stream::Stream stream_;
    Sample type_;
    std::size_t frame_bytes_;
    orvo::audio::EncoderGuard guard_ = orvo::audio::EncoderGuard::None;
    OutputMeters &meters_;
    std::unique_ptr<orvo::pipe::ChunkPipe> metering_;
    std::vector<float> floats_; // the render's rows of a file written in integers
    orvo::audio::ClipCounter counter_;
    int64_t written_ = 0;
};

// An AudioFile as a render's sink (output_stage.h), feeding the output
// meters what it writes: on a thread of their own a few chunks behind the
// writing, or in this thread (see FileSink).
class NativeFileSink : public orvo::render::Sink {
public:
    NativeFileSink(orvo::audio::SoundFile &file, int64_t capacity, int dither_bits, uint64_t seed,
                   OutputMeters &meters, bool meter_thread, bool native)
        : meters_(meters),
          sink_(file, capacity, dither_bits, seed,
                meters.empty() ? orvo::audio::AudioFileSink::Measured()
                               : [this](Sample type, const void *rows, std::size_t n) { measure(type, rows, n); },
                native) {
        frame_bytes_ = orvo::render::sample_bytes(sink_.file_type()) * static_cast<std::size_t>(file.info().channels);
        if (!meters_.empty() && meter_thread)
            metering_ = std::make_unique<orvo::pipe::ChunkPipe>(
                [this](const unsigned char *rows, std::size_t bytes) {
                    meters_.feed(sink_.file_type(), reinterpret_cast<intptr_t>(rows), bytes / frame_bytes_);
                },
                kMeterSlots, kMeterSlotBytes);
    }
    void *rows() override { return sink_.rows(); }
    bool store(const float *const *blocks, std::size_t channels, std::size_t first, std::size_t frames) override {
        return sink_.store(blocks, channels, first, frames);
    }
    void keep_rows(bool keep) override { sink_.keep_rows(keep); }
    void write(int64_t first, int64_t end) override { sink_.write(first, end); }
    void finish() override {
        if (metering_)
            metering_->drain();
    }
    const orvo::audio::ClipCount &clips() const { return sink_.clips(); }

private:
    void measure(Sample type, const void *rows, std::size_t n) {
        if (metering_)
            metering_->push(rows, n * frame_bytes_);
        else
            meters_.feed(type, reinterpret_cast<intptr_t>(rows), n);
    }
    OutputMeters &meters_;
    std::size_t frame_bytes_ = 0;
    std::unique_ptr<orvo::pipe::ChunkPipe> metering_;
    orvo::audio::AudioFileSink sink_;
};

// An AudioFile as a render's source, read natively without the interpreter.
class NativeFileSource : public orvo::render::Source {
public:
    NativeFileSource(orvo::audio::SoundFile &file, int64_t capacity, bool native)
        : source_(file, capacity, native) {}
    NativeFileSource(orvo::audio::SoundFile &file, int64_t capacity, Sample type) : source_(file, capacity, type) {}
    int64_t fill() override { return source_.fill(); }
    void *rows() override { return source_.rows(); }

private:
    orvo::audio::AudioFileSource source_;
};

// What a render reports, said through the job's logger and progress callback.
class Reporter : public orvo::render::RenderListener {
public:
    Reporter(const nb::tuple &units, nb::handle logger, nb::handle callback, int64_t total)
        : units_(units), logger_(nb::borrow(logger)), callback_(nb::borrow(callback)), total_(total) {}
    void bad_latency(std::size_t unit, int32_t reported) override {
        nb::gil_scoped_acquire locked;
        logger_.attr("warning")(nb::str("VST [{}] reports a latency of {} samples, which cannot be right: "
                                        "rendered without latency compensation for it")
                                    .format(nb::str(units_[unit].attr("name")), reported));
    }
    void latency_changed(const std::vector<int32_t> &each, int64_t was, int64_t now) override {
        nb::gil_scoped_acquire locked;
        for (std::size_t i = 0; i < each.size(); ++i)
            logger_.attr("warning")(nb::str("VST [{}] reports a latency of {} samples now: the chain's latency "
                                            "changed from {} to {} samples after output was written; the "
                                            "render keeps compensating {}")
                                        .format(nb::str(units_[i].attr("name")), each[i], was, now, was));
    }
    void progress(int64_t done, bool final) override {
        if (callback_.is_none())
            return;
        auto now = std::chrono::steady_clock::now();
        if (!final && now - last_ < std::chrono::milliseconds(250))
            return;
        last_ = now;
        nb::gil_scoped_acquire locked;
        callback_(done, total_);
    }

private:
    const nb::tuple &units_;
    nb::object logger_, callback_;
    int64_t total_;
    std::chrono::steady_clock::time_point last_{};
};

// While a render with a tempo (or a MIDI input's tempo map) runs, its hosts
// answer the time record the renderer writes before each block (the
// transport hook).
struct DrivenTransport {
    std::vector<Rack *> racks;
    DrivenTransport(orvo::render::ChainRenderer &renderer, nb::handle hosts, nb::handle bpm, double rate,
                    std::vector<orvo::render::TempoPoint> map = {}) {
        if (bpm.is_none() && map.empty())
            return;
        std::vector<orvo::vst2::VstTimeInfo *> records;
        for (nb::handle host : hosts) {
            if (nb::isinstance<Rack>(host) &&
                std::find(racks.begin(), racks.end(), nb::inst_ptr<Rack>(host)) == racks.end()) {
                racks.push_back(nb::inst_ptr<Rack>(host));
                records.push_back(racks.back()->time_info);
            }
        }
        if (map.empty())
            renderer.drive_transport(records, rate, orvo::py::to_double(bpm));
        else
            renderer.drive_transport(records, rate, std::move(map));
        for (Rack *r : racks)
            r->transport_driven = true;
    }
    ~DrivenTransport() {
        for (Rack *r : racks)
            r->transport_driven = false;
    }
    DrivenTransport(const DrivenTransport &) = delete;
    DrivenTransport &operator=(const DrivenTransport &) = delete;
};

// Frames the progress callback is told the render will take (-1: unknown).
int64_t progress_total(nb::handle callback, nb::handle in_file, orvo::audio::SoundFile *native) {
    if (callback.is_none())
        return -1;
    return frames_left(in_file, native);
}

// The quality recipe named by a job's "src_quality".
orvo::render::SrcQuality src_quality_of(const std::string &name) {
    using Q = orvo::render::SrcQuality;
    static const std::pair<const char *, Q> names[] = {
        {"qq", Q::Quick}, {"lq", Q::Low}, {"mq", Q::Medium}, {"hq", Q::High}, {"vhq", Q::VeryHigh}};
    for (const auto &[text, q] : names)
        if (name == text)
            return q;
    throw std::invalid_argument("render.src_quality \"" + name +
                                "\" is not a conversion quality: give qq, lq, mq, hq or vhq");
}

// The rates of a render from `rate` (the input file's, or the MIDI input's)
// and the asked process and output rates (0: unchanged). An output rate
// given must be the output file's.
orvo::render::RenderRates render_rates(int64_t rate, int64_t process_rate, int64_t output_rate,
                                       const std::string &quality, nb::handle out_file) {
    orvo::render::RenderRates rates;
    rates.input = rate;
    rates.process = process_rate > 0 ? process_rate : rate;
    rates.output = output_rate > 0 ? output_rate : rate;
    rates.quality = src_quality_of(quality);
    const int64_t file_rate = orvo::py::to_int64(out_file.attr("samplerate"));
    if (output_rate > 0 && file_rate != rates.output)
        throw std::invalid_argument("the output file was opened at " + std::to_string(file_rate) +
                                    " Hz, but the render writes " + std::to_string(rates.output) +
                                    " Hz: open it at the output rate");
    return rates;
}

// A list of channel numbers from Python (ints), or empty for None.
std::vector<int32_t> channel_list(nb::handle list) {
    std::vector<int32_t> out;
    if (list.is_none())
        return out;
    for (nb::handle v : list) {
        const int64_t n = orvo::py::to_int64(v);
        if (n < INT32_MIN || n > INT32_MAX) {
            PyErr_Format(PyExc_ValueError, "channel number %lld is out of range", static_cast<long long>(n));
            raise_current();
        }
        out.push_back(static_cast<int32_t>(n));
    }
    return out;
}

// The chain's positions with their routes: `routes` is None (every unit as
// it comes) or one item per unit of the chain, None or (inputs, outputs,
// lanes, key): inputs and outputs lists of channel numbers or None (see
// orvo::render::Route), lanes None or the EffectUnits of a dual-mono
// position (one per signal channel, the chain's unit first), key None or an
// open key file (its frames feed the position's key blocks). `keep` gets
// every unit in the renderer's order; `keys` gets (position, file) per key.
std::vector<orvo::render::Stage> stages_of(const nb::tuple &units, nb::handle routes, int64_t block,
                                           nb::list &keep, std::vector<std::pair<std::size_t, nb::object>> &keys) {
    std::vector<orvo::render::Stage> stages;
    const std::vector<orvo::unit::UnitCore *> cores = chain_cores(units, block);
    std::vector<nb::handle> items;
    if (!routes.is_none()) {
        for (nb::handle r : routes)
            items.push_back(r);
        if (items.size() != cores.size()) {
            PyErr_Format(PyExc_ValueError, "routes must hold one item per unit of the chain (%zu), not %zu",
                         cores.size(), items.size());
            raise_current();
        }
    }
    for (std::size_t i = 0; i < cores.size(); ++i) {
        orvo::render::Stage stage;
        stage.units.push_back(cores[i]);
        nb::object lanes = nb::none();
        if (!items.empty() && !items[i].is_none()) {
            nb::sequence item = nb::borrow<nb::sequence>(items[i]);
            if (nb::len(item) != 4) {
                PyErr_SetString(PyExc_ValueError, "a route is (inputs, outputs, lanes, key)");
                raise_current();
            }
            stage.route.inputs = channel_list(item[0]);
            stage.route.outputs = channel_list(item[1]);
            lanes = item[2];
            if (!lanes.is_none()) {
                stage.units = chain_cores(nb::tuple(lanes), block);
                stage.per_channel = true;
            }
            nb::object key = item[3];
            if (!key.is_none())
                keys.emplace_back(i, key);
        }
        // `keep` lists the units in the order of the stages' units.
        if (lanes.is_none())
            keep.append(units[i]);
        else
            for (nb::handle u : lanes)
                keep.append(u);
        stages.push_back(std::move(stage));
    }
    return stages;
}

// Raises ValueError unless `block` lies in 1..INT32_MAX frames.
void check_block(int64_t block) {
    if (block < 1 || block > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "buffer_size must lie in 1..%d frames, not %lld", INT32_MAX,
                     static_cast<long long>(block));
        raise_current();
    }
}

// The units of the stages, all of them and per chain position (its lanes).
struct StageUnits {
    std::vector<orvo::unit::UnitCore *> cores;
    std::vector<std::vector<orvo::unit::UnitCore *>> positions;
};

// The units of `stages`; raises ValueError when one unit (named from `kept`)
// stands twice in the chain.
StageUnits stage_units(const std::vector<orvo::render::Stage> &stages, nb::list &kept) {
    StageUnits out;
    for (const orvo::render::Stage &stage : stages) {
        out.cores.insert(out.cores.end(), stage.units.begin(), stage.units.end());
        out.positions.push_back(stage.units);
    }
    const std::vector<orvo::unit::UnitCore *> &cores = out.cores;
    for (std::size_t i = 0; i < cores.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (cores[i] == cores[j]) {
                PyErr_Format(PyExc_ValueError,
                             "the chain holds the same EffectUnit twice (VST [%s]): a unit processes in "
                             "place, so create one EffectUnit per chain position",
                             name_of(kept[i]).c_str());
                raise_current();
            }
    return out;
}

// Frames left in a seekable input file; -1 without one or when it cannot seek.
int64_t frames_left(nb::handle in_file) {
    return !in_file.is_none() && truthy(in_file.attr("seekable")())
               ? orvo::py::to_int64(in_file.attr("frames")) - orvo::py::to_int64(in_file.attr("tell")())
               : -1;
}

// Key files and the feeds made from them, kept for the whole render.
struct KeyInputs {
    std::vector<std::unique_ptr<orvo::py::audio_files::InUse>> files; // AudioFile keys, held for the render
    std::vector<std::unique_ptr<orvo::render::Source>> sources;
    std::vector<std::unique_ptr<orvo::render::KeyFeed>> feeds;
};

// Makes the key feed of each (chain position, open key file: an AudioFile,
// read natively, or a soundfile object), read in float32 chunks of `capacity`
// frames, and hands its blocks to the renderer.
void add_key_feeds(orvo::render::ChainRenderer &renderer, std::vector<std::pair<std::size_t, nb::object>> &key_files,
                   KeyInputs &keys, int64_t capacity, int64_t main_length, bool compensate, int64_t max_latency) {
    for (auto &[position, file] : key_files) {
        const int64_t key_channels = orvo::py::to_int64(file.attr("channels"));
        auto held = std::make_unique<orvo::py::audio_files::InUse>(file);
        if (held->file) {
            keys.sources.push_back(std::make_unique<NativeFileSource>(*held->file, capacity, Sample::Float32));
            keys.files.push_back(std::move(held));
        } else {
            nb::module_ np = nb::module_::import_("numpy");
            nb::object rows = np.attr("empty")(nb::make_tuple(capacity, key_channels), "dtype"_a = "float32");
            keys.sources.push_back(std::make_unique<FileSource>(file, rows, capacity, Sample::Float32));
        }
        keys.feeds.push_back(std::make_unique<orvo::render::KeyFeed>(
            renderer, position, *keys.sources.back(), static_cast<int>(key_channels), capacity, main_length,
            compensate, max_latency));
        if (!keys.feeds.back()->ok())
            throw std::bad_alloc();
        renderer.set_key(position, keys.feeds.back()->blocks(), keys.feeds.back().get());
    }
}

// A render's MIDI input (its events, end and tempo map) and its input rate.
struct MidiInput {
    orvo::events::Schedule schedule;
    int64_t end = 0;
    double rate = 0.0;
    std::vector<orvo::render::TempoPoint> tempo_map;
};

// Reads `midi` (events, end, tempo map or None, rate) into `input`, and the
// rate: the input file's, or the MIDI input's without one.
void read_midi(MidiInput &input, nb::handle midi, nb::handle in_file,
               const std::vector<orvo::unit::UnitCore *> &cores, int64_t process_rate) {
    if (in_file.is_none() && midi.is_none())
        throw std::invalid_argument("a render needs an input file or a MIDI input");
    if (!midi.is_none()) {
        if (cores.empty())
            throw std::invalid_argument("a MIDI input needs an instrument in the chain");
        nb::sequence parts = nb::borrow<nb::sequence>(midi);
        orvo::py::events::fill_schedule(input.schedule, parts[0]);
        input.schedule.sort();
        input.end = orvo::py::to_index64(parts[1]);
        input.schedule.finish(input.end);
        if (!nb::object(parts[2]).is_none())
            input.tempo_map = orvo::py::events::tempo_points(parts[2]);
        if (in_file.is_none())
            input.rate = orvo::py::to_double(parts[3]);
    }
    if (!in_file.is_none())
        input.rate = orvo::py::to_double(in_file.attr("samplerate"));
    if (!midi.is_none() && process_rate > 0 && process_rate != static_cast<int64_t>(input.rate))
        throw std::invalid_argument("a MIDI input plays at its own rate: give it as the process rate");
}

// Automation hooks, each with its chain position (-1 for the lanes after a
// position's first unit).
using AutomationHooks = std::vector<std::pair<int64_t, std::unique_ptr<orvo::automation::AutomationHook>>>;

// Adds one hook per unit for each (chain position, lanes) of `automation`:
// every instance of a dual-mono position gets the same values; the first
// one's hook keeps what was sent when `keep_sent`.
void add_automation(orvo::render::ChainRenderer &renderer, nb::handle automation,
                    const std::vector<std::vector<orvo::unit::UnitCore *>> &position_units, int32_t control_interval,
                    bool keep_sent, AutomationHooks &automated) {
    if (automation.is_none())
        return;
    for (nb::handle item : automation) {
        nb::sequence pair = nb::borrow<nb::sequence>(item);
        const int64_t at = orvo::py::to_index64(pair[0]);
        if (at < 0 || static_cast<std::size_t>(at) >= position_units.size())
            throw std::out_of_range("automation for chain position " + std::to_string(at) + " of a chain of " +
                                    std::to_string(position_units.size()) + " units");
        bool first = true;
        for (orvo::unit::UnitCore *lane : position_units[static_cast<std::size_t>(at)]) {
            auto hook = std::make_unique<orvo::automation::AutomationHook>(*lane, control_interval, first && keep_sent);
            orvo::py::automation::fill_hook(*hook, pair[1]);
            renderer.add_hook(hook.get());
            automated.emplace_back(first ? at : -1, std::move(hook));
            first = false;
        }
    }
}

// Input samples this process has rendered with libsndfile's conversions.
std::atomic<int64_t> g_libsndfile_samples{0};

// Whether the files are converted natively: once the renders of this process
// (this one included) are long enough to pay for the probes, run here (once
// per process and format, without the lock), so a batch of short clips
// switches after its first few; libsndfile's own conversions before, which
// write the same bytes.
bool convert_natively(orvo::audio::SoundFile *native_in, orvo::audio::SoundFile *native_out, int64_t midi_end,
                      int64_t channels) {
    const int64_t input_frames = native_in ? native_in->info().frames : midi_end;
    const int64_t samples = std::max<int64_t>(input_frames, 0) * channels;
    const bool natively = samples >= orvo::audio::kNativeConversionSamples ||
                          g_libsndfile_samples.load(std::memory_order_relaxed) >= orvo::audio::kNativeConversionSamples;
    if (!natively)
        g_libsndfile_samples.fetch_add(samples, std::memory_order_relaxed);
    if (natively) {
        nb::gil_scoped_release unlocked;
        if (native_in)
            orvo::audio::native_read_exact(native_in->info().format);
        if (native_out)
            orvo::audio::native_write_exact(native_out->info().format);
    }
    return natively;
}

// The sample types the render reads and writes its files with.
SampleTypes end_types(nb::handle in_file, nb::handle out_file, orvo::audio::SoundFile *native_in,
                      orvo::audio::SoundFile *native_out, bool natively) {
    SampleTypes types;
    if ((!in_file.is_none() && !native_in) || !native_out)
        types = sample_types(native_in ? nb::handle(nb::none()) : in_file, native_out ? nb::handle(nb::none()) : out_file);
    if (in_file.is_none())
        types.read = Sample::Float32; // silence: the narrowest float the units take as is
    else if (native_in)
        types.read = orvo::audio::AudioFileSource::type_for(*native_in, natively);
    if (native_out)
        types.write = Sample::Float32; // the sink converts (output_stage.h)
    return types;
}

// A NumPy chunk buffer of `capacity` frames of `width` samples of `type`.
nb::object chunk_buffer(Sample type, int64_t capacity, int64_t width) {
    nb::module_ numpy = nb::module_::import_("numpy");
    return numpy.attr("empty")(nb::make_tuple(capacity, width), "dtype"_a = dtype_of(type));
}

// Where a render reads from and writes to: the source of the input (a file,
// or silence), the sink of the output file, their sample types and the
// frames of their chunks.
struct RenderEnds {
    SampleTypes types;
    int64_t capacity = 0;
    std::unique_ptr<orvo::render::Source> source;
    std::unique_ptr<orvo::render::Sink> sink;
    NativeFileSink *native_sink = nullptr; // the sink when it writes an AudioFile
    FileSink *file_sink = nullptr;         // the sink when it writes a soundfile object
};

// What the ends of a render are made from.
struct EndFiles {
    nb::handle in_file;
    nb::handle out_file;
    orvo::audio::SoundFile *native_in;
    orvo::audio::SoundFile *native_out;
    int64_t channels;
    int64_t out_channels;
    int64_t midi_end;
};

// Makes the source and the sink of a render; AudioFile objects are read and
// written natively, soundfile objects through NumPy chunk buffers.
void open_ends(RenderEnds &ends, const EndFiles &files, int64_t block, OutputMeters &measure, bool dither,
               uint64_t dither_seed) {
    const auto [in_file, out_file, native_in, native_out, channels, out_channels, midi_end] = files;
    if (!native_out && dither)
        throw std::invalid_argument("dither is applied when writing an AudioFile");
    // Dither applies to integer files of 8 to 24 bits; other files are written as they are.
    const int dither_bits = dither ? orvo::audio::dither_bits(native_out->info().format) : 0;
    const bool natively = convert_natively(native_in, native_out, midi_end, channels);
    const SampleTypes types = ends.types = end_types(in_file, out_file, native_in, native_out, natively);
    // A native sink renders float32 rows, but what the chunk costs in the
    // caches and per read and write is the samples of the files.
    const Sample written = native_out ? orvo::audio::AudioFileSink::file_type_for(native_out->info().format, dither_bits,
                                                                                  natively)
                                      : types.write;
    const std::size_t widest = std::max(orvo::render::sample_bytes(types.read), orvo::render::sample_bytes(written));
    const int64_t capacity = ends.capacity =
        chunk_frames_for(block, std::max(channels, out_channels) * static_cast<int64_t>(widest));
    if (native_out && native_out->info().channels != out_channels)
        throw std::invalid_argument("the output file has another number of channels than the render");
    if (in_file.is_none())
        ends.source = std::make_unique<orvo::render::SilenceSource>(midi_end, static_cast<int>(channels), capacity,
                                                                    types.read);
    else if (native_in)
        ends.source = std::make_unique<NativeFileSource>(*native_in, capacity, natively);
    else
        ends.source = std::make_unique<FileSource>(in_file, chunk_buffer(types.read, capacity, channels), capacity,
                                                   types.read);
    const std::size_t out_frame_bytes = orvo::render::sample_bytes(types.write) * static_cast<std::size_t>(out_channels);
    const bool one_slot = in_file.is_none()
                              ? static_cast<uint64_t>(midi_end) * out_frame_bytes <= kMeterSlotBytes
                              : fits_one_slot(in_file, native_in, out_frame_bytes);
    if (native_out) {
        auto made = std::make_unique<NativeFileSink>(*native_out, capacity, dither_bits, dither_seed, measure,
                                                     !measure.empty() && !one_slot, natively);
        ends.native_sink = made.get();
        ends.sink = std::move(made);
    } else {
        auto made = std::make_unique<FileSink>(out_file, chunk_buffer(types.write, capacity, out_channels), capacity,
                                               types.write, out_channels, measure, !measure.empty() && !one_slot);
        ends.file_sink = made.get();
        ends.sink = std::move(made);
        ends.types.write = Sample::Float32; // the sink converts and counts
    }
}

// Frames the progress callback counts to, at the process rate (-1: unknown
// or no callback).
int64_t progress_frames(nb::handle progress_callback, nb::handle in_file, orvo::audio::SoundFile *native_in,
                        int64_t midi_end, const orvo::render::RenderRates &rates) {
    int64_t total = in_file.is_none() ? (progress_callback.is_none() ? -1 : midi_end)
                                      : progress_total(progress_callback, in_file, native_in);
    if (total > 0)
        total = orvo::render::converted_length(total, rates.input, rates.process);
    return total;
}

// Appends (chain position, sent columns) of each position's first hook to `sent`.
void report_sent(nb::handle sent, const AutomationHooks &automated) {
    if (sent.is_none())
        return;
    for (const auto &[at, hook] : automated)
        if (at >= 0)
            sent.attr("append")(nb::make_tuple(at, orvo::py::automation::sent_columns(*hook)));
}

// (count, first frame, its channel, peak, non-finite count, first frame, its
// channel) of the output's clips and non-finite samples (see ClipCount).
nb::tuple clips_of(const RenderEnds &ends) {
    const orvo::audio::ClipCount &c = ends.native_sink ? ends.native_sink->clips() : ends.file_sink->clips();
    return nb::make_tuple(c.count, c.first_frame, c.first_channel, c.peak, c.non_finite, c.first_non_finite_frame,
                          c.first_non_finite_channel);
}

// Renders the rest of the open input file through the chain into the open
// output file; returns (frames written, latency compensated, tail frames).
// What was rendered before a failing block is written. With `midi` (events,
// end, tempo map or None, sample rate) and no input file, the input is
// silence of `end` frames at that rate, made natively.
nb::tuple render_file(nb::handle chain, nb::handle in_file, nb::handle out_file, int64_t channels, int64_t block,
                      nb::handle progress_callback, bool compensate, int64_t tail, int64_t max_tail,
                      int64_t quiet_frames, int64_t max_latency, nb::handle logger, nb::handle hosts,
                      nb::handle bpm, nb::handle meters, nb::handle midi, nb::handle automation,
                      int32_t control_interval, nb::handle sent, int64_t output_rate,
                      int64_t process_rate, const std::string &src_quality, nb::handle routes,
                      int64_t out_channels, bool dither, uint64_t dither_seed) {
    if (out_channels < 0)
        out_channels = channels;
    OutputMeters measure(meters, out_channels);
    check_block(block);
    // Held for the whole render: the chain list may change meanwhile.
    const nb::tuple units = nb::tuple(nb::borrow(chain));
    nb::list kept; // every unit of the render, dual-mono lanes included
    std::vector<std::pair<std::size_t, nb::object>> key_files;
    std::vector<orvo::render::Stage> stages = stages_of(units, routes, block, kept, key_files);
    const StageUnits chained = stage_units(stages, kept);
    const std::vector<orvo::unit::UnitCore *> &cores = chained.cores;
    // Key blocks are known once their feeds exist: they are made first.
    const int64_t key_capacity = chunk_frames_for(block, static_cast<int64_t>(sizeof(float)));
    KeyInputs keys;
    const int64_t main_length = frames_left(in_file);
    orvo::render::ChainRenderer renderer(std::move(stages), static_cast<int>(channels), static_cast<int>(out_channels),
                                         static_cast<int32_t>(block));
    add_key_feeds(renderer, key_files, keys, key_capacity, main_length, compensate, max_latency);
    if (!renderer.ok())
        throw std::bad_alloc();
    // A MIDI input: the first unit plays the events and the transport follows the map.
    MidiInput input;
    std::unique_ptr<orvo::events::EventHook> event_hook;
    read_midi(input, midi, in_file, cores, process_rate);
    const orvo::render::RenderRates rates =
        render_rates(static_cast<int64_t>(input.rate), process_rate, output_rate, src_quality, out_file);
    // The plug-ins and the transport run at the process rate.
    const DrivenTransport transport(renderer, hosts, bpm, static_cast<double>(rates.process),
                                    std::move(input.tempo_map));
    if (!midi.is_none()) {
        event_hook = std::make_unique<orvo::events::EventHook>(*cores.front(), input.schedule);
        renderer.add_hook(event_hook.get());
    }
    AutomationHooks automated;
    add_automation(renderer, automation, chained.positions, control_interval, !sent.is_none(), automated);
    const NativeAnswers answered(cores, hosts);

    // Neither file can be closed, sought or told while the render runs (InUse).
    const orvo::py::audio_files::InUse using_in(in_file.is_none() ? nb::handle(nb::none()) : in_file);
    const orvo::py::audio_files::InUse using_out(out_file);
    RenderEnds ends;
    open_ends(ends, EndFiles{in_file, out_file, using_in.file, using_out.file, channels, out_channels, input.end},
              block, measure, dither, dither_seed);
    Reporter reporter(units, logger, progress_callback,
                      progress_frames(progress_callback, in_file, using_in.file, input.end, rates));
    orvo::render::FileRenderOptions options;
    options.compensate = compensate;
    options.tail = tail;
    options.max_tail = max_tail;
    options.quiet_frames = quiet_frames;
    options.max_latency = max_latency;
    orvo::render::RateStage stage(*ends.source, ends.types.read, *ends.sink, ends.types.write,
                                  static_cast<int>(channels), static_cast<int>(out_channels), ends.capacity, rates);
    orvo::render::FileRender render(renderer, stage.source(), stage.sink(), stage.read(), stage.write(),
                                    ends.capacity, options, reporter);
    orvo::render::FileRenderResult done;
    {
        nb::gil_scoped_release unlocked;
        done = render.run();
        // Endings the render stopped before still reach the instrument.
        if (event_hook)
            event_hook->flush();
    }
    // With an output conversion, the frames the file got.
    if (rates.output != rates.process)
        done.written = static_cast<orvo::render::ResampleSink &>(stage.sink()).written();
    report_sent(sent, automated);
    return nb::make_tuple(done.written, done.latency, done.tail, clips_of(ends));
}

} // namespace

// The meters' bindings (meters.cpp).
void bind_meters(nb::module_ &m);

NB_MODULE(_render_native, m) {
    m.doc() = "The native side of orvo_vst.render_job: the chunk loop of a file render and the meters.";
    bind_meters(m);
    orvo::py::audio_files::bind(m);

    m.def("render_file", &render_file,
          nb::sig("def render_file(chain: collections.abc.Sequence[orvo_vst.effect_unit.EffectUnit], "
                  "in_file: AudioFile | typing.Any | None, out_file: AudioFile | typing.Any, "
                  "channels: int, block_size: int, progress: collections.abc.Callable[[int, int], object] | None, "
                  "compensate: bool = False, tail: int = 0, max_tail: int = 0, quiet_frames: int = 0, "
                  "max_latency: int = 0, logger: logging.Logger | None = None, "
                  "hosts: collections.abc.Sequence[orvo_vst.effect_rack.EffectRack] = (), bpm: float | None = None, "
                  "meters: collections.abc.Sequence[LoudnessMeter | LevelMeter] = (), "
                  "midi: tuple[typing.Any, int, typing.Any, float] | None = None, "
                  "automation: collections.abc.Sequence[tuple[int, collections.abc.Sequence[tuple]]] | None = None, "
                  "control_interval: int = 32, sent: list[typing.Any] | None = None, output_rate: int = 0, "
                  "process_rate: int = 0, src_quality: str = 'vhq', "
                  "routes: collections.abc.Sequence[tuple | None] | None = None, out_channels: int = -1, "
                  "dither: bool = False, dither_seed: int = 0) "
                  "-> tuple[int, int, int, tuple[int, int, int, float, int, int, int]]"),
          "chain"_a, "in_file"_a.none(), "out_file"_a, "channels"_a, "block_size"_a,
          "progress"_a.none(), "compensate"_a = false, "tail"_a = 0, "max_tail"_a = 0, "quiet_frames"_a = 0,
          "max_latency"_a = 0, "logger"_a.none() = nb::none(), "hosts"_a = nb::tuple(), "bpm"_a.none() = nb::none(),
          "meters"_a = nb::tuple(), "midi"_a.none() = nb::none(), "automation"_a.none() = nb::none(),
          "control_interval"_a = 32, "sent"_a.none() = nb::none(), "output_rate"_a = 0, "process_rate"_a = 0,
          "src_quality"_a = "vhq", "routes"_a.none() = nb::none(), "out_channels"_a = -1, "dither"_a = false,
          "dither_seed"_a = 0,
          "Render the rest of an open input file through the chain into an open output file;\n"
          "midi=(events, end, tempo rows or None, sample rate): the first unit plays the\n"
          "(sample position, bytes) events; with in_file None the input is silence of the\n"
          "MIDI's length (end frames) at that rate;\n"
          "automation=[(chain position, lanes), ...]: parameter lanes set between sub-blocks\n"
          "every control_interval frames along ramps (see EffectUnit.process); with a list as\n"
          "sent, (chain position, (positions, indexes, values)) of each unit is appended to it;\n"
          "process_rate: the rate the units run at (0: the input's), the input converted to it;\n"
          "output_rate: the output file's rate (0: the input's), the chain's output converted to\n"
          "it; src_quality: qq, lq, mq, hq, vhq;\n"
          "routes: None, or per unit None or (inputs, outputs, dual-mono units, open key file);\n"
          "out_channels: channels of the output file (-1: those of the input);\n"
          "outputs are counted for clipping and non-finite samples and, with dither, integer\n"
          "AudioFile outputs of 8 to 24 bits get TPDF dither of one step from a generator\n"
          "seeded with dither_seed;\n"
          "returns (frames written, latency compensated, tail frames, clips): clips is\n"
          "(count, first frame, its channel, peak, non-finite count, first frame, its channel).");
    m.def(
        "sample_types",
        [](nb::handle in_file, nb::handle out_file) {
            const SampleTypes t = sample_types(in_file, out_file);
            return std::make_tuple(std::string(dtype_of(t.read)), std::string(dtype_of(t.write)));
        },
        nb::sig("def sample_types(in_file: typing.Any, out_file: typing.Any) -> tuple[str, str]"),
        "in_file"_a, "out_file"_a,
        "(read dtype, write dtype) that effect_unit_chain_process_file would use for these files.");
    m.def(
        "conversion_built_out",
        []() -> nb::object {
            const char *why = orvo::render::conversion_built_out();
            return why ? nb::object(nb::str(why)) : nb::none();
        },
        nb::sig("def conversion_built_out() -> str | None"),
        "None when this build converts sample rates; else why it cannot and how to get it.");
}
