// EffectUnit.process: NumPy arrays through the plug-in, block by block.
#include "automation_api.h"
#include "unit_api.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace orvo::py::unit {

namespace {

using namespace nb::literals;

// The array's dtype name ("float32", ...), or an empty string.
std::string dtype_name(nb::handle array) {
    // An object without a dtype, or whose dtype has no text name, gives an empty string, which
    // audio_shape then rejects like any other unsupported type.
    nb::object dtype = nb::getattr(array, "dtype", nb::none());
    if (dtype.is_none())
        return {};
    nb::object name = nb::getattr(dtype, "name", nb::none());
    return PyUnicode_Check(name.ptr()) ? nb::cast<std::string>(name) : std::string();
}

// A list of whole numbers (None entries as -1 when `holes`), checked to lie in 0..limit-1.
std::vector<int64_t> index_list(nb::handle list, const char *what, int64_t limit, const char *of, bool holes) {
    std::vector<int64_t> out;
    for (nb::handle v : list) {
        // -1 can't be mistaken for a number from the list, because negative entries are rejected
        // below.
        if (holes && v.is_none()) {
            out.push_back(-1);
            continue;
        }
        const int64_t n = to_index64(v);
        // With a limit of 0 no number passes, so only an empty list or, with `holes`, one of None
        // entries gets through.
        if (n < 0 || n >= limit) {
            PyErr_Format(PyExc_ValueError, "%s names %lld, but %s has %lld (0..%lld)", what,
                         static_cast<long long>(n), of, static_cast<long long>(limit),
                         static_cast<long long>(limit - 1));
            raise_current();
        }
        out.push_back(n);
    }
    return out;
}

// Checks the type only; sample type and shape are left to the callers, whose rules differ for
// audio and sidechain.
void check_array(nb::module_ &np, nb::handle audio, const char *what) {
    if (!nb::isinstance(audio, np.attr("ndarray"))) {
        PyErr_Format(PyExc_TypeError,
                     "%s must be a NumPy array shaped (channels, frames) of float32 or float64, "
                     "not %s",
                     what, Py_TYPE(audio.ptr())->tp_name);
        raise_current();
    }
}

// The audio's sample type ("float32" or "float64") and shape (channels, frames).
struct AudioShape {
    std::string dtype;
    int64_t channels = 0, frames = 0;
};

AudioShape audio_shape(nb::module_ &np, nb::handle audio) {
    check_array(np, audio, "audio");
    AudioShape a;
    a.dtype = dtype_name(audio);
    if (a.dtype != "float32" && a.dtype != "float64") {
        PyErr_Format(PyExc_TypeError,
                     "audio must hold float32 or float64 samples, not %s: convert it with "
                     "audio.astype(numpy.float32)",
                     a.dtype.c_str());
        raise_current();
    }
    // Must come before the shape is unpacked below, which takes exactly two dimensions for
    // granted.
    const int64_t ndim = nb::cast<int64_t>(audio.attr("ndim"));
    if (ndim != 2) {
        PyErr_Format(PyExc_ValueError,
                     "audio must be shaped (channels, frames), a 2-D array; got %lld dimensions "
                     "(use audio[numpy.newaxis, :] for one channel)",
                     static_cast<long long>(ndim));
        raise_current();
    }
    nb::tuple shape = nb::borrow<nb::tuple>(audio.attr("shape"));
    a.channels = nb::cast<int64_t>(shape[0]);
    a.frames = nb::cast<int64_t>(shape[1]);
    return a;
}

// The audio channel (or -1: silence) that `inputs` names for each of the
// plug-in's `ins` inputs; empty when `inputs` is None.
std::vector<int64_t> mapped_inputs(nb::handle inputs_arg, int64_t channels, int32_t ins) {
    std::vector<int64_t> feed;
    if (inputs_arg.is_none())
        return feed;
    feed = index_list(inputs_arg, "inputs", channels, "the audio", true);
    if (static_cast<int64_t>(feed.size()) > ins) {
        PyErr_Format(PyExc_ValueError, "inputs names %zu plug-in inputs, but the plug-in has %d", feed.size(), ins);
        raise_current();
    }
    // A list shorter than the plug-in's inputs is padded with silence: [0, 1] for four inputs
    // becomes [0, 1, -1, -1]. A non-empty map therefore has exactly one entry per input, which
    // run_calls relies on.
    feed.resize(static_cast<std::size_t>(ins), -1);
    return feed;
}

// The sidechain as float64 (channels, frames), checked with its key inputs;
// no object when there is no sidechain.
nb::object key_array(nb::module_ &np, nb::handle sidechain, nb::handle sidechain_inputs, int64_t frames) {
    if (sidechain.is_none()) {
        // Key inputs without a key are refused instead of ignored.
        if (!sidechain_inputs.is_none()) {
            PyErr_SetString(PyExc_ValueError, "sidechain_inputs needs a sidechain array");
            raise_current();
        }
        return nb::object();
    }
    check_array(np, sidechain, "sidechain");
    // This may be the caller's own array when it is already float64. That does no harm, since
    // process_array copies it into its own rows and never passes it to the plug-in.
    nb::object key = np.attr("asarray")(sidechain, "dtype"_a = "float64");
    nb::tuple key_shape = nb::borrow<nb::tuple>(key.attr("shape"));
    // At least one channel is needed because feed_key divides by the channel count. The frame
    // count must match because the key's rows are joined to the audio's in one array.
    if (nb::len(key_shape) != 2 || nb::cast<int64_t>(key_shape[0]) < 1 ||
        nb::cast<int64_t>(key_shape[1]) != frames) {
        PyErr_Format(PyExc_ValueError, "sidechain must be shaped (channels, %lld): as many frames as audio",
                     static_cast<long long>(frames));
        raise_current();
    }
    if (sidechain_inputs.is_none() || nb::len(sidechain_inputs) == 0) {
        PyErr_SetString(PyExc_ValueError, "a sidechain without key inputs: give sidechain_inputs, the "
                                          "plug-in inputs that take the key (for example [2, 3])");
        raise_current();
    }
    return key;
}

// Feeds the key's channels (as -2 - k) to the plug-in inputs sidechain_inputs
// names; the other inputs keep what `inputs` gave them (`mapped`) or else the
// audio's channels repeated from the first.
void feed_key(std::vector<int64_t> &feed, bool mapped, nb::handle sidechain_inputs, int64_t channels, int32_t ins,
              int64_t key_channels) {
    // Without a map the default is written out in full first, so that the key can replace single
    // entries. Two channels into four inputs give 0, 1, 0, 1; audio without channels gives
    // silence.
    if (!mapped)
        for (int64_t i = 0; i < ins; ++i)
            feed.push_back(channels > 0 ? i % channels : -1);
    // The limit `ins` makes every entry a valid place in feed, which has one slot per input by
    // now.
    const std::vector<int64_t> keyed = index_list(sidechain_inputs, "sidechain_inputs", ins, "the plug-in", false);
    for (std::size_t j = 0; j < keyed.size(); ++j) {
        int64_t &slot = feed[static_cast<std::size_t>(keyed[j])];
        // An input the caller mapped to an audio channel can't take the key as well. Without a map
        // the slot holds only a default, and the key replaces it silently.
        if (mapped && slot >= 0) {
            PyErr_Format(PyExc_ValueError, "plug-in input %lld is fed both by inputs and by the sidechain: "
                         "put None at that place of inputs", static_cast<long long>(keyed[j]));
            raise_current();
        }
        // Key channels repeat when there are fewer of them than key inputs. For inputs [2, 3] a
        // mono key gives -2 and -2, a stereo key -2 and -3. An input named twice keeps the later
        // entry.
        slot = -2 - static_cast<int64_t>(j % static_cast<std::size_t>(key_channels));
    }
}

// The plug-in outputs `outputs` names, each once.
std::vector<int64_t> chosen_outputs(nb::handle outputs_arg, int32_t outs) {
    std::vector<int64_t> chosen = index_list(outputs_arg, "outputs", outs, "the plug-in", false);
    // Sorting puts duplicates side by side. It is done on a copy because the caller's order must
    // survive: it decides the order of the returned rows.
    std::vector<int64_t> sorted_outputs = chosen;
    std::sort(sorted_outputs.begin(), sorted_outputs.end());
    if (std::adjacent_find(sorted_outputs.begin(), sorted_outputs.end()) != sorted_outputs.end()) {
        PyErr_SetString(PyExc_ValueError, "outputs names an output twice (duplicate outputs)");
        raise_current();
    }
    return chosen;
}

// What the plug-in reads and writes: C-contiguous rows of one sample type,
// the input's rows being the audio, then (when routed) silence and the key.
struct Rows {
    char *in = nullptr, *out = nullptr;
    std::size_t row = 0, sample = 0; // bytes per row, per sample
    int64_t channels = 0, frames = 0;
    // Borrowed from process_array, whose vector outlives the run.
    const std::vector<int64_t> *feed = nullptr; // see process_array; empty: the audio's channels repeated
};

// Runs the plug-in over `rows` in calls of at most `block` frames, the
// interpreter lock released; `hook` (if any) splits the calls where values are sent.
void run_calls(Unit &u, const Rows &rows, int32_t ins, int32_t outs, bool dbl, int64_t block,
               orvo::automation::AutomationHook *hook) {
    const std::vector<int64_t> &feed = *rows.feed;
    const auto channels = static_cast<std::size_t>(rows.channels);
    // One pointer per plug-in channel, allocated once and filled anew for each call.
    std::vector<void *> in_ptrs(static_cast<std::size_t>(ins)), out_ptrs(static_cast<std::size_t>(outs));
    // The lock stays released for the whole loop, so nothing in it may touch a Python object. The
    // arrays behind `rows` are kept alive by the caller.
    nb::gil_scoped_release unlocked;
    for (int64_t done = 0; done < rows.frames;) {
        // The last call takes what is left: 1000 frames with a block of 512 run as 512 and 488.
        // With no frames at all the plug-in is not called.
        int32_t n = static_cast<int32_t>(std::min<int64_t>(block, rows.frames - done));
        if (hook) {
            // The lower bound of 1 makes every turn advance, whatever the hook answers; the upper
            // bound keeps the call inside the block and the array.
            n = std::clamp<int32_t>(hook->limit(done, n), 1, n);
            // Values due at `done` have to reach the plug-in before the frames that start there
            // are processed.
            hook->before_block(done, n);
        }
        const std::size_t offset = static_cast<std::size_t>(done) * rows.sample;
        // Fewer channels than inputs: the given ones repeat from the first.
        for (std::size_t c = 0; c < in_ptrs.size(); ++c) {
            std::size_t from = channels > 0 ? c % channels : 0;
            // The rows lie as audio 0..channels-1, then silence at `channels`, then key channel k
            // at channels + 1 + k. With stereo audio, entry -3 means k = 1 and so row 2 + 1 + 1 =
            // 4.
            if (!feed.empty())
                from = feed[c] >= 0   ? static_cast<std::size_t>(feed[c])
                       : feed[c] == -1 ? channels
                                       : static_cast<std::size_t>(rows.channels + 1 + (-2 - feed[c]));
            in_ptrs[c] = rows.in + from * rows.row + offset;
        }
        for (std::size_t c = 0; c < out_ptrs.size(); ++c)
            out_ptrs[c] = rows.out + c * rows.row + offset;
        // Calls the core directly because with_plugin would release the interpreter lock, which
        // this thread no longer holds. Each block goes through the door on its own, with check and
        // processing in one pass, so other threads can get their turn between blocks.
        u.core.call([&] {
            u.core.check_block(in_ptrs.data(), in_ptrs.size(), out_ptrs.data(), out_ptrs.size(), n, dbl,
                               /*fresh=*/true);
            u.core.process(in_ptrs.data(), in_ptrs.size(), out_ptrs.data(), out_ptrs.size(), n, dbl);
        });
        done += n;
    }
}

// `hook`: parameter automation applied between sub-blocks (positions from the array's first frame).
nb::object process_array(Unit &u, nb::handle audio, nb::handle block_size_arg, nb::handle inputs_arg,
                         nb::handle outputs_arg, nb::handle sidechain, nb::handle sidechain_inputs,
                         orvo::automation::AutomationHook *hook = nullptr) {
    // Fails early on a closed unit, before any array is checked or copied.
    u.require_open();
    nb::module_ np = nb::module_::import_("numpy");
    const AudioShape a = audio_shape(np, audio);
    // One snapshot supplies the channel counts, flags and function checks below, so they agree
    // with each other.
    const orvo::unit::RecordFields record = record_of(u);
    // A negative count in the record is treated as no channels, since it goes on to size arrays.
    const int32_t ins = record.num_inputs > 0 ? record.num_inputs : 0;
    const int32_t outs = record.num_outputs > 0 ? record.num_outputs : 0;
    check_channel_room(u, ins, outs);
    // Which row feeds each plug-in input: an audio channel (>= 0), silence
    // (-1) or key channel k (-2 - k); by default the audio's channels
    // repeated from the first.
    std::vector<int64_t> feed = mapped_inputs(inputs_arg, a.channels, ins);
    nb::object key = key_array(np, sidechain, sidechain_inputs, a.frames);
    const int64_t key_channels = key.is_valid() ? nb::cast<int64_t>(key.attr("shape")[0]) : 0;
    // Skipped without a key, so feed_key never sees a key channel count of 0.
    if (key.is_valid())
        feed_key(feed, !inputs_arg.is_none(), sidechain_inputs, a.channels, ins, key_channels);
    std::vector<int64_t> chosen;
    if (!outputs_arg.is_none())
        chosen = chosen_outputs(outputs_arg, outs);
    // Fewer channels than inputs are fine, as they repeat, but extra ones would be dropped
    // unheard. Audio with zero channels passes only for a plug-in without inputs, where its frame
    // count still sets the length of the output.
    if (feed.empty() && (a.channels > ins || (a.channels == 0 && ins > 0))) {
        // Unrouted (a routed array may have any channel count: the map says where each goes).
        PyErr_Format(PyExc_ValueError,
                     "audio has %lld channels but the plug-in takes 1..%d inputs: pass an array "
                     "shaped (channels, frames) with at most %d channels",
                     static_cast<long long>(a.channels), ins, ins);
        raise_current();
    }
    // Double precision needs both the flag and the function. Otherwise float64 audio is processed
    // as float32 and converted back at the end.
    const bool dbl = a.dtype == "float64" && (record.flags & orvo::vst2::effFlagsCanDoubleReplacing) &&
                     record.process_double_replacing;
    if (dbl ? !record.process_double_replacing : !record.process_replacing) {
        PyErr_SetString(PyExc_RuntimeError, "the plug-in has no processReplacing function");
        raise_current();
    }
    const int64_t block = call_frames(u, block_size_arg);
    const char *work = dbl ? "float64" : "float32";
    // Copies: a plug-in may write into its inputs.
    nb::object in = np.attr("array")(audio, "dtype"_a = work, "order"_a = "C", "copy"_a = true);
    // Rows of silence and the key's rows after the audio's (copies too).
    if (!feed.empty()) {
        nb::object rows = np.attr("zeros")(nb::make_tuple(1 + key_channels, a.frames), "dtype"_a = work);
        // Row 0 stays zero as the silence. The assignment converts the float64 key to the working
        // sample type.
        if (key.is_valid())
            rows.attr("__setitem__")(nb::slice(nb::int_(1), nb::int_(1 + key_channels), nb::none()), key);
        in = np.attr("concatenate")(nb::make_tuple(in, rows));
    }
    nb::object out = np.attr("zeros")(nb::make_tuple(outs, a.frames), "dtype"_a = work);
    Rows rows;
    // The addresses are taken only now because the routing above may have replaced `in` with a new
    // array. `in` and `out` must stay referenced until run_calls returns.
    rows.in = reinterpret_cast<char *>(static_cast<intptr_t>(data_address(in)));
    rows.out = reinterpret_cast<char *>(static_cast<intptr_t>(data_address(out)));
    rows.sample = dbl ? sizeof(double) : sizeof(float);
    // 1000 frames of float32 make rows of 4000 bytes, for input and output alike.
    rows.row = static_cast<std::size_t>(a.frames) * rows.sample;
    rows.channels = a.channels;
    rows.frames = a.frames;
    rows.feed = &feed;
    run_calls(u, rows, ins, outs, dbl, block, hook);
    if (!outputs_arg.is_none()) {
        nb::list picked;
        // Indexing with a list picks the rows in the order the caller named them, so [1, 0] swaps
        // two outputs.
        for (int64_t o : chosen)
            picked.append(o);
        out = out.attr("__getitem__")(picked);
    }
    // Differs only when float64 audio had to run in float32; the caller gets back the type that
    // was passed in.
    if (a.dtype != work)
        out = out.attr("astype")(a.dtype);
    return out;
}

// process() with automation lanes (see automation_api.h); returns (output, sent columns).
nb::tuple process_automated(Unit &u, nb::handle audio, nb::handle block_size_arg, nb::handle lanes,
                            int32_t control_interval, nb::handle inputs, nb::handle outputs, nb::handle sidechain,
                            nb::handle sidechain_inputs) {
    u.require_open();
    orvo::automation::AutomationHook hook(u.core, control_interval, true);
    // The lanes must be in the hook before processing starts, and the sent columns are read only
    // afterwards, when the hook has seen every block.
    orvo::py::automation::fill_hook(hook, lanes);
    nb::object out = process_array(u, audio, block_size_arg, inputs, outputs, sidechain, sidechain_inputs, &hook);
    return nb::make_tuple(out, orvo::py::automation::sent_columns(hook));
}

// A unit's automation hook driven from Python, block by block (chain streaming).
struct StreamAutomation {
    nb::object unit, lanes; // kept alive: the hook uses the unit and the lanes' arrays
    // Declared after the references, so it is destroyed before them, while the unit it points into
    // is still alive.
    std::unique_ptr<orvo::automation::AutomationHook> hook;
};

} // namespace

