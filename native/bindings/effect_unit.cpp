// Module orvo_vst._effect_unit_native: EffectUnit, one loaded VST 2.x plug-in
// (orvo_vst.effect_unit.EffectUnit is its Python subclass).
//
// This file holds the class shell: loading, the trampoline through which the
// plug-in calls its host, construction and finalisation, dispatch and the
// record's properties. Parameters, processing and the editor are bound in
// unit_parameters.cpp, unit_processing.cpp and unit_editor.cpp.
#include "events_api.h"
#include "public_rack.h"
#include "unit_api.h"
#include <events.h>

#include <host_answers.h>
#include <platform/platform.h>

#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace orvo::py::unit {

using orvo::vst2::AEffect;
Globals g;

namespace {

// Constructions (which fill the single _init_host slot and bind records)
// and closings (which unbind records) never overlap. Waiting for the lock
// releases the interpreter lock, so a thread that holds it can still run
// Python code while it constructs.
std::recursive_mutex g_binding_mutex;

struct BindingLock {
    BindingLock() {
        if (!g_binding_mutex.try_lock()) {
            nb::gil_scoped_release unlocked;
            g_binding_mutex.lock();
        }
    }
    ~BindingLock() { g_binding_mutex.unlock(); }
    BindingLock(const BindingLock &) = delete;
    BindingLock &operator=(const BindingLock &) = delete;
};

nb::object host_binds() { return nb::steal(PyObject_GetAttr(g.unit_type.ptr(), g.host_binds_name.ptr())); }

void set_init_host(nb::handle host) {
    if (PyDict_SetItem(g.module_dict.ptr(), g.init_host_name.ptr(), host.ptr()) < 0)
        raise_current();
}

void unbind_address(int64_t address) {
    nb::object binds = host_binds();
    if (!binds) {
        PyErr_Clear();
        return;
    }
    nb::object key = nb::int_(address);
    if (PyObject_DelItem(binds.ptr(), key.ptr()) < 0)
        PyErr_Clear(); // no entry (or not a mapping any more): nothing to remove
}

// Reports an error raised inside the trampoline: printed with its traceback,
// then handed to the unraisable hook with the trampoline as context.
void report_callback_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value)
        PyException_SetTraceback(value, tb);
    if (type)
        PyErr_Display(type, value, tb);
    PyErr_Restore(type, value, tb);
    PyErr_WriteUnraisable(g.context.ptr());
}

// Unpacks exactly two items from the host's answer, like `a, b = answer`.
void unpack_pair(nb::handle answer, nb::object &first, nb::object &second) {
    PyObject *o = answer.ptr();
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        if (n == 2) {
            first = nb::borrow(PySequence_Fast_GET_ITEM(o, 0));
            second = nb::borrow(PySequence_Fast_GET_ITEM(o, 1));
            return;
        }
        if (n > 2)
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        else
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        raise_current();
    }
    nb::object it = nb::steal(PyObject_GetIter(o));
    if (!it) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(o)->tp_name);
        raise_current();
    }
    nb::object items[3];
    Py_ssize_t got = 0;
    for (; got < 3; ++got) {
        items[got] = nb::steal(PyIter_Next(it.ptr()));
        if (!items[got]) {
            if (PyErr_Occurred())
                raise_current();
            break;
        }
    }
    if (got < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
        raise_current();
    }
    if (got > 2) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise_current();
    }
    first = items[0];
    second = items[1];
}

// The answer as a 64-bit integer (a float is truncated toward zero).
int64_t answer_value(nb::handle result) { return to_int64(result); }

// Size of the buffers of audioMasterGetVendorString / GetProductString.
constexpr std::size_t kHostStringSize = 64;

