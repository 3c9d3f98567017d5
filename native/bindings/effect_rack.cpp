// Module orvo_vst._effect_rack_native: the native part of the host object
// plug-ins talk to (orvo_vst.effect_rack.EffectRack is its Python subclass).
//
// EffectRack keeps its settings as plain instance attributes (sample_rate,
// block_size, bpm, sample_position, gui_callback, logger, ...); the native
// part holds only the transport record. host_callback answers every request
// a plug-in makes through the trampoline of _effect_unit_native.
#include "convert.h"
#include "rack_api.h"

#include <host_answers.h>
#include <host_core.h>
#include <sample_io.h>
#include <unit_core.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstring>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using orvo::py::raise_current;

namespace {

using orvo::py::rack::Rack;

// Module-lifetime references (kept alive for the life of the process).
nb::handle g_rack_type;   // this module's EffectRack
nb::handle g_orvo_logger; // OrvoLogger

// The public class, orvo_vst.effect_rack.EffectRack, whose VST_VERSION and
// host_callback the hosts use. That module registers it here when it is
// imported (set_public_class); this module never imports it. Until then this
// module's class stands for it.
nb::handle g_public_type;
nb::handle public_rack_type() { return g_public_type.is_valid() ? g_public_type : g_rack_type; }

int64_t address_of(const void *p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }
template <class T> T *pointer_from(int64_t address) {
    return reinterpret_cast<T *>(static_cast<intptr_t>(address));
}

// ---------------------------------------------------------------- helpers

int32_t checked_size(nb::handle size) {
    int64_t n = orvo::py::to_index64(size);
    if (n < INT32_MIN || n > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "size does not fit a signed 32-bit integer");
        raise_current();
    }
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "buffer size must not be negative");
        raise_current();
    }
    return static_cast<int32_t>(n);
}

int64_t allocate_float_buffer(nb::handle size) {
    float *p = orvo::host::allocate_float_buffer(checked_size(size));
    if (!p)
        throw std::bad_alloc();
    orvo::unit::forget_released(p); // a released own block's address, given out anew
    return address_of(p);
}

int64_t allocate_double_buffer(nb::handle size) {
    double *p = orvo::host::allocate_double_buffer(checked_size(size));
    if (!p)
        throw std::bad_alloc();
    orvo::unit::forget_released(p);
    return address_of(p);
}

void copy_buffer(nb::handle to_pointer, nb::handle from_pointer, nb::handle size) {
    int64_t to = orvo::py::to_index64(to_pointer);
    int64_t from = orvo::py::to_index64(from_pointer);
    int64_t n = orvo::py::to_index64(size);
    if (n < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        raise_current();
    }
    if (n == 0)
        return;
    std::memcpy(pointer_from<void>(to), pointer_from<void>(from), static_cast<std::size_t>(n) * 4);
}

void free_buffer(nb::handle pointer) {
    int64_t p = orvo::py::to_index64(pointer);
    if (p != 0)
        std::free(pointer_from<void>(p));
}

// ---------------------------------------------------------------- host callback

// Opcode as a plain integer when it is one (an int, or a float with an
// integral value, which compares equal to it); otherwise no opcode matches.
bool opcode_value(nb::handle opcode, int64_t &out) {
    PyObject *o = opcode.ptr();
    if (PyLong_Check(o)) {
        int overflow = 0;
        out = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (out == -1 && PyErr_Occurred())
            raise_current();
        return !overflow;
    }
    if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        if (d == static_cast<double>(static_cast<int64_t>(d)) && std::abs(d) < 1e15) {
            out = static_cast<int64_t>(d);
            return true;
        }
    }
    return false;
}

orvo::vst2::VstTimeInfo *time_record_of(nb::handle host) {
    if (nb::isinstance<Rack>(host))
        return nb::inst_ptr<Rack>(host)->time_info;
    // Any other host object: its `_time_info` holds the record's address.
    return pointer_from<orvo::vst2::VstTimeInfo>(orvo::py::to_index64(host.attr("_time_info")));
}

nb::object call_gui(nb::handle host, const char *name, nb::handle plugin, nb::handle index,
                    nb::handle value, nb::handle ptr, nb::handle opt) {
    nb::object callback = host.attr("gui_callback");
    int truth = PyObject_IsTrue(callback.ptr());
    if (truth < 0)
        raise_current();
    if (truth)
        callback(nb::str(name), plugin, index, value, ptr, opt);
    return nb::make_tuple(0, nb::none());
}

// Set while audioMasterAutomate writes a value back into a plug-in.
thread_local bool t_writing_back = false;

