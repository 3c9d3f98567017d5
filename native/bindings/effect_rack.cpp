// Module orvo_vst.effect_rack: the host object plug-ins talk to.
//
// EffectRack keeps its settings as plain instance attributes (sample_rate,
// block_size, bpm, sample_position, gui_callback, logger, ...); the native
// part holds only the transport record. host_callback answers every request
// a plug-in makes through the trampoline of effect_unit.
#include "convert.h"

#include <host_core.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstring>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using orvo::py::raise_current;

namespace {

struct Rack {
    orvo::vst2::VstTimeInfo *time_info = nullptr;
    ~Rack() { std::free(time_info); }
};

// Module-lifetime references (kept alive for the life of the process).
nb::handle g_rack_type;   // EffectRack
nb::handle g_chain_error; // EffectRackChainException
nb::handle g_numpy;
nb::handle g_orvo_logger; // OrvoLogger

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
    return address_of(p);
}

int64_t allocate_double_buffer(nb::handle size) {
    double *p = orvo::host::allocate_double_buffer(checked_size(size));
    if (!p)
        throw std::bad_alloc();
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

nb::object host_callback(nb::handle self, nb::handle plugin, nb::handle opcode, nb::handle index,
                         nb::handle value, nb::handle ptr, nb::handle opt) {
    using namespace orvo::vst2;
    const int64_t record_address = orvo::py::to_index64(plugin);
    auto *record = pointer_from<AEffect>(record_address);
    int64_t op = -1;
    const bool known = opcode_value(opcode, op);
    if (known) {
        switch (op) {
        case audioMasterAutomate:
            // The value is written back to the plug-in, once: a plug-in that
            // reports the write-back itself (from inside setParameter) is not
            // written again, which would recurse without end.
            if (record && !t_writing_back) {
                int32_t i = orvo::py::to_int32(index);
                float v = static_cast<float>(orvo::py::to_double(opt));
                t_writing_back = true;
                record->setParameter(record, i, v);
                t_writing_back = false;
            }
            return nb::make_tuple(0, nb::none());
        case audioMasterVersion:
            return nb::make_tuple(g_rack_type.attr("VST_VERSION"), nb::none());
        case audioMasterCurrentId: {
            nb::object shell = self.attr("_shell_uid");
            int no_shell = PyObject_RichCompareBool(shell.ptr(), nb::int_(-1).ptr(), Py_EQ);
            if (no_shell < 0)
                raise_current();
            if (!no_shell)
                return nb::make_tuple(shell, nb::none());
            return nb::make_tuple(record ? record->uniqueID : 0, nb::none());
        }
        case audioMasterGetBlockSize:
            return nb::make_tuple(self.attr("block_size"), nb::none());
        case audioMasterGetSampleRate:
            return nb::make_tuple(self.attr("sample_rate"), nb::none());
        case audioMasterGetProductString:
            return nb::make_tuple(0, nb::bytes("Orvo-VST", 8));
        case audioMasterWantMidi:
            return nb::make_tuple(-1, nb::none());
        case audioMasterGetTime: {
            double position = orvo::py::to_double(self.attr("sample_position"));
            double rate = orvo::py::to_double(self.attr("sample_rate"));
            VstTimeInfo *info = time_record_of(self);
            if (info)
                orvo::host::update_time_info(info, position, rate);
            return nb::make_tuple(address_of(info), nb::none());
        }
        case audioMasterGetCurrentProcessLevel:
            return nb::make_tuple(kVstProcessLevelOffline, nb::none());
        case audioMasterCanDo: {
            if (!PyBytes_Check(ptr.ptr())) {
                PyErr_Format(PyExc_TypeError, "can-do request without a text (got %s)",
                             Py_TYPE(ptr.ptr())->tp_name);
                raise_current();
            }
            nb::object text = nb::steal(PyUnicode_DecodeUTF8(
                PyBytes_AS_STRING(ptr.ptr()), PyBytes_GET_SIZE(ptr.ptr()), "strict"));
            if (!text)
                raise_current();
            int found = PySequence_Contains(text.ptr(), nb::str("offline").ptr());
            if (found < 0)
                raise_current();
            return nb::make_tuple(found ? 0 : -1, nb::none());
        }
        case audioMasterPinConnected:
        case audioMasterIOChanged:
            return nb::make_tuple(0, nb::none());
        case audioMasterGetVendorString:
            return nb::make_tuple(0, nb::bytes("Orvo Lab", 8));
        case audioMasterGetVendorVersion:
            return nb::make_tuple(1, nb::none());
        case audioMasterSizeWindow:
            return call_gui(self, "audioMasterSizeWindow", plugin, index, value, ptr, opt);
        case audioMasterUpdateDisplay:
            return call_gui(self, "audioMasterUpdateDisplay", plugin, index, value, ptr, opt);
        case audioMasterBeginEdit:
        case audioMasterEndEdit:
            return nb::make_tuple(0, nb::none());
        default:
            break;
        }
    }
    nb::str text = nb::str("[ {} ] OPCODE is NOT supported by HOST").format(nb::str(opcode));
    self.attr("logger").attr("warning")(text);
    return nb::make_tuple(-1, nb::none());
}

// ---------------------------------------------------------------- chain streaming

struct Staging {
    std::vector<float *> blocks;
    ~Staging() {
        for (float *b : blocks)
            std::free(b);
    }
};

void check_chain(nb::handle chain, int64_t channels) {
    for (nb::handle unit : chain) {
        int64_t outs = orvo::py::to_int64(unit.attr("output_channels"));
        int64_t ins = orvo::py::to_int64(unit.attr("input_channels"));
        const char *what = nullptr;
        int64_t count = 0;
        if (outs < channels) {
            what = "OUTPUT";
            count = outs;
        } else if (ins < channels) {
            what = "INPUT";
            count = ins;
        }
        if (what) {
            std::string name = nb::cast<std::string>(nb::str(unit.attr("name")));
            std::string message = "VST [" + name + "] has " + what + " channels count [" +
                                  std::to_string(count) + "] less than audio file channels [" +
                                  std::to_string(channels) + "]";
            PyErr_SetObject(g_chain_error.ptr(), nb::str(message.c_str()).ptr());
            raise_current();
        }
    }
}

void process_chain_start(nb::handle self, nb::handle filename, nb::handle channels_obj,
                         nb::handle plugins_chain, nb::handle in_blocks_np,
                         nb::handle out_write_cb, nb::handle frames, nb::handle start,
                         nb::handle stop) {
    self.attr("_process_chain_stop") = false;
    const int64_t channels = orvo::py::to_index64(channels_obj);
    if (channels < 0) {
        PyErr_SetString(PyExc_ValueError, "channels must not be negative");
        raise_current();
    }
    check_chain(plugins_chain, channels);

    nb::object block_size_obj = self.attr("block_size");
    const int64_t block_size = orvo::py::to_index64(block_size_obj);
    if (block_size < 0 || block_size > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "the host's block_size must lie in 0..2**31-1");
        raise_current();
    }
    Staging staging;
    for (int64_t c = 0; c < channels; ++c) {
        float *b = orvo::host::allocate_float_buffer(static_cast<int32_t>(block_size));
        if (!b)
            throw std::bad_alloc();
        staging.blocks.push_back(b);
    }

    nb::object float32 = g_numpy.attr("float32");
    nb::object ascontiguous = g_numpy.attr("ascontiguousarray");
    nb::object empty = g_numpy.attr("empty");
    nb::object blocks = in_blocks_np(filename, "blocksize"_a = block_size_obj, "frames"_a = frames,
                                     "start"_a = start, "stop"_a = stop, "always_2d"_a = true);
    for (nb::handle block : blocks) {
        nb::object data = ascontiguous(block, "dtype"_a = float32);
        nb::tuple shape = nb::borrow<nb::tuple>(data.attr("shape"));
        if (nb::len(shape) != 2) {
            PyErr_SetString(PyExc_ValueError,
                            "the block source must yield 2-D arrays (frames, channels)");
            raise_current();
        }
        const int64_t block_len = nb::cast<int64_t>(shape[0]);
        const int64_t columns = nb::cast<int64_t>(shape[1]);
        if (block_len > block_size) {
            PyErr_Format(PyExc_ValueError,
                         "block of %lld frames is longer than the host's block_size %lld: "
                         "read blocks of at most block_size frames",
                         static_cast<long long>(block_len), static_cast<long long>(block_size));
            raise_current();
        }
        if (columns < channels) {
            PyErr_Format(PyExc_IndexError, "block has %lld channels, %lld expected",
                         static_cast<long long>(columns), static_cast<long long>(channels));
            raise_current();
        }
        const auto *samples = pointer_from<const float>(
            nb::cast<int64_t>(data.attr("ctypes").attr("data")));
        nb::list channel_list;
        for (int64_t c = 0; c < channels; ++c) {
            float *dst = staging.blocks[static_cast<std::size_t>(c)];
            for (int64_t f = 0; f < block_len; ++f)
                dst[f] = samples[f * columns + c];
            channel_list.append(address_of(dst));
        }
        nb::object current = channel_list;
        for (nb::handle unit : plugins_chain) {
            unit.attr("process_replacing")(current, unit.attr("out_buffers"), block_len);
            current = unit.attr("out_buffers");
        }
        nb::object out = empty(nb::make_tuple(block_len, channels), "dtype"_a = float32);
        auto *dst = pointer_from<float>(nb::cast<int64_t>(out.attr("ctypes").attr("data")));
        for (int64_t c = 0; c < channels; ++c) {
            const auto *src = pointer_from<const float>(orvo::py::to_int64(current[nb::int_(c)]));
            for (int64_t f = 0; f < block_len; ++f)
                dst[f * channels + c] = src[f];
        }
        out_write_cb(out);
        int stop_now = PyObject_IsTrue(self.attr("_process_chain_stop").ptr());
        if (stop_now < 0)
            raise_current();
        if (stop_now)
            break;
    }
}