int64_t call_frames(const Unit &u, nb::handle block_size_arg) {
    // 1024 is the fallback for a unit without a positive block size.
    int64_t block = u.core.block_size > 0 ? u.core.block_size : 1024;
    if (!block_size_arg.is_none()) {
        block = to_index64(block_size_arg);
        // For a unit of 512 frames, 256 passes while 0 and 1024 raise. A negative unit block size
        // sets no upper limit.
        if (block < 1 || (u.core.block_size >= 0 && block > u.core.block_size)) {
            PyErr_Format(PyExc_ValueError,
                         "block_size must lie in 1..%d (the block size the plug-in was given), not %lld",
                         u.core.block_size, static_cast<long long>(block));
            raise_current();
        }
    }
    return block;
}

void bind_automation(nb::module_ &m) {
    nb::class_<StreamAutomation>(m, "StreamAutomation",
                                 "A unit's parameter automation for a render driven block by block from Python.")
        .def(
            "__init__",
            [](StreamAutomation *self, nb::handle unit, nb::handle lanes, int32_t control_interval) {
                if (!nb::isinstance<Unit>(unit))
                    throw nb::type_error("unit must be an EffectUnit");
                Unit &u = *nb::inst_ptr<Unit>(unit);
                u.require_open();
                // nanobind hands over raw memory for the instance, so the object is built in
                // place. Taking the references here ties the unit's lifetime to this object, as
                // the hook keeps using the unit's core.
                new (self) StreamAutomation{nb::borrow(unit), nb::borrow(lanes),
                                            std::make_unique<orvo::automation::AutomationHook>(
                                                u.core, control_interval, true)};
                orvo::py::automation::fill_hook(*self->hook, lanes);
            },
            nb::sig("def __init__(self, unit: EffectUnit, lanes: collections.abc.Sequence[tuple[int, str, "
                    "typing.Any, typing.Any] | tuple[int, str, numpy.ndarray]], control_interval: int) -> None"),
            "unit"_a, "lanes"_a, "control_interval"_a)
        .def(
            "limit", [](StreamAutomation &a, int64_t start, int32_t frames) {
                if (start < 0 || frames < 1)
                    throw nb::value_error("start must be at least 0 and frames at least 1");
                // The same clamp as in run_calls: a Python loop that advances by this result
                // always moves on and never passes the frames it asked about.
                return std::clamp<int32_t>(a.hook->limit(start, frames), 1, frames);
            },
            "start"_a, "frames"_a, "The most frames (1..frames) that may be processed from `start` before the next send.")
        .def(
            "before_block", [](StreamAutomation &a, int64_t start, int32_t frames) {
                if (start < 0 || frames < 1)
                    throw nb::value_error("start must be at least 0 and frames at least 1");
                // Sending enters plug-in code, which may wait for threads that need the
                // interpreter lock; holding it here could deadlock.
                nb::gil_scoped_release unlocked;
                a.hook->before_block(start, frames);
            },
            "start"_a, "frames"_a, "Sends what is due at `start`, through the unit's door.")
        .def(
            "sent", [](StreamAutomation &a) { return orvo::py::automation::sent_columns(*a.hook); },
            "(positions, indexes, values) of every value sent so far.");
}

