// EffectUnit block processing: process_replacing / process_double_replacing.
#include "unit_api.h"

#include <array>
#include <vector>

namespace orvo::py::unit {

namespace {

// Channel addresses taken from a Python sequence, on the stack for the
// usual channel counts.
class Addresses {
public:
    explicit Addresses(std::size_t n = 0) { resize(n); }
    void resize(std::size_t n) {
        n_ = n;
        if (n > small_.size())
            large_.resize(n);
    }
    void *&operator[](std::size_t i) { return n_ > small_.size() ? large_[i] : small_[i]; }
    void *const *data() const { return n_ > small_.size() ? large_.data() : small_.data(); }
    std::size_t size() const { return n_; }

private:
    std::size_t n_ = 0;
    std::array<void *, 32> small_; // every entry used is written first: not cleared per block
    std::vector<void *> large_;
};

// Address i of a channel list; `what` names the list in messages.
void *address_item(nb::handle seq, std::size_t i, std::size_t needed, const char *what) {
    PyObject *item;
    nb::object owned;
    const Py_ssize_t length = PyList_CheckExact(seq.ptr()) ? PyList_GET_SIZE(seq.ptr()) : PyObject_Length(seq.ptr());
    if (length < 0)
        raise_current();
    if (static_cast<std::size_t>(length) <= i) {
        PyErr_Format(PyExc_IndexError,
                     "%s holds %zd block addresses but the plug-in needs %zu: pass one address "
                     "per channel",
                     what, length, needed);
        raise_current();
    }
    if (PyList_CheckExact(seq.ptr())) {
        item = PyList_GET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(i));
    } else {
        owned = nb::steal(PySequence_GetItem(seq.ptr(), static_cast<Py_ssize_t>(i)));
        if (!owned)
            raise_current();
        item = owned.ptr();
    }
    if (PyLong_CheckExact(item)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "channel address does not fit a signed 64-bit integer");
            raise_current();
        }
        return reinterpret_cast<void *>(static_cast<intptr_t>(v));
    }
    return reinterpret_cast<void *>(static_cast<intptr_t>(to_index64(item)));
}

// Repeats the given input addresses cyclically until the list holds `needed`
// entries; the list passed in is extended in place.
void pad_inputs(nb::handle inputs, std::size_t needed) {
    const Py_ssize_t given =
        PyList_CheckExact(inputs.ptr()) ? PyList_GET_SIZE(inputs.ptr()) : PyObject_Length(inputs.ptr());
    if (given < 0)
        raise_current();
    if (static_cast<std::size_t>(given) >= needed)
        return;
    const std::size_t missing = needed - static_cast<std::size_t>(given);
    if (PyList_CheckExact(inputs.ptr())) {
        if (given == 0) {
            PyErr_Format(PyExc_IndexError,
                         "input_channels is empty but the plug-in needs %zu input blocks: pass at "
                         "least one address",
                         needed);
            raise_current();
        }
        for (std::size_t k = 0; k < missing; ++k)
            if (PyList_Append(inputs.ptr(), PyList_GET_ITEM(inputs.ptr(), static_cast<Py_ssize_t>(k))) < 0)
                raise_current();
        return;
    }
    nb::object first = nb::steal(PySequence_GetItem(inputs.ptr(), 0));
    if (!first)
        raise_current();
    nb::object append = inputs.attr("append");
    append(first);
    for (std::size_t k = 1; k < missing; ++k)
        append(inputs[nb::int_(k)]);
}

} // namespace

void check_channel_room(const Unit &u, int32_t ins, int32_t outs) {
    if (static_cast<uint64_t>(ins) > u.core.max_channels ||
        static_cast<uint64_t>(outs) > u.core.max_channels) {
        PyErr_Format(PyExc_ValueError,
                     "plug-in reports %d inputs and %d outputs but the unit was created with "
                     "max_channels=%llu: create it with max_channels of at least %d",
                     ins, outs, static_cast<unsigned long long>(u.core.max_channels),
                     ins > outs ? ins : outs);
        raise_current();
    }
}

namespace {

// A NumPy array where a list of addresses belongs: the caller wants process().
void refuse_array(nb::handle channels, const char *what) {
    if (PyList_CheckExact(channels.ptr()) || PyTuple_CheckExact(channels.ptr()) || channels.is_none())
        return; // the usual cases, without a look-up per block
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(channels.ptr()));
    nb::object module = nb::steal(PyObject_GetAttrString(type, "__module__"));
    if (!module) {
        PyErr_Clear();
        return;
    }
    if (PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "numpy") == 0 &&
        PyObject_HasAttrString(channels.ptr(), "__array_interface__")) {
        PyErr_Format(PyExc_TypeError,
                     "%s is a NumPy array, but process_replacing takes a list of block addresses: "
                     "use EffectUnit.process(audio) to process an array",
                     what);
        raise_current();
    }
}

// Whether two reads of the record agree on everything a process call checks.
bool same_for_processing(const orvo::unit::RecordFields &a, const orvo::unit::RecordFields &b) {
    return a.num_inputs == b.num_inputs && a.num_outputs == b.num_outputs && a.flags == b.flags &&
           a.process_replacing == b.process_replacing && a.process_double_replacing == b.process_double_replacing;
}

