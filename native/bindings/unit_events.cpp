// EffectUnit and MIDI: what the plug-in receives, and play(): timed events
// through an instrument (or any unit), rendered into a NumPy array.
#include "events_api.h"
#include "rack_api.h"
#include "unit_api.h"

#include <events.h>
#include <host_core.h>
#include <transport.h>

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace orvo::py::unit {

namespace {

using namespace nb::literals;
using orvo::py::rack::Rack;

// -96 dBFS: a tail that stays below it on every output has ended.
constexpr float kQuietLevel = 1.5848931924611134e-05f;

// The can-do texts about receiving that a plug-in may answer.
constexpr const char *kReceiveTexts[] = {"receiveVstEvents", "receiveVstMidiEvent", "receiveVstTimeInfo"};

[[noreturn]] void raise_error(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    raise_current();
}

nb::list receives(Unit &u) {
    u.require_open();
    nb::list yes;
    for (const char *text : kReceiveTexts) {
        char asked[64];
        std::snprintf(asked, sizeof asked, "%s", text);
        const int64_t answer =
            with_plugin(u, [&] { return u.core.dispatch(orvo::vst2::effCanDo, 0, 0, asked, 0.0f); });
        if (answer > 0)
            yes.append(nb::str(text));
    }
    return yes;
}

// The transport hook that follows the tempo map, when `tempo` is given and
// the unit's host is one of ours (`rack` then names it); else none.
std::unique_ptr<orvo::render::TransportHook> tempo_transport(Unit &u, nb::handle tempo, Rack *&rack) {
    rack = nullptr;
    if (tempo.is_none())
        return nullptr;
    nb::object host = bound_host(u);
    if (!nb::isinstance<Rack>(host) || !nb::inst_ptr<Rack>(host)->time_info)
        return nullptr;
    rack = nb::inst_ptr<Rack>(host);
    const double rate = to_double(host.attr("sample_rate"));
    return std::make_unique<orvo::render::TransportHook>(std::vector<orvo::vst2::VstTimeInfo *>{rack->time_info},
                                                         rate, orvo::py::events::tempo_points(tempo));
}

// Marks a rack's transport as written by the render while it lives.
struct DrivenTransport {
    Rack *rack;
    explicit DrivenTransport(Rack *r) : rack(r) {
        if (rack)
            rack->transport_driven = true;
    }
    ~DrivenTransport() {
        if (rack)
            rack->transport_driven = false;
    }
    DrivenTransport(const DrivenTransport &) = delete;
    DrivenTransport &operator=(const DrivenTransport &) = delete;
};

// One play(): the unit's calls over silent inputs into (outs, most) float32
// rows at `out`, the interpreter lock released by the caller.
struct Player {
    Unit &u;
    int32_t outs;
    int64_t block, most;
    float *out;
    std::vector<float> silence, scratch;
    std::vector<void *> in_ptrs;

    Player(Unit &unit, int32_t ins, int32_t outputs, int64_t block_frames, int64_t most_frames, float *rows)
        : u(unit), outs(outputs), block(block_frames), most(most_frames), out(rows),
          silence(static_cast<std::size_t>(block_frames) * (ins > 0 ? 1 : 0), 0.0f),
          scratch(static_cast<std::size_t>(block_frames) * static_cast<std::size_t>(outputs), 0.0f),
          in_ptrs(static_cast<std::size_t>(ins), silence.data()) {}

    void run(float *const *dst, int32_t n) {
        u.core.call([&] {
            // Inputs: silence (the unit may write into them: cleared each block).
            std::fill(silence.begin(), silence.end(), 0.0f);
            u.core.check_block(in_ptrs.data(), in_ptrs.size(), reinterpret_cast<void *const *>(dst),
                               static_cast<std::size_t>(outs), n, false, true);
            u.core.process(in_ptrs.data(), in_ptrs.size(), reinterpret_cast<void *const *>(dst),
                           static_cast<std::size_t>(outs), n, false);
        });
    }

    // Silence before time 0, not kept, no events.
    void warm_up(int64_t warmup) {
        std::vector<float *> scratch_ptrs(static_cast<std::size_t>(outs));
        for (int32_t c = 0; c < outs; ++c)
            scratch_ptrs[static_cast<std::size_t>(c)] = scratch.data() + static_cast<std::size_t>(c) * block;
        for (int64_t done = 0; done < warmup;) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(block, warmup - done));
            run(scratch_ptrs.data(), n);
            done += n;
        }
    }

    // The frame after which the outputs, from `frames` on, have been quiet for
    // `quiet` frames, looking at frames from..to-1 (`quiet_run` carried over); -1 if none.
    int64_t quiet_end(int64_t from, int64_t to, int64_t frames, int64_t quiet, int64_t &quiet_run) const {
        for (int64_t f = std::max<int64_t>(from, frames); f < to; ++f) {
            bool silent = true;
            for (int32_t c = 0; c < outs && silent; ++c)
                silent = std::fabs(out[static_cast<std::size_t>(c) * most + f]) < kQuietLevel;
            quiet_run = silent ? quiet_run + 1 : 0;
            if (quiet_run >= quiet)
                return f + 1;
        }
        return -1;
    }

    // Renders up to `most` frames, the hooks splitting the calls; the tail ends
    // on the frame where the outputs have been quiet long enough, whatever the
    // block size. Returns the frames rendered.
    int64_t render(const std::vector<orvo::render::BlockHook *> &hooks, int64_t frames, int64_t quiet) {
        int64_t rendered = 0, quiet_run = 0, stop = -1;
        std::vector<float *> dst(static_cast<std::size_t>(outs));
        while (rendered < most && stop < 0) {
            int32_t n = static_cast<int32_t>(std::min<int64_t>(block, most - rendered));
            for (orvo::render::BlockHook *h : hooks)
                n = std::clamp(h->limit(rendered, n), 1, n);
            for (orvo::render::BlockHook *h : hooks)
                h->before_block(rendered, n);
            for (int32_t c = 0; c < outs; ++c)
                dst[static_cast<std::size_t>(c)] = out + static_cast<std::size_t>(c) * most + rendered;
            run(dst.data(), n);
            if (quiet > 0 && rendered + n > frames)
                stop = quiet_end(rendered, rendered + n, frames, quiet, quiet_run);
            rendered = stop >= 0 ? stop : rendered + n;
        }
        return rendered;
    }
};