void bind_array(nb::class_<Unit> &cls) {
    cls.def("process",
            [](Unit &u, nb::handle audio, nb::handle block_size, nb::handle inputs, nb::handle outputs,
               nb::handle sidechain, nb::handle sidechain_inputs) {
                // Leaves the hook at its null default, so only the block size splits the calls.
                return process_array(u, audio, block_size, inputs, outputs, sidechain, sidechain_inputs);
            },
            "audio"_a, "block_size"_a = nb::none(), "inputs"_a = nb::none(),
            "outputs"_a = nb::none(), "sidechain"_a = nb::none(), "sidechain_inputs"_a = nb::none(),
            nb::sig("def process(self, audio: numpy.ndarray, block_size: int | None = None, "
                    "inputs: collections.abc.Sequence[int | None] | None = None, "
                    "outputs: collections.abc.Sequence[int] | None = None, "
                    "sidechain: numpy.ndarray | None = None, "
                    "sidechain_inputs: collections.abc.Sequence[int] | None = None) -> numpy.ndarray"),
            "orvo_vst.effect_unit.EffectUnit.process without automation: the array through the\n"
            "plug-in block by block, into a new array of the same dtype.");
    // Takes its lanes already resolved and offers no defaults for them or the interval, unlike the
    // routing arguments, which work as in process.
    cls.def("_process_automated", &process_automated, "audio"_a, "block_size"_a.none(), "lanes"_a,
            "control_interval"_a, "inputs"_a = nb::none(), "outputs"_a = nb::none(),
            "sidechain"_a = nb::none(), "sidechain_inputs"_a = nb::none(),
            "process() with parameter automation lanes, already resolved to parameter indexes and\n"
            "sample positions (orvo_vst._automation); returns (output, (positions, indexes, values)).");
}

} // namespace orvo::py::unit