// The checks of a process call against the record, and the block addresses
// from the caller's lists (extending a short input list), all with the
// interpreter lock held.
void prepare(Unit &u, const orvo::unit::RecordFields &record, nb::handle inputs, nb::handle outputs, bool dbl,
             Addresses &in, Addresses &out) {
    if (dbl && assertions_enabled() && !(record.flags & orvo::vst2::effFlagsCanDoubleReplacing))
        raise_check(PyExc_AssertionError, "Plugin does not support the double precision.");
    const int32_t ins = record.num_inputs > 0 ? record.num_inputs : 0;
    const int32_t outs = record.num_outputs > 0 ? record.num_outputs : 0;
    check_channel_room(u, ins, outs);
    pad_inputs(inputs, static_cast<std::size_t>(ins));
    in.resize(static_cast<std::size_t>(ins));
    out.resize(static_cast<std::size_t>(outs));
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = address_item(inputs, i, in.size(), "input_channels");
    if (outputs.is_none() && outs > 0) {
        PyErr_SetString(PyExc_TypeError,
                        "output_channels is None: pass a list of output block addresses "
                        "(create the unit with self_buffers=True to use out_buffers)");
        raise_current();
    }
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = address_item(outputs, i, out.size(), "output_channels");
}

// Whether a call with these lists would pass every check against `record`
// without changing anything: lists (not extended in place) long enough for
// its channels, room for them, and the process function it asks for.
bool passes_as_is(const Unit &u, const orvo::unit::RecordFields &record, nb::handle inputs, nb::handle outputs,
                  bool dbl) {
    if (!PyList_CheckExact(inputs.ptr()) || !PyList_CheckExact(outputs.ptr()))
        return false;
    const int32_t ins = record.num_inputs > 0 ? record.num_inputs : 0;
    const int32_t outs = record.num_outputs > 0 ? record.num_outputs : 0;
    if (static_cast<uint64_t>(ins) > u.core.max_channels || static_cast<uint64_t>(outs) > u.core.max_channels ||
        PyList_GET_SIZE(inputs.ptr()) < ins || PyList_GET_SIZE(outputs.ptr()) < outs)
        return false;
    if (dbl ? !record.process_double_replacing : !record.process_replacing)
        return false;
    return !(dbl && assertions_enabled() && !(record.flags & orvo::vst2::effFlagsCanDoubleReplacing));
}

void require_process_function(const orvo::unit::RecordFields &record, bool dbl) {
    if (dbl ? !record.process_double_replacing : !record.process_replacing) {
        PyErr_SetString(PyExc_RuntimeError,
                        dbl ? "the plug-in has no processDoubleReplacing function"
                            : "the plug-in has no processReplacing function");
        raise_current();
    }
}

void process(Unit &u, nb::handle inputs, nb::handle outputs, nb::handle block_len, bool dbl) {
    u.require_open();
    refuse_array(inputs, "input_channels");
    refuse_array(outputs, "output_channels");
    const int32_t frames = to_int32(block_len);
    Addresses in, out;
    const auto run_block = [&] { // inside the door
        u.core.check_block(in.data(), in.size(), out.data(), out.size(), frames, dbl);
        u.core.process(in.data(), in.size(), out.data(), out.size(), frames, dbl);
    };
    if (u.last_record_valid && passes_as_is(u, u.last_record, inputs, outputs, dbl)) {
        // One pass through the door: the blocks taken from the lists for the
        // record as the last call read it, processed if it still says the same.
        // Anything else (a record that changed, an address that does not
        // convert) takes the other path, which reads the record first.
        const orvo::unit::RecordFields expected = u.last_record;
        bool prepared = true;
        try {
            prepare(u, expected, inputs, outputs, dbl, in, out);
        } catch (const nb::python_error &) {
            prepared = false; // raised again, for the record as it is, below
        }
        if (prepared) {
            orvo::unit::RecordFields now;
            const bool done = with_plugin(u, [&] {
                now = u.core.read_record();
                if (!same_for_processing(now, expected))
                    return false;
                run_block();
                return true;
            });
            u.last_record = now;
            if (done)
                return;
        }
    }
    // The first call, or the record changed (its channels, say): read it, check
    // the call against it, then process.
    const orvo::unit::RecordFields record = record_of(u);
    u.last_record = record;
    u.last_record_valid = true;
    prepare(u, record, inputs, outputs, dbl, in, out);
    require_process_function(record, dbl);
    with_plugin(u, run_block);
}

} // namespace

void bind_processing(nb::class_<Unit> &cls) {
    using namespace nb::literals;
    cls.def(
        "process_replacing",
        [](Unit &u, nb::handle in, nb::handle out, nb::handle n) { process(u, in, out, n, false); },
        nb::sig("def process_replacing(self, input_channels: list[int], output_channels: list[int] | None, "
                "block_len: int) -> None"),
        "input_channels"_a, "output_channels"_a.none(), "block_len"_a,
        "Process block_len frames of float32 audio: lists of input and output block\n"
        "addresses, one per channel. A shorter input list is extended in place by\n"
        "repeating its addresses from the first. block_len 0 is a valid call that returns\n"
        "at once: the plug-in is not called and the output blocks are left as they are.");
    cls.def(
        "process_double_replacing",
        [](Unit &u, nb::handle in, nb::handle out, nb::handle n) { process(u, in, out, n, true); },
        nb::sig("def process_double_replacing(self, input_channels: list[int], output_channels: list[int] | None, "
                "block_len: int) -> None"),
        "input_channels"_a, "output_channels"_a.none(), "block_len"_a,
        "process_replacing for float64 blocks (plug-ins with double precision); block_len 0\n"
        "returns at once without calling the plug-in.");
    cls.def(
        "process_empty_block", [](Unit &u) { return with_plugin(u, [&] { return u.core.process_empty_block(); }); },
        "Send the plug-in one block of 0 frames through processReplacing, inside the unit's\n"
        "door, with zeroed blocks of the unit's block size as its channels. The host itself\n"
        "never sends one (process_replacing with block_len 0 returns at once): this shows\n"
        "how the plug-in takes what another host may send. False, with nothing sent, when\n"
        "the plug-in has no processReplacing function.");
}

} // namespace orvo::py::unit