// The events a unit was sent: (position, bytes) tuples.
nb::list sent_list(const std::vector<orvo::events::SentEvent> &sent) {
    nb::list out;
    for (const orvo::events::SentEvent &e : sent)
        out.append(nb::make_tuple(e.position, nb::bytes(reinterpret_cast<const char *>(e.bytes.data()),
                                                         e.bytes.size())));
    return out;
}

nb::tuple play(Unit &u, nb::handle events, int64_t frames, nb::handle end_arg, int64_t tail, int64_t quiet,
               int64_t warmup, nb::handle tempo, nb::handle block_size_arg) {
    u.require_open();
    if (frames < 0 || tail < 0 || quiet < 0 || warmup < 0)
        raise_error(PyExc_ValueError, "frames, tail, quiet and warmup are frame counts of 0 or more");
    const orvo::unit::RecordFields record = record_of(u);
    const int32_t ins = record.num_inputs > 0 ? record.num_inputs : 0;
    const int32_t outs = record.num_outputs > 0 ? record.num_outputs : 0;
    check_channel_room(u, ins, outs);
    if (!record.process_replacing)
        raise_error(PyExc_RuntimeError, "the plug-in has no processReplacing function");
    const int64_t block = call_frames(u, block_size_arg);
    const int64_t end = end_arg.is_none() ? frames : to_index64(end_arg);
    orvo::events::Schedule schedule;
    orvo::py::events::fill_schedule(schedule, events);
    schedule.sort();
    const std::size_t dropped = schedule.finish(end);
    Rack *rack = nullptr;
    std::unique_ptr<orvo::render::TransportHook> transport = tempo_transport(u, tempo, rack);

    nb::module_ np = nb::module_::import_("numpy");
    const int64_t most = frames + tail;
    nb::object out = np.attr("zeros")(nb::make_tuple(outs, most), "dtype"_a = "float32");
    Player player(u, ins, outs, block, most, reinterpret_cast<float *>(static_cast<intptr_t>(data_address(out))));
    int64_t rendered = 0;
    std::vector<orvo::events::SentEvent> sent;
    {
        orvo::events::EventHook hook(u.core, schedule);
        std::vector<orvo::render::BlockHook *> hooks;
        if (transport)
            hooks.push_back(transport.get());
        hooks.push_back(&hook);
        DrivenTransport driven(rack);
        nb::gil_scoped_release unlocked;
        player.warm_up(warmup);
        rendered = player.render(hooks, frames, quiet);
        // Endings the render stopped before: the unit still gets them, so no
        // note stays held in it.
        hook.flush();
        sent = hook.take_sent();
    }
    if (rendered < most)
        out = out[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                 nb::slice(nb::int_(0), nb::int_(rendered), nb::none()))].attr("copy")();
    nb::dict info;
    info["dropped"] = dropped;
    info["endings"] = schedule.endings();
    info["tail"] = rendered - frames;
    return nb::make_tuple(out, sent_list(sent), info);
}

} // namespace