// Writes an automated value back into the plug-in through its unit's door
// (interpreter lock released, unit lock held). A record that no live unit
// owns (closed, or not one of ours) is not written.
void write_back(orvo::vst2::AEffect *record, int32_t index, float value) {
    orvo::unit::UnitCore *unit = orvo::unit::find_unit(record);
    if (!unit || unit->closed())
        return;
    // The unit's object stays alive while the interpreter lock is let go.
    nb::object owner = nb::borrow(static_cast<PyObject *>(unit->owner));
    t_writing_back = true;
    try {
        nb::gil_scoped_release unlocked;
        unit->call([&] { unit->set_parameter(index, value); });
    } catch (const orvo::unit::UnitClosed &) {
    } catch (...) {
        t_writing_back = false;
        throw;
    }
    t_writing_back = false;
}

nb::object no_data(nb::handle result) { return nb::make_tuple(result, nb::none()); }

// audioMasterCurrentId: the shell's id while a shell plug-in is being made,
// else the record's own.
nb::object current_id_answer(nb::handle self, orvo::vst2::AEffect *record) {
    nb::object shell = self.attr("_shell_uid");
    int no_shell = PyObject_RichCompareBool(shell.ptr(), nb::int_(-1).ptr(), Py_EQ);
    if (no_shell < 0)
        raise_current();
    if (!no_shell)
        return no_data(shell);
    return no_data(nb::int_(record ? record->uniqueID : 0));
}

// audioMasterGetTime: the transport record's address, brought up to date
// unless a render writes it before each block.
nb::object time_answer(nb::handle self) {
    if (nb::isinstance<Rack>(self) && nb::inst_ptr<Rack>(self)->transport_driven)
        return no_data(nb::int_(address_of(nb::inst_ptr<Rack>(self)->time_info)));
    double position = orvo::py::to_double(self.attr("sample_position"));
    double rate = orvo::py::to_double(self.attr("sample_rate"));
    orvo::vst2::VstTimeInfo *info = time_record_of(self);
    if (info)
        orvo::host::update_time_info(info, position, rate);
    return no_data(nb::int_(address_of(info)));
}

// audioMasterCanDo: the text must be bytes holding UTF-8.
nb::object can_do(nb::handle ptr) {
    if (!PyBytes_Check(ptr.ptr())) {
        PyErr_Format(PyExc_TypeError, "can-do request without a text (got %s)", Py_TYPE(ptr.ptr())->tp_name);
        raise_current();
    }
    nb::object text = nb::steal(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(ptr.ptr()), PyBytes_GET_SIZE(ptr.ptr()), "strict"));
    if (!text)
        raise_current();
    return no_data(nb::int_(orvo::host::can_do_answer(PyBytes_AS_STRING(ptr.ptr()),
                                                      static_cast<std::size_t>(PyBytes_GET_SIZE(ptr.ptr())))));
}

// The answer to a request the host knows, or no object for any other opcode.
nb::object known_answer(nb::handle self, orvo::vst2::AEffect *record, int64_t op, nb::handle plugin,
                        nb::handle index, nb::handle value, nb::handle ptr, nb::handle opt) {
    using namespace orvo::vst2;
    switch (op) {
    case audioMasterAutomate:
        // The value is written back to the plug-in, once: a plug-in that
        // reports the write-back itself (from inside setParameter) is not
        // written again, which would recurse without end.
        if (record && !t_writing_back) {
            const int32_t i = orvo::py::to_int32(index);
            const float v = static_cast<float>(orvo::py::to_double(opt));
            write_back(record, i, v);
        }
        return no_data(nb::int_(0));
    case audioMasterVersion:
        return no_data(public_rack_type().attr("VST_VERSION"));
    case audioMasterCurrentId:
        return current_id_answer(self, record);
    case audioMasterGetBlockSize:
        return no_data(self.attr("block_size"));
    case audioMasterGetSampleRate:
        return no_data(self.attr("sample_rate"));
    case audioMasterGetProductString:
        return nb::make_tuple(0, nb::bytes("Orvo-VST", 8));
    case audioMasterWantMidi:
        return no_data(nb::int_(-1));
    case audioMasterGetTime:
        return time_answer(self);
    case audioMasterGetCurrentProcessLevel:
        return no_data(nb::int_(kVstProcessLevelOffline));
    case audioMasterCanDo:
        return can_do(ptr);
    case audioMasterPinConnected:
    case audioMasterIOChanged:
    case audioMasterBeginEdit:
    case audioMasterEndEdit:
        return no_data(nb::int_(0));
    case audioMasterGetVendorString:
        return nb::make_tuple(0, nb::bytes("Orvo Lab", 8));
    case audioMasterGetVendorVersion:
        return no_data(nb::int_(1));
    case audioMasterSizeWindow:
        return call_gui(self, "audioMasterSizeWindow", plugin, index, value, ptr, opt);
    case audioMasterUpdateDisplay:
        return call_gui(self, "audioMasterUpdateDisplay", plugin, index, value, ptr, opt);
    default:
        return nb::object();
    }
}