int64_t callback_body(AEffect *effect, int32_t opcode, int32_t index, int64_t value, void *ptr,
                      float opt) {
    const int64_t address = static_cast<int64_t>(reinterpret_cast<intptr_t>(effect));
    nb::object host;
    if (effect) {
        nb::object binds = host_binds();
        if (!binds)
            raise_current();
        nb::object key = nb::int_(address);
        PyObject *found = nullptr;
        if (PyDict_Check(binds.ptr())) {
            found = PyDict_GetItemWithError(binds.ptr(), key.ptr());
            if (!found && PyErr_Occurred())
                raise_current();
            if (found)
                host = nb::borrow(found);
        } else {
            host = nb::steal(PyObject_GetItem(binds.ptr(), key.ptr()));
            if (!host)
                PyErr_Clear();
        }
    }
    if (!host.is_valid()) {
        PyObject *init_host = PyDict_GetItemWithError(g.module_dict.ptr(), g.init_host_name.ptr());
        if (!init_host && PyErr_Occurred())
            raise_current();
        host = init_host ? nb::borrow(init_host) : nb::none();
    }
    nb::object ptr_value;
    if (ptr) {
        // The vendor and product requests hand over an unwritten 64-byte
        // buffer: never read past it.
        const bool string_request = opcode == orvo::vst2::audioMasterGetVendorString ||
                                    opcode == orvo::vst2::audioMasterGetProductString;
        const std::size_t limit = string_request ? kHostStringSize : orvo::text::kTextAreaSize;
        const char *text = static_cast<const char *>(ptr);
        ptr_value = nb::bytes(text, orvo::text::bounded_length(text, limit));
    } else {
        ptr_value = nb::int_(0);
    }
    nb::object callback =
        nb::steal(PyObject_GetAttr(orvo::py::rack::public_class().ptr(), g.host_callback_name.ptr()));
    if (!callback)
        raise_current();
    nb::object args[7] = {host,          nb::int_(address), nb::int_(opcode), nb::int_(index),
                          nb::int_(value), ptr_value,        nb::float_(opt)};
    PyObject *raw[7];
    for (int i = 0; i < 7; ++i)
        raw[i] = args[i].ptr();
    nb::object answer = nb::steal(PyObject_Vectorcall(callback.ptr(), raw, 7, nullptr));
    if (!answer)
        raise_current();
    nb::object result, data;
    unpack_pair(answer, result, data);
    if (!data.is_none() && PyBytes_Check(data.ptr()) && ptr) {
        const char *bytes = PyBytes_AS_STRING(data.ptr());
        std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
        if (opcode == orvo::vst2::audioMasterGetVendorString ||
            opcode == orvo::vst2::audioMasterGetProductString) {
            // The text is always terminated inside the 64-byte buffer.
            n = std::min<std::size_t>(n, kHostStringSize - 1);
            std::memcpy(ptr, bytes, n);
            static_cast<char *>(ptr)[n] = '\0';
        } else {
            std::memcpy(ptr, bytes, n);
        }
    }
    return answer_value(result);
}

// Plug-in requests answered through the interpreter (see interpreter_callbacks).
std::atomic<uint64_t> g_interpreter_callbacks{0};

} // namespace

int64_t c_host_callback(AEffect *effect, int32_t opcode, int32_t index, int64_t value, void *ptr,
                        float opt) {
    // Events a plug-in sends during a render are kept natively, without the
    // interpreter; outside a render the host answers as for any request.
    if (opcode == orvo::vst2::audioMasterProcessEvents &&
        orvo::events::EventHook::capture(effect, static_cast<const orvo::vst2::VstEvents *>(ptr)))
        return 1;
    // A render with the built-in host answers the fixed requests natively.
    const char *native_error = nullptr;
    std::string native_message;
    try {
        int64_t answer = 0;
        if (orvo::host::answer(effect, opcode, index, value, ptr, opt, answer) == orvo::host::Answered::Yes)
            return answer;
    } catch (const std::exception &e) {
        native_message = e.what();
        native_error = native_message.c_str();
    } catch (...) {
        native_error = "unknown error in the host callback";
    }
    if (!Py_IsInitialized())
        return 0;
#if PY_VERSION_HEX >= 0x030D0000
    if (Py_IsFinalizing())
        return 0;
#else
    if (_Py_IsFinalizing())
        return 0;
#endif
    PyGILState_STATE state = PyGILState_Ensure();
    g_interpreter_callbacks.fetch_add(1, std::memory_order_relaxed);
    int64_t answer = 0;
    if (native_error) {
        // The plug-in threw during a native write-back: reported as the
        // interpreter's path reports it.
        PyObject *saved_type, *saved_value, *saved_tb;
        PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
        PyErr_SetString(PyExc_RuntimeError, native_error);
        report_callback_error();
        PyErr_Restore(saved_type, saved_value, saved_tb);
        PyGILState_Release(state);
        return 0;
    }
    // An error already pending on this thread (the plug-in called back from
    // inside a failing call) must survive the callback.
    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
    try {
        answer = callback_body(effect, opcode, index, value, ptr, opt);
    } catch (nb::python_error &e) {
        e.restore();
        report_callback_error();
        answer = 0;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        report_callback_error();
        answer = 0;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown error in the host callback");
        report_callback_error();
        answer = 0;
    }
    PyErr_Restore(saved_type, saved_value, saved_tb);
    PyGILState_Release(state);
    return answer;
}

