// Module orvo_vst.render_job: RenderJob, which renders audio files through a
// chain of plug-ins described by a JSON job, with optional normalisation.
//
// The job itself (reading the JSON, building the chain, opening files, the
// temporary output, normalisation) is Python: orvo_vst._job, whose functions
// become RenderJob's methods when this module is imported. This file holds the
// class shell and the hot paths: the chunk loop that reads an open input file,
// runs the chain natively block by block with the interpreter lock released,
// and writes the open output file; and the level meter.
//
// Files are read in their own sample type (16-bit and 32-bit PCM, float) and
// PCM files written as integers, converted natively, where that gives exactly
// the samples of float64 reads and float32 writes (see render_io.h).
#include "convert.h"
#include "events_api.h"
#include "render_io.h"
#include "meters_api.h"
#include "render_stream.h"
#include "rack_api.h"
#include "unit_api.h"

#include <chunk_pipe.h>
#include <render_core.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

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

struct RenderJob {};

// Bytes of the larger of the two chunk buffers (input samples, output
// samples): large enough that the per-chunk calls are amortised, small
// enough to stay in the CPU's caches (see bench/README.md).
constexpr int64_t kChunkBytes = 256 * 1024;

// Frames read and written per chunk: whole blocks, at least one, filling
// about kChunkBytes for a frame of `frame_bytes` (the larger sample type).
int64_t chunk_frames_for(int64_t block, int64_t frame_bytes) {
    return block * std::max<int64_t>(1, kChunkBytes / (block * frame_bytes));
}

struct ProgressReporter {
    nb::object callback;
    int64_t total = -1;
    std::chrono::steady_clock::time_point last{};

    void report(int64_t done, bool final) {
        if (callback.is_none())
            return;
        auto now = std::chrono::steady_clock::now();
        if (!final && now - last < std::chrono::milliseconds(250))
            return;
        last = now;
        callback(done, total);
    }
};

template <class In, class Out>
void render_typed(orvo::render::ChainRenderer &r, intptr_t in, intptr_t out, std::size_t n, std::size_t &done) {
    r.render(reinterpret_cast<const In *>(in), reinterpret_cast<Out *>(out), n, done);
}

template <class In>
void render_from(orvo::render::ChainRenderer &r, Sample write, intptr_t in, intptr_t out, std::size_t n,
                 std::size_t &done) {
    switch (write) {
    case Sample::Int16:
        return render_typed<In, int16_t>(r, in, out, n, done);
    case Sample::Int32:
        return render_typed<In, int32_t>(r, in, out, n, done);
    default:
        break;
    }
    render_typed<In, float>(r, in, out, n, done);
}

void render_chunk(orvo::render::ChainRenderer &r, const SampleTypes &t, intptr_t in, intptr_t out,
                  std::size_t n, std::size_t &done) {
    switch (t.read) {
    case Sample::Int16:
        return render_from<int16_t>(r, t.write, in, out, n, done);
    case Sample::Int32:
        return render_from<int32_t>(r, t.write, in, out, n, done);
    case Sample::Float32:
        return render_from<float>(r, t.write, in, out, n, done);
    case Sample::Float64:
        break;
    }
    render_from<double>(r, t.write, in, out, n, done);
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
        if (!u->core.effect->processReplacing) {
            PyErr_Format(PyExc_RuntimeError, "VST [%s] has no processReplacing function: it cannot render",
                         name_of(unit).c_str());
            raise_current();
        }
        const bool has_outputs = !u->core.own_outputs.empty() || u->core.num_outputs() <= 0;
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

// What a file render does beyond streaming frame for frame.
struct RenderOptions {
    bool compensate = false; // drop the chain's latency from the start, feed as much silence after
    int64_t tail = 0;        // frames of silence rendered after the input; kQuietTail: until quiet
    int64_t max_tail = 0;    // kQuietTail: at most this many frames
    int64_t quiet_frames = 0; // kQuietTail: stop once every channel stayed quiet this long
    int64_t max_latency = 0;  // a unit reporting more (or less than 0) is not compensated
};
constexpr int64_t kQuietTail = -1;
// -96 dBFS, the level below which a tail counts as silent.
constexpr double kQuietLevel = 1.5848931924611134e-05;

// Largest magnitude of a run of interleaved samples, on the float scale.
template <class T> double peak_of(const T *p, std::size_t n) {
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = std::fabs(static_cast<double>(p[i]));
        m = v > m ? v : m;
    }
    if constexpr (std::is_same_v<T, int16_t>)
        return m / 32768.0;
    else if constexpr (std::is_same_v<T, int32_t>)
        return m / 2147483648.0;
    else
        return m;
}

