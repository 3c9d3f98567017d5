// One loaded plug-in instance and the one door through which the host calls it.
// Python-free: the binding layer adds the Python surface and the trampoline.
//
// Every call into plug-in code (dispatcher, setParameter, getParameter,
// processReplacing, processDoubleReplacing) runs inside UnitCore::call: the
// unit's one recursive lock held and its state checked first. The lock is
// recursive because a plug-in may call its host, and the host's code the
// plug-in again, from inside a call. Callers that hold the interpreter lock
// release it before they knock (see the binding layer's with_plugin), so a
// plug-in that waits inside a call for threads of its own never deadlocks.
#pragma once

#include <orvo/vst2_abi.h>

#include "platform/export.h"
#include "platform/platform.h"
#include "text.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo::unit {

// Outcome of loading a library and starting its plug-in.
enum class LoadStatus {
    Ok,
    LibraryFailed,     // the loader refused the file
    NoEntryPoint,      // neither "VSTPluginMain" nor "main" is exported
    EntryReturnedNull, // the plug-in refused to start
    BadMagic,          // the record is not a VST 2.x effect
};

struct LoadResult {
    LoadStatus status = LoadStatus::Ok;
    vst2::AEffect *effect = nullptr;
    platform::LoadError error;
};

// Loads the library, finds its entry point and calls it with `callback`.
// Nothing is undone on failure: a loaded library stays loaded.
ORVO_API LoadResult load_plugin(const std::string &path, vst2::HostCallback callback);

// The unit's plug-in was closed (effClose): its record is gone.
class ORVO_API UnitClosed : public std::runtime_error {
public:
    UnitClosed();
    ~UnitClosed() override;
};

// Processing asked of a unit that was suspended (effMainsChanged 0) after it
// had been resumed: plug-ins free or reset their processing state there.
class ORVO_API UnitSuspended : public std::runtime_error {
public:
    UnitSuspended();
    ~UnitSuspended() override;
};

// A C++ exception thrown by the plug-in's own code, caught at the door.
class ORVO_API PluginThrew : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~PluginThrew() override;
};

// The unit's own channel blocks were to be released or replaced while a
// render passes them on from plug-in to plug-in.
class ORVO_API BlocksInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~BlocksInUse() override;
};

// A wrong use of the unit that the plug-in must never see (ValueError).
class ORVO_API BadCall : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
    ~BadCall() override;
};

// The fields of a plug-in's record that the host reads, copied inside the
// door (UnitCore::read_record): the record may be gone once the plug-in is
// closed, so no caller reads it outside the unit's lock.
struct RecordFields {
    int32_t num_programs = 0;
    int32_t num_params = 0;
    int32_t num_inputs = 0;
    int32_t num_outputs = 0;
    int32_t flags = 0;
    int32_t unique_id = 0;
    int32_t version = 0;
    int32_t initial_delay = 0;
    bool process_replacing = false;        // the function pointers are set
    bool process_double_replacing = false;
};

struct UnitCore;

// Marks, for the length of a scope, that this thread is inside a unit's door.
struct ORVO_API DoorMark {
    explicit DoorMark(const UnitCore *unit);
    ~DoorMark();
    DoorMark(const DoorMark &) = delete;
    DoorMark &operator=(const DoorMark &) = delete;
    const UnitCore *unit;
    DoorMark *outer;
};

// Where a unit is in its plug-in's life, one state at a time. A new unit
// is Opened; effMainsChanged(1) makes it Resumed (and keeps it Started);
// effStartProcess turns Resumed into Started and effStopProcess back;
// effMainsChanged(0) makes a resumed unit Suspended, where processing is
// refused; effClose makes it Closed for good.
enum class Life : uint8_t {
    Opened,    // never resumed (or put back so after a chunk request, unit_state.cpp)
    Resumed,   // effMainsChanged(1) was the last activation sent
    Started,   // resumed, and effStartProcess sent with no effStopProcess since
    Suspended, // effMainsChanged(0) sent after a resume
    Closed,    // effClose sent: nothing may call the record again
};

// Native state of one unit. Every field is owned by the unit except the
// record, which belongs to the plug-in. Fields are read and written with
// `lock` held (through call()), except where a comment says otherwise.
struct ORVO_API UnitCore {
    vst2::AEffect *effect = nullptr;
    void **in_ptrs = nullptr;  // max_channels pointers, reused by every process call
    void **out_ptrs = nullptr; // the same for outputs
    uint64_t max_channels = 0;
    char *text_area = nullptr; // kTextAreaSize bytes
    char *rect_area = nullptr; // 16 bytes
    std::vector<float *> own_inputs;  // own channel blocks (float32, own_block_size each)
    std::vector<float *> own_outputs;
    int32_t own_block_size = 0;
    int32_t block_size = -1; // the last block size told with effSetBlockSize (-1: none yet)
    // Atomic so that a caller may look whether the unit is closed without
    // knocking (Closed is never left); changed only inside the door.
    std::atomic<Life> life{Life::Opened};
    void *owner = nullptr;   // the binding layer's object of this unit (for find_unit)
    // Renders (ChainRenderer) running with this unit: they hand its own output
    // blocks to the next unit, so the blocks stay as they are until the last
    // one ends (see pin_own_blocks).
    int render_pins = 0;
    mutable std::recursive_mutex lock;