nb::object bound_host(const Unit &u) {
    nb::object binds = host_binds();
    if (!binds)
        raise_current();
    return binds[nb::int_(u.record_address())];
}

int32_t parameter_index(const Unit &u, nb::handle index) {
    // Compared as Python numbers first, so -0.5 or 8.5 never reach the
    // plug-in; a fraction is refused like an index out of range.
    const int32_t count = record_of(const_cast<Unit &>(u)).num_params;
    nb::object n = nb::int_(count);
    const int at_least_zero = PyObject_RichCompareBool(index.ptr(), nb::int_(0).ptr(), Py_GE);
    if (at_least_zero < 0)
        raise_current();
    int fits = at_least_zero ? PyObject_RichCompareBool(index.ptr(), n.ptr(), Py_LT) : 0;
    if (fits < 0)
        raise_current();
    if (fits && PyFloat_Check(index.ptr())) {
        const double d = PyFloat_AS_DOUBLE(index.ptr());
        fits = d == static_cast<double>(static_cast<int64_t>(d));
    }
    if (!fits)
        raise_check(PyExc_IndexError, "Parameter [" + nb::cast<std::string>(nb::str(index)) +
                                          "] index is out of range - " +
                                          (count > 0 ? "[0.." + std::to_string(count - 1) + "]"
                                                     : std::string("the plug-in has no parameters")));
    return to_int32(index);
}

namespace {

// Closes the plug-in of `core` on this thread, unbinds it and frees all
// native memory. The registry is left first: from then on the host writes
// nothing back.
void close_now(orvo::unit::UnitCore &core, bool &bound) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    orvo::unit::unregister_unit(&core);
    try {
        {
            nb::gil_scoped_release unlocked;
            core.locked([&] { core.free_own_buffers(true); });
        }
        if (core.effect && (!core.closed() || bound)) {
            BindingLock lock;
            // A record that passed the load checks is closed even when the
            // construction failed before effOpen: effClose releases it.
            if (!core.closed()) {
                const bool here = core.held_here();
                nb::gil_scoped_release unlocked;
                orvo::unit::plugin_thread_call(
                    [&] { core.call([&] { core.dispatch(orvo::vst2::effClose, 0, 0, nullptr, 0.0f); }); }, here);
            }
            if (bound) {
                unbind_address(static_cast<int64_t>(reinterpret_cast<intptr_t>(core.effect)));
                bound = false;
            }
        }
    } catch (...) {
        PyErr_Clear();
    }
    core.free_scratch();
    core.own_inputs.shrink_to_fit();
    core.own_outputs.shrink_to_fit();
    core.life = orvo::unit::Life::Closed;
    core.effect = nullptr;
    PyErr_Restore(type, value, tb);
}

// Units dropped on a foreign thread, waiting for their owner thread. The
// list is only touched with the interpreter lock held and never across a
// call of Python code: Python code may let other threads run, whose
// finalize() appends to the list (and may move its elements).
struct Deferred {
    std::unique_ptr<orvo::unit::UnitCore> core;
    bool bound;
    unsigned long owner;
    uint64_t order; // when it was deferred (g_deferred_count then)
};
std::vector<Deferred> g_deferred;
uint64_t g_deferred_count = 0;