void process_chain_stop(nb::handle self) { self.attr("_process_chain_stop") = true; }

void init_rack(Rack *self, nb::handle obj, nb::handle sample_rate, nb::handle block_size,
               nb::kwargs kwargs) {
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

NB_MODULE(effect_rack, m) {
    m.doc() = "The host object that VST 2.x plug-ins talk to.";
    nb::module_ logger_mod = nb::module_::import_("orvo_vst.logger");
    nb::module_ exceptions = nb::module_::import_("orvo_vst.vst_exceptions");
    g_orvo_logger = nb::object(logger_mod.attr("OrvoLogger")).release();
    g_chain_error = nb::object(exceptions.attr("EffectRackChainException")).release();
    g_numpy = nb::module_::import_("numpy").release();

    auto cls = nb::class_<Rack>(m, "EffectRack", nb::dynamic_attr(),
        "Host of VST 2.x plug-ins: sample rate, block size, transport record and the\n"
        "answers to every request of the plug-ins bound to it.\n\n"
        "EffectRack(sample_rate, block_size=1024, *, shell_uid=-1, gui_callback=None,\n"
        "           log_level='WARNING')");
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
        "sample_rate"_a, "block_size"_a = 1024, "kwargs"_a);
    cls.attr("VST_VERSION") = 2400;
    cls.def_prop_rw(
        "shell_uid", [](nb::handle self) { return self.attr("_shell_uid"); },
        [](nb::handle self, nb::handle value) { self.attr("_shell_uid") = value; }, nb::arg("value").none(),
        "Unique ID reported to a shell plug-in (audioMasterCurrentId); -1 means none.");
    cls.def_static("allocate_float_buffer", &allocate_float_buffer, "size"_a,
                   "Allocate `size` zero-filled float32 samples; returns the address.");
    cls.def_static("allocate_double_buffer", &allocate_double_buffer, "size"_a,
                   "Allocate `size` float64 samples (contents undefined); returns the address.");
    cls.def_static("copy_buffer", &copy_buffer, "to_pointer"_a, "from_pointer"_a, "size"_a,
                   "Copy `size` float32 samples (size x 4 bytes) between two addresses.");
    cls.def_static("free_buffer", &free_buffer, "pointer"_a,
                   "Release a buffer made by the allocators; address 0 does nothing.");
    cls.def("host_callback", &host_callback, "plugin"_a.none(), "opcode"_a.none(), "index"_a.none(),
            "value"_a.none(), "ptr"_a.none(), "opt"_a.none(),
            "Answer one request of a plug-in: returns (result, data), data being None or\n"
            "bytes to copy into the plug-in's buffer.");
    cls.def("process_chain_start", &process_chain_start, "filename"_a, "channels"_a,
            "plugins_chain"_a, "in_blocks_np"_a, "out_write_cb"_a, "frames"_a = -1,
            "start"_a = 0, "stop"_a = nb::none(),
            "Stream blocks from in_blocks_np(filename, blocksize=..., frames=..., start=...,\n"
            "stop=..., always_2d=True) through the chain and hand each processed float32\n"
            "block (frames, channels) to out_write_cb.");
    cls.def("process_chain_stop", &process_chain_stop,
            "Ask a running process_chain_start to stop after its current block.");

    g_rack_type = cls;
    nb::object wrap = g_orvo_logger.attr("wrap")("DEBUG");
    for (const char *name : {"host_callback", "process_chain_start", "process_chain_stop"})
        cls.attr(name) = wrap(cls.attr(name));
}
