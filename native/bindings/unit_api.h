// Shared declarations of the _effect_unit_native binding files.
#pragma once

#include "convert.h"

#include <plugin_thread.h>
#include <unit_core.h>

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orvo::py::unit {

namespace nb = nanobind;

// The C++ side of one EffectUnit. Python-visible attributes live in the
// instance dictionary; the native copies here are what calls go through.
struct Unit {
    // The native unit lives on the heap: a unit dropped on a thread other than
    // the one that created it hands it over to that thread to be closed.
    std::unique_ptr<orvo::unit::UnitCore> owned{new orvo::unit::UnitCore()};
    orvo::unit::UnitCore &core = *owned;
    bool bound = false;              // an entry of EffectUnit._host_binds is ours
    unsigned long owner_thread = 0;  // the Python thread that created the unit
    float sample_rate = 0.0f;        // the rate sent with effSetSampleRate at construction
    // The record's fields as process_replacing last read them (read with the
    // interpreter lock held, written inside the door while this thread holds
    // it too): the next call prepares its blocks from them and processes in
    // one pass through the door when the record still says the same.
    orvo::unit::RecordFields last_record{};
    bool last_record_valid = false;

    ~Unit() { finalize(); }
    // Closes the plug-in (when it was opened), unbinds it and frees all
    // native memory; on a foreign thread whose owner still runs, the close
    // is left to the owner (see close_deferred). Safe to call more than once.
    void finalize();
    // Raises RuntimeError unless the plug-in can be called (a look without
    // knocking: the door checks again under the unit's lock).
    void require_open() const {
        if (!core.effect || core.closed())
            throw orvo::unit::UnitClosed();
    }
    int64_t record_address() const {
        return static_cast<int64_t>(reinterpret_cast<intptr_t>(core.effect));
    }
};

// Closes the units whose finalisation was left to this thread, and those
// whose owner thread has ended. Called with the interpreter lock held.
void close_deferred();

// Opcodes that plug-ins with a message thread (JUCE builds among them) serve
// only on the thread that created them: the editor's and effClose.
bool needs_owner_thread(int32_t opcode);
// RuntimeError naming both threads unless this is the unit's owner thread.
void require_owner_thread(const Unit &u, int32_t opcode);

// Opcodes sent on the plug-in thread (plugin_thread.h): effOpen, effClose
// and the editor's.
bool runs_on_plugin_thread(int32_t opcode);
bool is_editor_opcode(int32_t opcode);
// RuntimeError, before the plug-in is called, when no X display can be
// opened: some editors crash in effEditGetRect without one.
void require_display(int32_t opcode);

// Module-lifetime references, set when the module is imported.
struct Globals {
    nb::handle unit_type;     // EffectUnit
    nb::handle module_dict;   // _effect_unit_native's namespace (holds _init_host)
    nb::handle load_error;    // EffectUnitLoadException
    nb::handle parameter_not_found; // ParameterNotFound
    nb::handle orvo_logger;   // OrvoLogger
    nb::handle isfile;        // os.path.isfile
    nb::handle fsencode;      // os.fsencode
    nb::handle re_findall;    // re.findall
    nb::handle context;       // "orvo_vst.effect_unit._c_host_callback"
    nb::handle host_binds_name;
    nb::handle host_callback_name;
    nb::handle init_host_name;
};
extern Globals g;

// The Python object of a unit.
inline nb::handle self_of(Unit *u) { return nb::find(u); }

// Host bound to this unit's record (KeyError when there is none).
nb::object bound_host(const Unit &u);

// The host callback given to every plug-in.
int64_t c_host_callback(orvo::vst2::AEffect *effect, int32_t opcode, int32_t index, int64_t value,
                        void *ptr, float opt);

// The one door into a plug-in from Python: f() (any call into plug-in code,
// any use of the text and rectangle areas) runs with the interpreter lock
// released and the unit's lock held, once the unit is known to be open. A
// plug-in may wait inside a call for threads of its own that call the host,
// which needs the interpreter lock.
template <class F> auto with_plugin(Unit &u, F &&f) -> decltype(f()) {
    nb::gil_scoped_release unlocked;
    return u.core.call(std::forward<F>(f));
}

// The record's fields, read inside the door (UnitClosed once it is closed).
inline orvo::unit::RecordFields record_of(Unit &u) {
    return with_plugin(u, [&] { return u.core.read_record(); });
}

// with_plugin on the plug-in thread (see plugin_thread.h): for effOpen,
// effClose and the editor's opcodes.
template <class F> auto with_plugin_on_thread(Unit &u, F &&f) -> decltype(f()) {
    const bool here = u.core.held_here();
    nb::gil_scoped_release unlocked;
    return orvo::unit::plugin_thread_call([&] { return u.core.call(f); }, here);
}

inline int64_t dispatch(Unit &u, int32_t opcode, int32_t index, int64_t value, void *ptr, float opt) {
    if (needs_owner_thread(opcode))
        require_owner_thread(u, opcode);
    if (is_editor_opcode(opcode))
        require_display(opcode);
    if (runs_on_plugin_thread(opcode))
        return with_plugin_on_thread(u, [&] { return u.core.dispatch(opcode, index, value, ptr, opt); });
    return with_plugin(u, [&] { return u.core.dispatch(opcode, index, value, ptr, opt); });
}

inline std::string request_text(Unit &u, int32_t opcode, int32_t index) {
    return with_plugin(u, [&] { return u.core.request_text(opcode, index); });
}

// Checked parameter index: 0..numParams-1, else the index-check error.
int32_t parameter_index(const Unit &u, nb::handle index);

// Raises ValueError when the plug-in has more channels than the unit's
// pointer arrays hold (max_channels).
void check_channel_room(const Unit &u, int32_t ins, int32_t outs);

// The frames of each process call of process() and play(): block_size when
// given (1..the unit's block size, else ValueError), else the unit's block size.
int64_t call_frames(const Unit &u, nb::handle block_size_arg);

// Binding registrations of the other files.
void bind_parameters(nb::class_<Unit> &cls);
void bind_processing(nb::class_<Unit> &cls);
void bind_editor(nb::class_<Unit> &cls);
void bind_array(nb::class_<Unit> &cls);
void bind_automation(nb::module_ &m); // _Automation (unit_array.cpp)
void bind_activation(nb::class_<Unit> &cls);
void bind_state(nb::class_<Unit> &cls);
void bind_events(nb::class_<Unit> &cls);

} // namespace orvo::py::unit