// Idents of the Python threads that run now; `ok` false when they could not
// be listed.
std::vector<unsigned long> live_threads(bool &ok) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    std::vector<unsigned long> idents;
    ok = true;
    try {
        nb::object threads = nb::module_::import_("threading").attr("enumerate")();
        for (nb::handle t : threads) {
            nb::object id = t.attr("ident");
            if (!id.is_none())
                idents.push_back(nb::cast<unsigned long>(id));
        }
    } catch (...) {
        PyErr_Clear();
        ok = false;
    }
    PyErr_Restore(type, value, tb);
    return idents;
}

// Whether the Python thread `ident` still runs.
bool thread_alive(unsigned long ident) {
    bool ok;
    const std::vector<unsigned long> idents = live_threads(ok);
    return ok && std::find(idents.begin(), idents.end(), ident) != idents.end();
}

} // namespace

bool is_editor_opcode(int32_t opcode) {
    using namespace orvo::vst2;
    return opcode == effEditGetRect || opcode == effEditOpen || opcode == effEditClose || opcode == effEditIdle;
}

bool runs_on_plugin_thread(int32_t opcode) {
    return opcode == orvo::vst2::effOpen || opcode == orvo::vst2::effClose || is_editor_opcode(opcode);
}

void require_display(int32_t opcode) {
    std::string why;
    bool reachable;
    {
        nb::gil_scoped_release unlocked; // opening a connection may take a while
        reachable = orvo::platform::editors_available(why);
    }
    if (reachable)
        return;
    PyErr_Format(PyExc_RuntimeError,
                 "opcode %d (the editor) needs an X display, and none can be opened (%s): run under X "
                 "with DISPLAY set, or under Xvfb (xvfb-run python ...); the plug-in was not called",
                 opcode, why.c_str());
    raise_current();
}

bool needs_owner_thread(int32_t opcode) {
    using namespace orvo::vst2;
    return opcode == effClose || opcode == effEditGetRect || opcode == effEditOpen ||
           opcode == effEditClose || opcode == effEditIdle;
}

void require_owner_thread(const Unit &u, int32_t opcode) {
    const unsigned long here = PyThread_get_thread_ident();
    if (u.owner_thread == 0 || here == u.owner_thread)
        return;
    PyErr_Format(PyExc_RuntimeError,
                 "opcode %d (the editor or effClose) must be sent from the thread that created this "
                 "EffectUnit (thread %lu), not from thread %lu: plug-ins with a message thread serve "
                 "them there only",
                 opcode, u.owner_thread, here);
    raise_current();
}

void close_deferred() {
    if (g_deferred.empty())
        return;
    const unsigned long here = PyThread_get_thread_ident();
    // Which threads run is asked first (Python code): units deferred from
    // now on had a running owner when they were deferred, so they wait.
    const uint64_t listed_before = g_deferred_count;
    bool ok;
    const std::vector<unsigned long> alive = live_threads(ok);
    std::vector<Deferred> due;
    for (auto it = g_deferred.begin(); it != g_deferred.end();) {
        const bool owner_ended = ok && it->order < listed_before &&
                                 std::find(alive.begin(), alive.end(), it->owner) == alive.end();
        if (it->owner == here || owner_ended) {
            due.push_back(std::move(*it));
            it = g_deferred.erase(it);
        } else {
            ++it;
        }
    }
    for (Deferred &d : due)
        close_now(*d.core, d.bound);
}

void Unit::finalize() {
    if (!owned)
        return; // handed over to its owner thread
    if (!core.effect && !core.text_area && !core.in_ptrs && core.own_outputs.empty() &&
        core.own_inputs.empty())
        return;
    const unsigned long here = PyThread_get_thread_ident();
    if (core.effect && !core.closed() && owner_thread != 0 && here != owner_thread &&
        thread_alive(owner_thread)) {
        // Dropped on a foreign thread: effClose there could wait forever for
        // a plug-in's message thread. The owner closes it on its next call
        // into the package (or at exit).
        orvo::unit::unregister_unit(&core);
        g_deferred.push_back(Deferred{std::move(owned), bound, owner_thread, g_deferred_count++});
        bound = false;
        return;
    }
    close_deferred();
    close_now(core, bound);
}