    UnitCore() = default;
    UnitCore(const UnitCore &) = delete;
    UnitCore &operator=(const UnitCore &) = delete;
    ~UnitCore();

    // The door: runs f() with the lock held, after checking that the
    // plug-in is open (UnitClosed otherwise).
    template <class F> auto call(F &&f) -> decltype(f()) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        DoorMark inside(this);
        require_open();
        return f();
    }
    // Runs f() with the lock held, open or not (memory of the host's own).
    template <class F> auto locked(F &&f) -> decltype(f()) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        DoorMark inside(this);
        return f();
    }
    // Whether this thread is inside the unit's door now (a call made from
    // inside a call, through the host).
    bool held_here() const;

    bool closed() const { return life.load() == Life::Closed; }
    bool resumed() const {
        const Life now = life.load();
        return now == Life::Resumed || now == Life::Started;
    }
    // The state a dispatch of `opcode` with `value` leads to from `now`.
    static Life after(Life now, int32_t opcode, int64_t value);

    void require_open() const {
        if (closed() || !effect)
            throw UnitClosed();
    }

    // Allocates the pointer arrays and the text and rectangle areas; false
    // when memory is exhausted.
    bool allocate_scratch(uint64_t channels);
    void free_scratch();

    // Own channel blocks for the plug-in's current channel counts. Both
    // throw BlocksInUse while a render has them pinned; free_own_buffers
    // gives way only to the unit's finalisation (`finalizing`), when no
    // render can hold the unit any more.
    bool create_own_buffers(int32_t block_size);
    void free_own_buffers(bool finalizing = false);
    // A render passes the own output blocks on: pin them (with the lock held)
    // for the render's length.
    void pin_own_blocks() { ++render_pins; }
    void unpin_own_blocks() { --render_pins; }
    // True when `p` is an own block this unit released, which no allocator of
    // the host has given out again since (see forget_released).
    bool is_freed_block(const void *p) const;
    bool is_own_block(const void *p) const;

    // Reads of the record: call them inside call().
    RecordFields read_record() const;
    int32_t num_inputs() const { return effect->numInputs; }
    int32_t num_outputs() const { return effect->numOutputs; }
    int32_t num_params() const { return effect->numParams; }

    // The calls below run plug-in code: call them inside call(). A C++
    // exception thrown by the plug-in comes out as PluginThrew naming it.
    // dispatch keeps the unit's state in step with what it sends (block size,
    // activation, close).
    int64_t dispatch(int32_t opcode, int32_t index, int64_t value, void *ptr, float opt);
    float get_parameter(int32_t index);
    void set_parameter(int32_t index, float value);

    // Clears the text area, sends a text opcode and returns the text as UTF-8
    // (read at most kTextAreaSize bytes; Windows-1252 when not UTF-8).
    std::string request_text(int32_t opcode, int32_t index);

    // Refuses (BadCall) a block the plug-in must not see: a negative frame
    // count, more frames than the block size it was told, or a released own
    // block among the channel addresses; UnitSuspended for a unit suspended
    // after it was resumed.
    // `double_precision`: float64 samples, which the unit's own float32
    // blocks cannot hold. `fresh`: the caller's own new memory, never a
    // released block (the allocator may reuse a released address for it).
    void check_block(void *const *inputs, std::size_t n_inputs, void *const *outputs,
                     std::size_t n_outputs, int32_t frames, bool double_precision = false,
                     bool fresh = false) const;

    // Processes one block. The caller gives the channel addresses; counts are
    // checked against max_channels by the caller, or the caller gives pointer
    // arrays of its own (`in_array`, `out_array`, at least n_inputs and
    // n_outputs entries: a renderer feeding a plug-in wider than max_channels).
    // Throws std::runtime_error when the plug-in has no function to call. A
    // block of 0 frames returns at once: the plug-in is not called.
    void process(void *const *inputs, std::size_t n_inputs, void *const *outputs,
                 std::size_t n_outputs, int32_t frames, bool double_precision, void **in_array = nullptr,
                 void **out_array = nullptr);
    // Sends the plug-in a block of 0 frames through processReplacing, which
    // process() never does: how a plug-in takes one (a validator's probe of
    // what another host may send). The channel blocks, one of block_size
    // frames per input and output, are zeros held for the call. False (and
    // nothing sent) when the plug-in has no processReplacing. Call inside
    // call(); UnitSuspended and the errors of process() as for any block.
    bool process_empty_block();

private:
    void send_block(void *const *inputs, std::size_t n_inputs, void *const *outputs, std::size_t n_outputs,
                    int32_t frames, bool double_precision, void **in_array, void **out_array);
};

// Units by record, so that the host can write automation back through the
// owning unit's door. A unit registers once its plug-in is loaded and leaves
// before it closes the plug-in. find_unit's answer stays valid only while
// the unit cannot be destroyed: the binding layer looks it up with the
// interpreter lock held and takes a reference to `owner` before it lets go.
ORVO_API void register_unit(UnitCore *unit);
ORVO_API void unregister_unit(UnitCore *unit);
ORVO_API UnitCore *find_unit(const vst2::AEffect *effect);
// The host's allocator gave out `block`: no unit counts it as released any more.
ORVO_API void forget_released(const void *block);

} // namespace orvo::unit