void bind_events(nb::class_<Unit> &cls) {
    cls.def_prop_ro(
        "is_instrument",
        [](Unit &u) { return (record_of(u).flags & orvo::vst2::effFlagsIsSynth) != 0; },
        "True when the plug-in says it is an instrument (synth flag).");
    cls.def_prop_ro("sample_rate", [](Unit &u) { return static_cast<double>(u.sample_rate); },
                    "The sample rate the plug-in was given at construction (effSetSampleRate).");
    cls.def_prop_ro("receives", &receives,
                    "The can-do texts about receiving that the plug-in answers yes to\n"
                    "(\"receiveVstEvents\", \"receiveVstMidiEvent\", \"receiveVstTimeInfo\").");
    cls.def("play", &play,
            nb::sig("def play(self, events: collections.abc.Iterable[tuple[int, bytes]], "
                    "frames: int, end: int | None = None, tail: int = 0, quiet: int = 0, warmup: int = 0, "
                    "tempo: collections.abc.Sequence[collections.abc.Sequence[float]] | None = None, "
                    "block_size: int | None = None) "
                    "-> tuple[numpy.ndarray, list[tuple[int, bytes]], dict[str, int]]"),
            "events"_a, "frames"_a, "end"_a = nb::none(), "tail"_a = 0, "quiet"_a = 0,
            "warmup"_a = 0, "tempo"_a = nb::none(), "block_size"_a = nb::none(),
            "Render `frames` frames (then at most `tail` more) of the unit fed with timed\n"
            "MIDI events: `events` is a list of (sample position, bytes) pairs, or an\n"
            "orvo_vst.midi.EventList (the same packed in buffers, taken in one copy). Each event\n"
            "reaches the plug-in in the block holding its position, at deltaFrames =\n"
            "position - block start. At `end` (default: frames) events at or after it are\n"
            "dropped and every held note and pedal is released. `quiet` > 0 stops the tail\n"
            "once every output stayed below -96 dBFS that many frames; `warmup` frames of\n"
            "silence run first (not kept); `tempo` rows (position, ppq, bpm, numerator,\n"
            "denominator, bar_ppq) drive the host's time record. Inputs get silence.\n"
            "Returns (array (outputs, frames) float32, events the plug-in sent as\n"
            "(sample position, bytes) pairs, {\"dropped\", \"endings\", \"tail\"}).");
}

} // namespace orvo::py::unit