nb::object host_callback(nb::handle self, nb::handle plugin, nb::handle opcode, nb::handle index,
                         nb::handle value, nb::handle ptr, nb::handle opt) {
    const int64_t record_address = orvo::py::to_index64(plugin);
    auto *record = pointer_from<orvo::vst2::AEffect>(record_address);
    int64_t op = -1;
    const bool known = opcode_value(opcode, op);
    if (known) {
        nb::object answer = known_answer(self, record, op, plugin, index, value, ptr, opt);
        if (answer.is_valid())
            return answer;
    }
    // Said once per plug-in and opcode: a plug-in that asks on every block
    // would otherwise fill the log (a call without a record, every time).
    if (known && record && nb::isinstance<Rack>(self) && !nb::inst_ptr<Rack>(self)->first_warning(record_address, op))
        return no_data(nb::int_(-1));
    nb::str text = nb::str("[ {} ] OPCODE is NOT supported by HOST").format(nb::str(opcode));
    self.attr("logger").attr("warning")(text);
    return no_data(nb::int_(-1));
}

// ---------------------------------------------------------------- chain streaming
// The per-block loop is orvo_vst._chain; these (load_block, store_block of
// this module) move one block between a
// NumPy array and the channel blocks the plug-ins read and write.

std::vector<float *> block_addresses(nb::handle addresses, int64_t count) {
    std::vector<float *> blocks;
    for (int64_t c = 0; c < count; ++c)
        blocks.push_back(pointer_from<float>(orvo::py::to_index64(addresses[nb::int_(c)])));
    return blocks;
}

// Splits a C-contiguous float32 array (frames, channels) into the blocks at
// `addresses`, one per channel.
void load_block(nb::handle block, nb::handle addresses) {
    nb::tuple shape = nb::borrow<nb::tuple>(block.attr("shape"));
    const int64_t frames = nb::cast<int64_t>(shape[0]), channels = nb::cast<int64_t>(shape[1]);
    std::vector<float *> blocks = block_addresses(addresses, channels);
    const auto *samples = pointer_from<const float>(orvo::py::data_address(block));
    nb::gil_scoped_release unlocked;
    orvo::sample_io::deinterleave(samples, static_cast<std::size_t>(channels), blocks.data(),
                                  static_cast<std::size_t>(frames));
}

// Joins the first `channels` blocks at `addresses` into a new float32 array
// (frames, channels).
nb::object store_block(nb::handle addresses, int64_t frames, int64_t channels) {
    std::vector<float *> blocks = block_addresses(addresses, channels);
    nb::object out = nb::module_::import_("numpy").attr("empty")(nb::make_tuple(frames, channels),
                                                                 "dtype"_a = "float32");
    auto *dst = pointer_from<float>(orvo::py::data_address(out));
    nb::gil_scoped_release unlocked;
    orvo::sample_io::interleave(blocks.data(), static_cast<std::size_t>(channels), dst,
                                static_cast<std::size_t>(frames));
    return out;
}

void init_rack(Rack *self, nb::handle obj, nb::handle sample_rate, nb::handle block_size,
               nb::kwargs kwargs) {
    orvo::py::check_sample_rate(sample_rate);
    orvo::py::check_block_size(block_size);
    obj.attr("sample_rate") = sample_rate;
    obj.attr("block_size") = block_size;
    obj.attr("bpm") = 120.0;
    obj.attr("sample_position") = 0;
    self->time_info = orvo::host::allocate_time_info();
    if (!self->time_info)
        throw std::bad_alloc();
    obj.attr("_time_info") = address_of(self->time_info);
    obj.attr("_shell_uid") = kwargs.contains("shell_uid") ? nb::object(kwargs["shell_uid"]) : nb::int_(-1);
    obj.attr("gui_callback") =
        kwargs.contains("gui_callback") ? nb::object(kwargs["gui_callback"]) : nb::none();
    nb::object level = kwargs.contains("log_level") ? nb::object(kwargs["log_level"]) : nb::str("WARNING");
    obj.attr("logger") = g_orvo_logger.attr("init")("EffectRack", level);
    obj.attr("_process_chain_stop") = false;
}

} // namespace