namespace {

[[noreturn]] void raise_load_error(const std::string &message) {
    PyErr_SetObject(g.load_error.ptr(), nb::str(message.c_str(), message.size()).ptr());
    raise_current();
}

std::string loader_detail(const orvo::platform::LoadError &e) {
    std::string text = std::to_string(e.code);
    if (!e.message.empty())
        text += " (" + e.message + ")";
    return text;
}

// Loads the library and starts its plug-in; returns the record.
AEffect *load_vst(nb::handle path) {
    if (!truthy(g.isfile(path))) {
        nb::object message = nb::steal(PyUnicode_Format(
            nb::str("VST dll file - [%s] not found!").ptr(), nb::make_tuple(path).ptr()));
        if (!message)
            raise_current();
        PyErr_SetObject(g.load_error.ptr(), message.ptr());
        raise_current();
    }
    nb::bytes encoded = nb::borrow<nb::bytes>(g.fsencode(path));
    std::string file(encoded.c_str(), encoded.size());
    orvo::unit::LoadResult r;
    {
        // The entry point may wait for threads of its own that call the host.
        // It runs on the plug-in thread: the thread that creates an instance
        // is the one that opens, edits and closes it (plugin_thread.h).
        nb::gil_scoped_release unlocked;
        r = orvo::unit::plugin_thread_call([&] { return orvo::unit::load_plugin(file, &c_host_callback); });
    }
    switch (r.status) {
    case orvo::unit::LoadStatus::Ok:
        return r.effect;
    case orvo::unit::LoadStatus::LibraryFailed:
        raise_load_error("null pointer when loading a DLL. Error code = " + loader_detail(r.error));
    case orvo::unit::LoadStatus::NoEntryPoint:
        raise_load_error(
            "null pointer when obtaining an address of the entry function. Error code = " +
            loader_detail(r.error));
    case orvo::unit::LoadStatus::EntryReturnedNull:
        raise_load_error("Load the VST dll are failed!");
    case orvo::unit::LoadStatus::BadMagic:
        raise_load_error("VST \"magic number\" is wrong!");
    }
    raise_load_error("Load the VST dll are failed!");
}

nb::list address_list(const std::vector<float *> &blocks) {
    nb::list out;
    for (float *b : blocks)
        out.append(static_cast<int64_t>(reinterpret_cast<intptr_t>(b)));
    return out;
}

void create_buffers(Unit &u, nb::handle self, nb::handle block_size) {
    u.require_open();
    const int32_t size = to_int32(block_size);
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "block_size must not be negative");
        raise_current();
    }
    bool made;
    {
        nb::gil_scoped_release unlocked;
        made = u.core.locked([&] { return u.core.create_own_buffers(size); });
    }
    if (!made)
        throw std::bad_alloc();
    self.attr("_in_buffer_ch") = address_list(u.core.own_inputs);
    self.attr("_out_buffer_ch") = address_list(u.core.own_outputs);
}

int64_t address_of(const void *p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }

void construct(Unit *self, nb::handle obj, nb::handle host, nb::handle path, nb::handle sample_rate,
               nb::handle block_size, nb::handle max_channels, nb::handle self_buffers,
               nb::kwargs kwargs) {
    nb::object shell_uid = kwargs.contains("shell_uid") ? nb::object(kwargs["shell_uid"]) : nb::int_(-1);
    close_deferred();
    // Refused before the plug-in is loaded: it would receive them as they are.
    const float rate = check_sample_rate(sample_rate);
    self->sample_rate = rate;
    check_block_size(block_size);
    {
        BindingLock lock;
        set_init_host(host);
        try {
            host.attr("shell_uid") = shell_uid;
            obj.attr("_path_to_lib") = path;
            obj.attr("_shell_unique_id") = shell_uid;
            self->core.effect = load_vst(path);
            self->core.owner = obj.ptr();
            self->owner_thread = PyThread_get_thread_ident();
            orvo::unit::register_unit(&self->core);
            obj.attr("_instance") = self->record_address();
            nb::object binds = host_binds();
            if (!binds)
                raise_current();
            nb::object key = nb::int_(self->record_address());
            if (PyObject_DelItem(binds.ptr(), key.ptr()) < 0)
                PyErr_Clear();
            binds[key] = host;
            self->bound = true;
        } catch (...) {
            set_init_host(nb::none());
            throw;
        }
        set_init_host(nb::none());
    }
    const bool truth = truthy(self_buffers);
    obj.attr("_in_out_self_buffers") = truth;
    if (truth)
        create_buffers(*self, obj, block_size);

    const uint64_t channels = to_size(max_channels);
    if (!self->core.allocate_scratch(channels))
        throw std::bad_alloc();
    obj.attr("_c_in_channels_buff") = address_of(self->core.in_ptrs);
    obj.attr("_c_out_channels_buff") = address_of(self->core.out_ptrs);
    obj.attr("_c_string_buff") = address_of(self->core.text_area);
    obj.attr("_c_rect_buff") = address_of(self->core.rect_area);

    dispatch(*self, orvo::vst2::effOpen, 0, 0, nullptr, 0.0f);
    dispatch(*self, orvo::vst2::effSetSampleRate, 0, 0, nullptr, rate);
    const int64_t block = to_int64(block_size);
    dispatch(*self, orvo::vst2::effSetBlockSize, 0, block, nullptr, 0.0f);

    nb::object level = kwargs.contains("log_level") ? nb::object(kwargs["log_level"]) : nb::str("WARNING");
    nb::object own_logger = g.orvo_logger.attr("init")("EffectUnit", level);
    obj.attr("logger") = kwargs.contains("logger") ? nb::object(kwargs["logger"]) : own_logger;
}

nb::str text_property(Unit &u, int32_t opcode, int32_t index) {
    u.require_open();
    std::string text = request_text(u, opcode, index);
    return nb::str(text.data(), text.size());
}

int64_t dispatch_to_plugin(Unit &u, nb::handle opcode, nb::handle index, nb::handle value,
                           nb::handle ptr, nb::handle opt) {
    const int64_t pointer = to_int64(ptr);
    const float option = static_cast<float>(to_double(opt));
    u.require_open();
    const int32_t op = to_int32(opcode);
    int32_t idx;
    switch (op) {
    case orvo::vst2::effGetParamLabel:
    case orvo::vst2::effGetParamDisplay:
    case orvo::vst2::effGetParamName:
    case orvo::vst2::effGetParameterProperties:
        idx = parameter_index(u, index);
        break;
    default:
        idx = to_int32(index);
    }
    const int64_t val = to_int64(value);
    const int64_t result =
        dispatch(u, op, idx, val, reinterpret_cast<void *>(static_cast<intptr_t>(pointer)), option);
    if (op == orvo::vst2::effClose) {
        // The plug-in has released its record (the door marked it closed).
        orvo::unit::unregister_unit(&u.core);
        if (u.bound) {
            BindingLock lock;
            unbind_address(u.record_address());
            u.bound = false;
        }
    }
    return result;
}

} // namespace

using namespace nb::literals;