// Frames at the end of `n` interleaved frames during which every channel stayed quiet.
template <class T> int64_t quiet_run_at_end(const T *p, std::size_t n, std::size_t ch, int64_t run) {
    for (std::size_t f = 0; f < n; ++f)
        run = peak_of(p + f * ch, ch) < kQuietLevel ? run + 1 : 0;
    return run;
}

int64_t quiet_run(Sample write, intptr_t data, std::size_t n, std::size_t ch, int64_t run) {
    switch (write) {
    case Sample::Int16:
        return quiet_run_at_end(reinterpret_cast<const int16_t *>(data), n, ch, run);
    case Sample::Int32:
        return quiet_run_at_end(reinterpret_cast<const int32_t *>(data), n, ch, run);
    default:
        return quiet_run_at_end(reinterpret_cast<const float *>(data), n, ch, run);
    }
}

std::size_t sample_bytes(Sample s) {
    switch (s) {
    case Sample::Int16:
        return 2;
    case Sample::Int32:
    case Sample::Float32:
        return 4;
    case Sample::Float64:
        break;
    }
    return 8;
}

// The chain's latency: the sum of what its units report, leaving out (with a
// warning each) reports that cannot be right.
int64_t chain_latency(const std::vector<int32_t> &each, const nb::tuple &units, int64_t limit,
                      nb::handle logger, std::vector<bool> &warned) {
    int64_t total = 0;
    for (std::size_t i = 0; i < each.size(); ++i) {
        if (each[i] >= 0 && each[i] <= limit) {
            total += each[i];
        } else if (!warned[i]) {
            warned[i] = true;
            logger.attr("warning")(nb::str("VST [{}] reports a latency of {} samples, which cannot be right: "
                                           "rendered without latency compensation for it")
                                       .format(nb::str(units[i].attr("name")), each[i]));
        }
    }
    return total;
}

// Written but not yet measured, at most: kMeterSlots slots of at least
// kMeterSlotBytes each (see ChunkPipe). Fewer, larger hand-overs cost fewer
// thread wake-ups; a slot may exceed its size by one chunk.
constexpr std::size_t kMeterSlots = 3;
constexpr std::size_t kMeterSlotBytes = 4 << 20;

// Whether the rest of `file`, written in frames of `frame_bytes`, fits one
// metering slot (unknown for a file that cannot seek: no).
bool fits_one_slot(nb::handle file, std::size_t frame_bytes) {
    if (!truthy(file.attr("seekable")()))
        return false;
    const int64_t rest = orvo::py::to_int64(file.attr("frames")) - orvo::py::to_int64(file.attr("tell")());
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
        switch (type) {
        case Sample::Int16:
            return feed_all(reinterpret_cast<const int16_t *>(rows), n);
        case Sample::Int32:
            return feed_all(reinterpret_cast<const int32_t *>(rows), n);
        default:
            return feed_all(reinterpret_cast<const float *>(rows), n);
        }
    }
};