NB_MODULE(_effect_rack_native, m) {
    m.doc() = "The native part of orvo_vst.effect_rack: the host object that VST 2.x plug-ins talk to.";
    nb::module_ logger_mod = nb::module_::import_("orvo_vst.logger");
    nb::module_::import_("orvo_vst.vst_exceptions");
    g_orvo_logger = nb::object(logger_mod.attr("OrvoLogger")).release();

    auto cls = nb::class_<Rack>(m, "EffectRack", nb::dynamic_attr(),
        "The native part of orvo_vst.effect_rack.EffectRack: the transport record and the\n"
        "answers to the plug-ins' requests.");
    cls.def(
        "__init__",
        [](Rack *self, nb::handle sample_rate, nb::handle block_size, nb::kwargs kwargs) {
            new (self) Rack();
            try {
                init_rack(self, nb::find(self), sample_rate, block_size, kwargs);
            } catch (...) {
                self->~Rack(); // a failed construction keeps no time record
                throw;
            }
        },
        nb::sig("def __init__(self, sample_rate: float, block_size: int = 1024, **kwargs: typing.Any) -> None"),
        "sample_rate"_a, "block_size"_a = 1024, "kwargs"_a);
    cls.attr("VST_VERSION") = 2400;
    // Sample rates that hosts, units and rendered files may have, in Hz.
    m.attr("MIN_SAMPLE_RATE") = static_cast<int>(orvo::py::kMinSampleRate);
    m.attr("MAX_SAMPLE_RATE") = static_cast<int>(orvo::py::kMaxSampleRate);
    cls.def_prop_rw(
        "shell_uid", [](nb::handle self) { return self.attr("_shell_uid"); },
        [](nb::handle self, nb::handle value) { self.attr("_shell_uid") = value; }, nb::arg("value").none(),
        nb::for_getter(nb::sig("def shell_uid(self, /) -> int")),
        nb::for_setter(nb::sig("def shell_uid(self, value: int | None, /) -> None")),
        "Unique ID reported to a shell plug-in (audioMasterCurrentId); -1 means none.");
    cls.def_static("allocate_float_buffer", &allocate_float_buffer,
                   nb::sig("def allocate_float_buffer(size: int) -> int"), "size"_a,
                   "Allocate `size` zero-filled float32 samples; returns the address.");
    cls.def_static("allocate_double_buffer", &allocate_double_buffer,
                   nb::sig("def allocate_double_buffer(size: int) -> int"), "size"_a,
                   "Allocate `size` float64 samples (contents undefined); returns the address.");
    cls.def_static("copy_buffer", &copy_buffer,
                   nb::sig("def copy_buffer(to_pointer: int, from_pointer: int, size: int) -> None"), "to_pointer"_a, "from_pointer"_a, "size"_a,
                   "Copy `size` float32 samples (size x 4 bytes) between two addresses.");
    cls.def_static("free_buffer", &free_buffer, nb::sig("def free_buffer(pointer: int) -> None"), "pointer"_a,
                   "Release a buffer made by the allocators; address 0 does nothing.");
    cls.def("host_callback", &host_callback,
            nb::sig("def host_callback(self, plugin: int | None, opcode: int | None, index: int | None, "
                    "value: int | None, ptr: int | None, opt: float | None) -> tuple[int, bytes | None]"),
            "plugin"_a.none(), "opcode"_a.none(), "index"_a.none(), "value"_a.none(), "ptr"_a.none(), "opt"_a.none(),
            "Answer one request of a plug-in: returns (result, data), data being None or\n"
            "bytes to copy into the plug-in's buffer.");
    m.def("load_block", &load_block, "block"_a, "addresses"_a,
          nb::sig("def load_block(block: numpy.ndarray, addresses: collections.abc.Sequence[int]) -> None"),
          "Split a C-contiguous float32 array (frames, channels) into channel blocks.");
    m.def("store_block", &store_block, "addresses"_a, "frames"_a, "channels"_a,
          nb::sig("def store_block(addresses: collections.abc.Sequence[int], frames: int, channels: int) "
                  "-> numpy.ndarray"),
          "Join channel blocks into a new float32 array (frames, channels).");
    m.def(
        "set_public_class",
        [](nb::handle cls) {
            if (!g_public_type.is_valid())
                g_public_type = cls.inc_ref(); // kept for the life of the process
        },
        "cls"_a, nb::sig("def set_public_class(cls: type) -> None"), "Register the public EffectRack class (orvo_vst.effect_rack does, once).");
    m.def(
        "public_class", []() { return g_public_type.is_valid() ? nb::borrow(g_public_type) : nb::object(nb::none()); },
        nb::sig("def public_class() -> type | None"),
        "The registered public EffectRack class, or None before orvo_vst.effect_rack is imported.");
    g_rack_type = cls;
    nb::object wrap = g_orvo_logger.attr("wrap")("DEBUG");
    cls.attr("host_callback") = wrap(cls.attr("host_callback"));
    // Renders answer natively while the class still answers with this one
    // (kept alive for good, so that its address names it alone).
    orvo::host::set_builtin_callback(nb::object(cls.attr("host_callback")).release().ptr());
}