namespace {

// The modules and names the bindings use, held for the module's lifetime.
// The rack class whose host_callback answers the plug-ins is the public one,
// found through public_rack.h.
void import_globals(nb::module_ &m) {
    nb::module_ logger_mod = nb::module_::import_("orvo_vst.logger");
    nb::module_ exceptions = nb::module_::import_("orvo_vst.vst_exceptions");
    nb::module_ os_path = nb::module_::import_("os.path");
    nb::module_ os = nb::module_::import_("os");
    nb::module_ re = nb::module_::import_("re");

    g.orvo_logger = nb::object(logger_mod.attr("OrvoLogger")).release();
    g.load_error = nb::object(exceptions.attr("EffectUnitLoadException")).release();
    g.parameter_not_found = nb::object(exceptions.attr("ParameterNotFound")).release();
    g.isfile = nb::object(os_path.attr("isfile")).release();
    g.fsencode = nb::object(os.attr("fsencode")).release();
    g.re_findall = nb::object(re.attr("findall")).release();
    g.context = nb::str("orvo_vst.effect_unit._c_host_callback").release();
    g.host_binds_name = nb::str("_host_binds").release();
    g.host_callback_name = nb::str("host_callback").release();
    g.init_host_name = nb::str("_init_host").release();
    g.module_dict = PyModule_GetDict(m.ptr());

    m.attr("_init_host") = nb::none();
}

// Construction and the unit's own blocks.
void bind_life(nb::class_<Unit> &cls) {
    cls.def(
        "__init__",
        [](Unit *self, nb::handle host, nb::handle path, nb::handle sample_rate, nb::handle block_size,
           nb::handle max_channels, nb::handle self_buffers, nb::kwargs kwargs) {
            new (self) Unit();
            nb::handle obj = nb::find(self);
            try {
                construct(self, obj, host, path, sample_rate, block_size, max_channels, self_buffers,
                          kwargs);
            } catch (...) {
                // A unit that failed to construct leaves nothing open or bound.
                self->finalize();
                self->~Unit();
                throw;
            }
        },
        nb::sig("def __init__(self, host: orvo_vst.effect_rack.EffectRack, vst_path_lib: str | os.PathLike[str], "
                "sample_rate: float = 44100, block_size: int = 1024, max_channels: int = 16, "
                "self_buffers: bool = False, **kwargs: typing.Any) -> None"),
        "host"_a, "vst_path_lib"_a, "sample_rate"_a = 44100, "block_size"_a = 1024,
        "max_channels"_a = 16, "self_buffers"_a = false, "kwargs"_a);

    cls.def(
        "_load_vst_dll",
        [](Unit &, nb::handle path) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(load_vst(path))); },
        "path_to_vst_lib"_a, "Load a plug-in library and start its plug-in; returns the record's address.");
    cls.def("_dispatch_to_c_plugin", &dispatch_to_plugin, "opcode"_a, "index"_a, "value"_a, "ptr"_a,
            "opt"_a, "Send one opcode to the plug-in's dispatcher; returns its result.");
    cls.def(
        "_create_buffers",
        [](Unit &u, nb::handle block_size) { create_buffers(u, nb::find(&u), block_size); },
        "block_size"_a,
        "Allocate one float32 block per input and output channel (RuntimeError while a\n"
        "render passes the unit's blocks on).");
    cls.def(
        "_free_buffers",
        [](Unit &u) {
            nb::gil_scoped_release unlocked;
            u.core.locked([&] { u.core.free_own_buffers(); });
        },
        "Release the unit's own channel blocks (their addresses become stale); RuntimeError\n"
        "while a render passes them on.");
}