// Renders the rest of the open input file through the chain into the open
// output file; returns (frames written, latency compensated, tail frames).
// What was rendered before a failing block is written.
nb::tuple render_file(nb::handle chain, nb::handle in_file, nb::handle out_file, int64_t channels, int64_t block,
                      nb::handle progress_callback, bool compensate, int64_t tail, int64_t max_tail,
                      int64_t quiet_frames, int64_t max_latency, nb::handle logger, nb::handle hosts,
                      nb::handle bpm, nb::handle meters, nb::handle midi) {
    OutputMeters measure(meters, channels);
    if (block < 1 || block > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "buffer_size must lie in 1..%d frames, not %lld", INT32_MAX,
                     static_cast<long long>(block));
        raise_current();
    }
    // Held for the whole render: the chain list may change meanwhile.
    const nb::tuple units = nb::tuple(nb::borrow(chain));
    const std::vector<orvo::unit::UnitCore *> cores = chain_cores(units, block);
    orvo::render::ChainRenderer renderer(cores, static_cast<int>(channels), static_cast<int32_t>(block));
    if (!renderer.ok())
        throw std::bad_alloc();

    // The transport, when a tempo is given: every host of the chain answers
    // the record the renderer writes before each block.
    std::vector<Rack *> driven;
    if (!bpm.is_none()) {
        std::vector<orvo::vst2::VstTimeInfo *> records;
        for (nb::handle host : hosts) {
            if (nb::isinstance<Rack>(host)) {
                driven.push_back(nb::inst_ptr<Rack>(host));
                records.push_back(driven.back()->time_info);
            }
        }
        renderer.drive_transport(records, orvo::py::to_double(in_file.attr("samplerate")),
                                 orvo::py::to_double(bpm));
    }
    // A MIDI input, (events, end, tempo map): the input is silence of its
    // length, the first unit plays the events and the transport follows the map.
    orvo::events::Schedule schedule;
    std::unique_ptr<orvo::render::TransportHook> tempo_hook;
    std::unique_ptr<orvo::events::EventHook> event_hook;
    if (!midi.is_none()) {
        if (cores.empty())
            throw std::invalid_argument("a MIDI input needs an instrument in the chain");
        nb::sequence parts = nb::borrow<nb::sequence>(midi);
        orvo::py::events::fill_schedule(schedule, parts[0]);
        schedule.sort();
        schedule.finish(orvo::py::to_index64(parts[1]));
        if (!nb::object(parts[2]).is_none()) {
            std::vector<orvo::vst2::VstTimeInfo *> records;
            for (nb::handle host : hosts) {
                if (nb::isinstance<Rack>(host)) {
                    driven.push_back(nb::inst_ptr<Rack>(host));
                    records.push_back(driven.back()->time_info);
                }
            }
            tempo_hook = std::make_unique<orvo::render::TransportHook>(
                records, orvo::py::to_double(in_file.attr("samplerate")),
                orvo::py::events::tempo_points(parts[2]));
            renderer.add_hook(tempo_hook.get());
        }
        event_hook = std::make_unique<orvo::events::EventHook>(*cores.front(), schedule);
        renderer.add_hook(event_hook.get());
    }
    struct Undrive {
        std::vector<Rack *> &racks;
        ~Undrive() {
            for (Rack *r : racks)
                r->transport_driven = false;
        }
    } undrive{driven};
    for (Rack *r : driven)
        r->transport_driven = true;

    nb::module_ numpy = nb::module_::import_("numpy");
    const SampleTypes types = sample_types(in_file, out_file);
    const int64_t capacity = chunk_frames_for(
        block, channels * static_cast<int64_t>(std::max(sample_bytes(types.read), sample_bytes(types.write))));
    nb::object in_buf = numpy.attr("empty")(nb::make_tuple(capacity, channels), "dtype"_a = dtype_of(types.read));
    nb::object out_buf = numpy.attr("empty")(nb::make_tuple(capacity, channels), "dtype"_a = dtype_of(types.write));
    const auto in_data = static_cast<intptr_t>(data_address(in_buf));
    const auto out_data = static_cast<intptr_t>(data_address(out_buf));
    const std::size_t in_frame_bytes = sample_bytes(types.read) * static_cast<std::size_t>(channels);
    orvo::py::render_stream::Stream reader(in_file, in_buf, capacity, types.read, false);
    orvo::py::render_stream::Stream writer(out_file, out_buf, capacity, types.write, true);
    const std::size_t out_frame_bytes = sample_bytes(types.write) * static_cast<std::size_t>(channels);
    // The meters measure on a thread of their own, a few chunks behind the
    // writing; for an input that fits one slot, the thread would cost more
    // than it saves (a batch of short clips): they measure in this thread.
    std::unique_ptr<orvo::pipe::ChunkPipe> metering;
    if (!measure.empty() && !fits_one_slot(in_file, out_frame_bytes))
        metering = std::make_unique<orvo::pipe::ChunkPipe>(
            [&measure, &types, out_frame_bytes](const unsigned char *rows, std::size_t bytes) {
                measure.feed(types.write, reinterpret_cast<intptr_t>(rows), bytes / out_frame_bytes);
            },
            kMeterSlots, kMeterSlotBytes);
    auto write_rows = [&](int64_t first, int64_t end) {
        if (end <= first)
            return;
        writer.write(first, end);
        if (measure.empty())
            return;
        nb::gil_scoped_release unlocked;
        const intptr_t rows = out_data + static_cast<intptr_t>(first * out_frame_bytes);
        if (metering)
            metering->push(reinterpret_cast<const void *>(rows), static_cast<std::size_t>(end - first) * out_frame_bytes);
        else
            measure.feed(types.write, rows, static_cast<std::size_t>(end - first));
    };

    ProgressReporter progress;
    progress.callback = nb::borrow(progress_callback);
    if (!progress.callback.is_none() && truthy(in_file.attr("seekable")()))
        progress.total = orvo::py::to_int64(in_file.attr("frames")) - orvo::py::to_int64(in_file.attr("tell")());

    int64_t latency = -1; // the latency compensated, known after the first chunk
    int64_t to_drop = 0;  // output frames still to drop at the start
    int64_t written = 0, input_frames = 0, quiet = 0;
    bool input_done = false, change_warned = false;
    std::vector<bool> warned(units.size(), false);
    for (;;) {
        int64_t n;
        if (!input_done) {
            n = reader.fill();
            input_done = n < capacity;
            input_frames += n;
        } else {
            // Silence after the input: the latency, then the tail; a quiet
            // tail one block at a time, so that it stops near where it falls silent.
            const int64_t lead = std::max<int64_t>(latency, 0);
            const int64_t past = renderer.position() - input_frames;
            const int64_t limit = lead + (tail == kQuietTail ? max_tail : tail);
            n = std::min<int64_t>(limit - past, tail == kQuietTail && past >= lead ? block : capacity);
            if (n <= 0)
                break;
            std::memset(reinterpret_cast<void *>(in_data), 0, static_cast<std::size_t>(n) * in_frame_bytes);
        }
        std::size_t done = 0;
        if (n > 0) {
            try {
                nb::gil_scoped_release unlocked;
                render_chunk(renderer, types, in_data, out_data, static_cast<std::size_t>(n), done);
            } catch (...) {
                // Keep what was rendered before the failing block, as a block
                // by block render would have written it.
                nb::error_scope keep;
                write_rows(std::min<int64_t>(to_drop, static_cast<int64_t>(done)), static_cast<int64_t>(done));
                throw;
            }
        }
        // Plug-ins report their latency once they have processed a block.
        if (latency < 0 && (n > 0 || input_done)) {
            latency = compensate && input_frames > 0
                          ? chain_latency(renderer.latencies(), units, max_latency, logger, warned)
                          : 0;
            to_drop = latency;
        } else if (compensate && n > 0 && !change_warned) {
            const std::vector<int32_t> each = renderer.latencies();
            const int64_t now = chain_latency(each, units, max_latency, logger, warned);
            if (now != latency) {
                change_warned = true;
                for (std::size_t i = 0; i < each.size(); ++i)
                    logger.attr("warning")(
                        nb::str("VST [{}] reports a latency of {} samples now: the chain's latency changed "
                                "from {} to {} samples after output was written; the render keeps "
                                "compensating {}")
                            .format(nb::str(units[i].attr("name")), each[i], latency, now, latency));
            }
        }
        const int64_t skip = std::min<int64_t>(to_drop, n);
        to_drop -= skip;
        write_rows(skip, n);
        written += n - skip;
        if (tail == kQuietTail && n > 0) {
            // The rows of this chunk that belong to the tail.
            const int64_t tail_start = input_frames + latency;
            const int64_t rows = std::min<int64_t>(n, renderer.position() - tail_start);
            if (input_done && rows > 0) {
                const std::size_t row_bytes = static_cast<std::size_t>(channels) * sample_bytes(types.write);
                quiet = quiet_run(types.write, out_data + static_cast<intptr_t>((n - rows) * row_bytes),
                                  static_cast<std::size_t>(rows), static_cast<std::size_t>(channels), quiet);
                if (quiet >= quiet_frames)
                    break;
            }
        }
        progress.report(std::min(input_frames, written), false);
    }
    if (event_hook) {
        // Endings the render stopped before still reach the instrument.
        nb::gil_scoped_release unlocked;
        event_hook->flush();
    }
    if (metering) {
        nb::gil_scoped_release unlocked;
        metering->drain();
    }
    progress.report(std::min(input_frames, written), true);
    const int64_t lead = std::max<int64_t>(latency, 0);
    return nb::make_tuple(written, lead, std::max<int64_t>(0, renderer.position() - input_frames - lead));
}

} // namespace

// The meters' bindings (meters.cpp).
void bind_meters(nb::module_ &m);

NB_MODULE(render_job, m) {
    m.doc() = "RenderJob: render audio files through chains of VST 2.x plug-ins described by JSON jobs.";
    nb::module_ rack = nb::module_::import_("orvo_vst.effect_rack");
    nb::module_ unit = nb::module_::import_("orvo_vst.effect_unit");
    nb::module_ exceptions = nb::module_::import_("orvo_vst.vst_exceptions");
    nb::object orvo_logger = nb::module_::import_("orvo_vst.logger").attr("OrvoLogger");
    m.attr("EffectRack") = rack.attr("EffectRack");
    m.attr("EffectUnit") = unit.attr("EffectUnit");
    m.attr("OrvoLogger") = orvo_logger;
    m.attr("VST_ChainWorkException") = exceptions.attr("VST_ChainWorkException");
    bind_meters(m);

    m.def("_render_file", &render_file, "chain"_a, "in_file"_a, "out_file"_a, "channels"_a, "block_size"_a,
          "progress"_a.none(), "compensate"_a = false, "tail"_a = 0, "max_tail"_a = 0, "quiet_frames"_a = 0,
          "max_latency"_a = 0, "logger"_a.none() = nb::none(), "hosts"_a = nb::tuple(), "bpm"_a.none() = nb::none(),
          "meters"_a = nb::tuple(), "midi"_a.none() = nb::none(),
          "Render the rest of an open input file through the chain into an open output file;\n"
          "midi=(events, end, tempo rows or None): the input is silence of a MIDI file's\n"
          "length and the first unit plays the (sample position, bytes) events;\n"
          "returns (frames written, latency compensated, tail frames).");
    m.def(
        "_sample_types",
        [](nb::handle in_file, nb::handle out_file) {
            const SampleTypes t = sample_types(in_file, out_file);
            return std::make_tuple(std::string(dtype_of(t.read)), std::string(dtype_of(t.write)));
        },
        "in_file"_a, "out_file"_a,
        "(read dtype, write dtype) that effect_unit_chain_process_file would use for these files.");
    auto cls = nb::class_<RenderJob>(m, "RenderJob", nb::dynamic_attr(), "docstring for PluginChain");
    // The job's methods are Python (orvo_vst._job installs them on this
    // class); so is the set-up of a new instance's attributes.
    nb::module_ job = nb::module_::import_("orvo_vst._job");
    static nb::handle set_up = nb::object(job.attr("set_up")).release();
    cls.def(
        "__init__",
        [](RenderJob *self, nb::handle buffer_size, nb::kwargs kwargs) {
            new (self) RenderJob();
            set_up(nb::find(self), buffer_size, **kwargs);
        },
        "buffer_size"_a = 1024, "kwargs"_a,
        "RenderJob(buffer_size=1024, *, display_info=False, log_level='WARNING', logger=None,\n"
        "          progress=None)");
    job.attr("install")(cls);
}