void bind_properties(nb::class_<Unit> &cls) {
    // Properties read the record (or the plug-in) at each access.
    cls.def_prop_ro("instance", [](nb::handle self) { return self.attr("_instance"); },
                    nb::sig("def instance(self, /) -> int"), "Address of the plug-in's record.");
    cls.def_prop_ro("host", [](Unit &u) -> nb::object {
        nb::object binds = host_binds();
        if (!binds)
            raise_current();
        return binds.attr("get")(nb::int_(u.record_address()));
    }, nb::sig("def host(self, /) -> orvo_vst.effect_rack.EffectRack | None"),
                    "The EffectRack that answers the plug-in's requests (None once the unit is closed).");
    cls.def_prop_ro("unique_id", [](Unit &u) { return record_of(u).unique_id; },
                    "The plug-in's unique id (the record's uniqueID), as an int.");
    cls.def_prop_ro("shell_unique_id", [](nb::handle self) { return self.attr("_shell_unique_id"); },
                    nb::sig("def shell_unique_id(self, /) -> int"), "Shell ID given at construction (-1 when none).");
    cls.def_prop_ro("version", [](Unit &u) { return record_of(u).version; },
                    "The plug-in's version (the record's version field).");
    cls.def_prop_ro("name", [](Unit &u) { return text_property(u, orvo::vst2::effGetEffectName, 0); },
                    "The plug-in's name (effGetEffectName).");
    cls.def_prop_ro("vendor", [](Unit &u) { return text_property(u, orvo::vst2::effGetVendorString, 0); },
                    "The plug-in's vendor (effGetVendorString).");
    cls.def_prop_ro("product", [](Unit &u) { return text_property(u, orvo::vst2::effGetProductString, 0); },
                    "The plug-in's product name (effGetProductString).");
    cls.def_prop_ro("flags", [](Unit &u) { return record_of(u).flags; },
                    "The record's flags (effFlags...), read at each access.");
    cls.def_prop_ro("is_synth", [](Unit &u) { return (record_of(u).flags & orvo::vst2::effFlagsIsSynth) != 0; },
                    "True when the plug-in is an instrument (effFlagsIsSynth).");
    cls.def_prop_ro("allows_double_precision", [](Unit &u) {
        return (record_of(u).flags & orvo::vst2::effFlagsCanDoubleReplacing) != 0;
    },
                    "True when the plug-in processes float64 blocks (effFlagsCanDoubleReplacing).");
    cls.def_prop_ro("input_channels", [](Unit &u) { return record_of(u).num_inputs; },
                    "The plug-in's number of inputs (the record's numInputs).");
    cls.def_prop_ro("output_channels", [](Unit &u) { return record_of(u).num_outputs; },
                    "The plug-in's number of outputs (the record's numOutputs).");
    cls.def_prop_ro("programs_num", [](Unit &u) { return record_of(u).num_programs; },
                    "The plug-in's number of programs (the record's numPrograms).");
    cls.def_prop_ro("parameters_num", [](Unit &u) { return record_of(u).num_params; },
                    "The plug-in's number of parameters (the record's numParams).");
    cls.def_prop_ro("path_to_lib", [](nb::handle self) { return self.attr("_path_to_lib"); },
                    nb::sig("def path_to_lib(self, /) -> str | os.PathLike[str]"),
                    "The plug-in file as given at construction.");
    cls.def_prop_ro("in_buffers", [](nb::handle self) -> nb::object {
        return truthy(self.attr("_in_out_self_buffers")) ? nb::object(self.attr("_in_buffer_ch")) : nb::none();
    }, nb::sig("def in_buffers(self, /) -> typing.Any"), "Addresses of the unit's own input blocks (a list of int), or None without own buffers.");
    cls.def_prop_ro("out_buffers", [](nb::handle self) -> nb::object {
        return truthy(self.attr("_in_out_self_buffers")) ? nb::object(self.attr("_out_buffer_ch")) : nb::none();
    }, nb::sig("def out_buffers(self, /) -> typing.Any"), "Addresses of the unit's own output blocks (a list of int), or None without own buffers.");
}

} // namespace

} // namespace orvo::py::unit

using namespace orvo::py::unit;
using orvo::py::raise_current;
using orvo::py::truthy;
using namespace nb::literals;

NB_MODULE(_effect_unit_native, m) {
    m.doc() = "The native part of orvo_vst.effect_unit: one loaded VST 2.x plug-in, bound to a host.";
    import_globals(m);

    auto cls = nb::class_<Unit>(m, "EffectUnit", nb::dynamic_attr(),
        "The native part of orvo_vst.effect_unit.EffectUnit: the loaded plug-in, its door,\n"
        "blocks and calls.");
    g.unit_type = cls;
    m.def(
        "interpreter_callbacks", [] { return g_interpreter_callbacks.load(std::memory_order_relaxed); },
        "How many plug-in requests (all units, since import) took the interpreter lock to be\n"
        "answered; a render whose hosts answer with the built-in host_callback adds none for\n"
        "the fixed requests (version, time, rates, sizes, can-do, names, automation).");
    cls.attr("_host_binds") = nb::dict();

    bind_life(cls);
    bind_properties(cls);
    bind_parameters(cls);
    bind_processing(cls);
    bind_editor(cls);
    bind_array(cls);
    bind_automation(m);
    bind_activation(cls);
    bind_state(cls);
    bind_events(cls);
    orvo::py::events::bind_midi_file(m);
}
