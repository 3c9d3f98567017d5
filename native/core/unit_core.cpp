/*
 * Loads a plug-in and carries every later call into it for one unit, while tracking the plug-in's
 * life state, block size and channel blocks. Calls on a loaded plug-in run through one wrapper,
 * which restores the thread's floating-point state and turns C++ exceptions into PluginThrew.
 * Blocks are meant to be checked first and then sent, as sending does no checking of its own. Two
 * process-wide tables, each with its own lock, stand beside the units: one remembers the addresses
 * of released blocks so that stale ones can be refused, the other finds the unit that belongs to
 * an effect record.
 */
#include "unit_core.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace orvo::unit {

UnitClosed::UnitClosed()
    : std::runtime_error("the plug-in of this EffectUnit is closed: create a new EffectUnit") {}
UnitClosed::~UnitClosed() = default;
BadCall::~BadCall() = default;
BlocksInUse::~BlocksInUse() = default;
UnitSuspended::UnitSuspended()
    : std::runtime_error("the plug-in was suspended (effMainsChanged 0) after it was resumed: resume it "
                         "(resume(), or effMainsChanged 1) before processing") {}
UnitSuspended::~UnitSuspended() = default;
PluginThrew::~PluginThrew() = default;

namespace {

// Own blocks released by their unit, by address. A lock of its own, held only
// for the look-up: the allocators call forget_released with no unit locked.
// g_released_count mirrors the map's size, so that the usual case (nothing
// released) costs a block check no lock.
std::mutex g_released_mutex;
std::atomic<std::size_t> g_released_count{0};
// Allocated once and never deleted, so that units destroyed during static destruction at exit
// still find a live map.
std::unordered_map<const void *, const UnitCore *> &released() {
    static auto *blocks = new std::unordered_map<const void *, const UnitCore *>();
    return *blocks;
}

// Call with g_released_mutex held: it reads the map's size.
void count_released() { g_released_count.store(released().size(), std::memory_order_release); }

// A later release of the same address by another unit replaces the entry, so the map names the
// last unit that released it.
void remember_released(const void *block, const UnitCore *unit) {
    std::lock_guard<std::mutex> guard(g_released_mutex);
    released()[block] = unit;
    count_released();
}

const UnitCore *released_by(const void *block) {
    if (g_released_count.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::lock_guard<std::mutex> guard(g_released_mutex);
    auto it = released().find(block);
    return it == released().end() ? nullptr : it->second;
}

// A unit created later may get the address of a destroyed one; entries left behind would then pass
// for blocks of the new unit.
void forget_units_blocks(const UnitCore *unit) {
    std::lock_guard<std::mutex> guard(g_released_mutex);
    for (auto it = released().begin(); it != released().end();)
        it = it->second == unit ? released().erase(it) : std::next(it);
    count_released();
}

// The calling thread's floating-point control state (rounding, flush-to-zero,
// denormals-are-zero, exception masks). Some plug-ins set flush-to-zero on
// the host's thread and leave it set (seen with DPF builds such as the ZAM
// plug-ins): NumPy, hypothesis and every other float computation of the host
// would then silently lose subnormal numbers; libraries linked with
// -ffast-math set it from a static constructor as soon as they are loaded.
// Loading a plug-in and each call into it put the state back as the host had it.
struct FloatState {
#if defined(__SSE__) || defined(__x86_64__)
    unsigned int csr = _mm_getcsr();
    ~FloatState() {
        // Writes the register only when it has changed. It also holds the sticky exception flags,
        // so those go back to the host's values too.
        if (_mm_getcsr() != csr)
            _mm_setcsr(csr);
    }
#else
    std::fenv_t env;
    FloatState() { std::fegetenv(&env); }
    ~FloatState() { std::fesetenv(&env); }
#endif
};

// Rethrows what the plug-in's code threw as PluginThrew, naming the plug-in.
// A plug-in whose effClose threw is not asked for its name: its record may be gone.
[[noreturn]] void plugin_threw(vst2::AEffect *effect, const char *what, bool ask_name) {
    // The dispatcher is called directly here, not through guarded, which would come back to this
    // function if the name request threw as well. In that case the name is left empty and the
    // first exception is still the one reported.
    char name[text::kTextAreaSize] = {};
    try {
        if (ask_name)
            effect->dispatcher(effect, vst2::effGetEffectName, 0, 0, name, 0.0f);
    } catch (...) {
        name[0] = '\0';
    }
    // The plug-in may have filled the whole area without a terminator, and the name is read as a C
    // string below.
    name[sizeof name - 1] = '\0';
    throw PluginThrew(std::string("the plug-in [") + name + "] threw a C++ exception from its own code: " +
                      what);
}

// Runs one call into plug-in code, turning its C++ exceptions into PluginThrew.
template <class F> auto guarded(vst2::AEffect *effect, F &&f, bool ask_name = true) -> decltype(f()) {
    // Declared outside the try block, so it is destroyed last: the state is restored on a normal
    // return and after a throw, including whatever the name request in the handlers changed.
    FloatState keep;
    try {
        return f();
    } catch (const std::exception &e) {
        plugin_threw(effect, e.what(), ask_name);
    } catch (...) {
        plugin_threw(effect, "an exception that is not a std::exception", ask_name);
    }
}

} // namespace

LoadResult load_plugin(const std::string &path, vst2::HostCallback callback) {
    // Covers both the static constructors that run while the library loads and the entry point.
    FloatState keep;
    LoadResult result;
    void *library = platform::load_library(path, result.error);
    if (!library) {
        result.status = LoadStatus::LibraryFailed;
        return result;
    }
    void *entry = platform::find_entry_point(library, result.error);
    if (!entry) {
        result.status = LoadStatus::NoEntryPoint;
        return result;
    }
    // Drops anything the look-ups may have written to the error on the way to success; the
    // failures below are told by status alone.
    result.error = {};
    auto start = reinterpret_cast<vst2::EntryPoint>(entry);
    vst2::AEffect *effect = start(callback);
    if (!effect) {
        result.status = LoadStatus::EntryReturnedNull;
        return result;
    }
    // The null test above has to come first, as this is the first read of the record. `effect` is
    // set in the result only once the magic number matches.
    if (effect->magic != vst2::kEffectMagic) {
        result.status = LoadStatus::BadMagic;
        return result;
    }
    result.effect = effect;
    return result;
}

namespace {
// Head of a linked list threaded through the DoorMark objects themselves; null when the thread is
// inside no door.
thread_local DoorMark *t_doors = nullptr; // innermost door this thread is inside
} // namespace

// Marks must end in the reverse order of their creation and on the same thread, as scoped objects
// do, because the destructor simply puts `outer` back as the head.
DoorMark::DoorMark(const UnitCore *u) : unit(u), outer(t_doors) { t_doors = this; }
DoorMark::~DoorMark() { t_doors = outer; }

// Looks through all the nested doors, not just the innermost: a thread that entered unit A and
// from there unit B still holds A.
bool UnitCore::held_here() const {
    for (const DoorMark *m = t_doors; m; m = m->outer)
        if (m->unit == this)
            return true;
    return false;
}

// Unregistering comes first, so that find_unit stops returning a unit whose memory is being freed.
// The released addresses are forgotten after free_own_buffers, since that call adds this unit's
// blocks to the table. Passing true skips the pin check, because an exception leaving a destructor
// ends the process.
UnitCore::~UnitCore() {
    unregister_unit(this);
    free_own_buffers(true);
    free_scratch();
    forget_units_blocks(this);
}

// For addresses an allocator has just handed out: without this a new, live block at a reused
// address would be refused as released.
void forget_released(const void *block) {
    if (g_released_count.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard<std::mutex> guard(g_released_mutex);
    released().erase(block);
    count_released();
}

bool UnitCore::allocate_scratch(uint64_t channels) {
    // At least one entry, since calloc of zero bytes may return null, which would look like a
    // failed allocation.
    std::size_t n = channels ? static_cast<std::size_t>(channels) : 1;
    if (channels > (SIZE_MAX / sizeof(void *)))
        return false;
    in_ptrs = static_cast<void **>(std::calloc(n, sizeof(void *)));
    out_ptrs = static_cast<void **>(std::calloc(n, sizeof(void *)));
    text_area = static_cast<char *>(std::calloc(text::kTextAreaSize, 1));
    rect_area = static_cast<char *>(std::calloc(16, 1));
    max_channels = channels;
    // After a partial failure the areas that were obtained stay in the members, and free_scratch
    // releases them; free accepts the null ones.
    return in_ptrs && out_ptrs && text_area && rect_area;
}

void UnitCore::free_scratch() {
    std::free(text_area);
    std::free(rect_area);
    std::free(in_ptrs);
    std::free(out_ptrs);
    // Nulled so that a second call, such as the destructor's, frees nothing twice.
    text_area = rect_area = nullptr;
    in_ptrs = out_ptrs = nullptr;
}

bool UnitCore::create_own_buffers(int32_t size) {
    // Throws BlocksInUse while a render has the blocks pinned, before anything about the unit has
    // changed.
    free_own_buffers(false);
    own_block_size = size;
    const int32_t ins = effect->numInputs > 0 ? effect->numInputs : 0;
    const int32_t outs = effect->numOutputs > 0 ? effect->numOutputs : 0;
    // A size of 0 or less still gives each channel a real one-sample block, while own_block_size
    // keeps the size as passed.
    std::size_t samples = size > 0 ? static_cast<std::size_t>(size) : 1;
    // Inputs come first, then outputs: with 2 inputs and 2 outputs, blocks 0 and 1 go to
    // own_inputs, 2 and 3 to own_outputs.
    for (int32_t c = 0; c < ins + outs; ++c) {
        auto *block = static_cast<float *>(std::calloc(samples, sizeof(float)));
        if (!block) {
            // All or nothing: the blocks already made are released, so no unit is left with only
            // some of its channels.
            free_own_buffers();
            return false;
        }
        (c < ins ? own_inputs : own_outputs).push_back(block);
        // The allocator may give out a released address again: it is live now.
        forget_released(block);
    }
    return true;
}

// `finalizing` is for the destructor: it frees the blocks even while render_pins is above 0.
void UnitCore::free_own_buffers(bool finalizing) {
    if (render_pins > 0 && !finalizing)
        throw BlocksInUse("the unit's own channel blocks are in use: a render is passing them on to the next "
                          "plug-in; create or free them (_create_buffers, _free_buffers) once it has finished");
    for (auto *blocks : {&own_inputs, &own_outputs}) {
        for (float *b : *blocks) {
            // Recorded before the free, not after: once freed, another thread may be given the
            // same address and call forget_released, and a late record would then mark its live
            // block as released.
            remember_released(b, this);
            std::free(b);
        }
        blocks->clear();
    }
}

// True only for blocks this unit released; an address released by another unit does not count.
bool UnitCore::is_freed_block(const void *p) const {
    return released_by(p) == this;
}

// Matches start addresses only: a pointer into the middle of an own block is not recognised.
bool UnitCore::is_own_block(const void *p) const {
    for (const auto *blocks : {&own_inputs, &own_outputs})
        if (std::find(blocks->begin(), blocks->end(), p) != blocks->end())
            return true;
    return false;
}

RecordFields UnitCore::read_record() const {
    RecordFields r;
    // The counts are copied as the plug-in has them at this moment, negative ones included,
    // whereas create_own_buffers and process_empty_block treat negative counts as 0.
    r.num_programs = effect->numPrograms;
    r.num_params = effect->numParams;
    r.num_inputs = effect->numInputs;
    r.num_outputs = effect->numOutputs;
    r.flags = effect->flags;
    r.unique_id = effect->uniqueID;
    r.version = effect->version;
    r.initial_delay = effect->initialDelay;
    r.process_replacing = effect->processReplacing != nullptr;
    // Records of plug-ins made before 64-bit processing end right before
    // processDoubleReplacing (128 bytes): the field is read only when the
    // plug-in says it can process 64-bit blocks; without that flag there is
    // no 64-bit processing to call.
    r.process_double_replacing =
        (r.flags & vst2::effFlagsCanDoubleReplacing) != 0 && effect->processDoubleReplacing != nullptr;
    return r;
}

float UnitCore::get_parameter(int32_t index) {
    return guarded(effect, [&] { return effect->getParameter(effect, index); });
}

void UnitCore::set_parameter(int32_t index, float value) {
    guarded(effect, [&] { effect->setParameter(effect, index, value); });
}

int64_t UnitCore::dispatch(int32_t opcode, int32_t index, int64_t value, void *ptr, float opt) {
    // The close path leaves the effect record alone after the call, as the plug-in may have freed
    // it, and so asks for no name if the call throws.
    if (opcode == vst2::effClose) {
        // Closed once asked, even when the plug-in's effClose throws.
        struct MarkClosed {
            UnitCore *unit;
            // Being a destructor, it runs on return and on a throw alike, in both cases after the
            // plug-in's code has finished.
            ~MarkClosed() { unit->life = Life::Closed; }
        } mark{this};
        return guarded(effect, [&] { return effect->dispatcher(effect, opcode, index, value, ptr, opt); }, false);
    }
    const int64_t result =
        guarded(effect, [&] { return effect->dispatcher(effect, opcode, index, value, ptr, opt); });
    // Reached only when the plug-in did not throw, so a failed call changes neither block_size nor
    // life. A negative size becomes -1, which switches off the length check in check_block, and
    // 3000000000 is held at 2147483647.
    if (opcode == vst2::effSetBlockSize)
        block_size = value < 0 ? -1 : value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    life = after(life.load(), opcode, value);
    return result;
}

// The state that follows an opcode; Closed is final. Resuming an already started unit leaves it
// Started, and suspending one takes it straight to Suspended. A suspend before any resume leaves
// it Opened, so check_block refuses only units that were resumed and then suspended. Start counts
// only from Resumed and stop only from Started.
Life UnitCore::after(Life now, int32_t opcode, int64_t value) {
    if (now == Life::Closed)
        return now;
    switch (opcode) {
    case vst2::effMainsChanged:
        if (value != 0)
            return now == Life::Started ? now : Life::Resumed;
        return now == Life::Opened ? now : Life::Suspended;
    case vst2::effStartProcess:
        return now == Life::Resumed ? Life::Started : now;
    case vst2::effStopProcess:
        return now == Life::Started ? Life::Resumed : now;
    default:
        return now;
    }
}

std::string UnitCore::request_text(int32_t opcode, int32_t index) {
    // Cleared first, since a plug-in that writes nothing would otherwise appear to answer with the
    // previous request's text. The area belongs to the unit, so requests on one unit must not
    // overlap.
    std::memset(text_area, 0, text::kTextAreaSize);
    dispatch(opcode, index, 0, text_area, 0.0f);
    return text::plugin_text(text_area, text::bounded_length(text_area, text::kTextAreaSize));
}

void UnitCore::check_block(void *const *inputs, std::size_t n_inputs, void *const *outputs,
                           std::size_t n_outputs, int32_t frames, bool double_precision, bool fresh) const {
    if (life.load() == Life::Suspended)
        throw UnitSuspended();
    if (frames < 0)
        throw BadCall("block_len " + std::to_string(frames) +
                      " is negative: pass a frame count of 0 or more");
    // A negative block_size means that no size is known, and any length passes.
    if (block_size >= 0 && frames > block_size)
        throw BadCall("block_len " + std::to_string(frames) + " is longer than the block size of " +
                      std::to_string(block_size) +
                      " frames the plug-in was given: process at most block_size frames at a time");
    for (auto [list, n, what] : {std::tuple{inputs, n_inputs, "input_channels"},
                                 std::tuple{outputs, n_outputs, "output_channels"}}) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!list[i])
                throw BadCall(std::string(what) + " holds a null address at position " + std::to_string(i) +
                              ": pass the address of a block of at least block_len samples");
            // `fresh` is for blocks from an ordinary allocation that never called forget_released:
            // their addresses may still be listed from an earlier release.
            if (!fresh && is_freed_block(list[i]))
                throw BadCall("channel block " + std::to_string(reinterpret_cast<intptr_t>(list[i])) +
                              " was released by _free_buffers(): create new blocks with "
                              "_create_buffers(block_size) or pass blocks of your own");
            // A float64 block needs twice the bytes of a float32 one, so own blocks are refused
            // for it at any length. The length is tested against own_block_size as well because it
            // can be smaller than block_size: with own blocks of 256 frames and a block size of
            // 512, 400 frames pass the test above but not this one.
            if ((double_precision || frames > own_block_size) && is_own_block(list[i]))
                throw BadCall(double_precision
                                  ? std::string("the unit's own channel blocks hold float32 samples: "
                                                "process_double_replacing needs float64 blocks of your own "
                                                "(EffectRack.allocate_double_buffer)")
                                  : "block_len " + std::to_string(frames) +
                                        " is longer than the unit's own channel blocks of " +
                                        std::to_string(own_block_size) +
                                        " frames: process at most block_size frames at a time");
        }
    }
}

void UnitCore::process(void *const *inputs, std::size_t n_inputs, void *const *outputs,
                       std::size_t n_outputs, int32_t frames, bool double_precision, void **in_array,
                       void **out_array) {
    // Tested before the frame count, so a missing function is reported even for an empty block.
    if (double_precision ? !effect->processDoubleReplacing : !effect->processReplacing)
        throw std::runtime_error("the plug-in has no processing function for this precision");
    // No frames, nothing to produce: some plug-ins crash on an empty block
    // (a memset of frames - 1 samples), none needs to see one.
    if (frames == 0)
        return;
    send_block(inputs, n_inputs, outputs, n_outputs, frames, double_precision, in_array, out_array);
}

// Deliberately sends the zero-frame block that process holds back, by calling send_block directly.
// Returns false when the plug-in has no float32 processing function; a suspended unit still throws
// through check_block.
bool UnitCore::process_empty_block() {
    if (!effect->processReplacing)
        return false;
    const std::size_t ins = static_cast<std::size_t>(std::max(effect->numInputs, 0));
    const std::size_t outs = static_cast<std::size_t>(std::max(effect->numOutputs, 0));
    const std::size_t frames = static_cast<std::size_t>(std::max(block_size, 1));
    // One allocation holds all channels, inputs first, each a full block long in case the plug-in
    // touches samples despite the count of 0. With 2 inputs, 2 outputs and 512 frames that is 2048
    // samples, and the second output starts at 1536.
    std::vector<float> blocks((ins + outs) * frames, 0.0f);
    // Arrays of the plug-in's own width (at least one entry), not in_ptrs: a
    // plug-in may have more channels than max_channels.
    std::vector<void *> in(std::max<std::size_t>(ins, 1), nullptr), out(std::max<std::size_t>(outs, 1), nullptr);
    for (std::size_t i = 0; i < ins; ++i)
        in[i] = blocks.data() + i * frames;
    for (std::size_t i = 0; i < outs; ++i)
        out[i] = blocks.data() + (ins + i) * frames;
    check_block(in.data(), ins, out.data(), outs, 0, false, true);
    send_block(in.data(), ins, out.data(), outs, 0, false, in.data(), out.data());
    return true;
}

// Copies the addresses into arrays the plug-in may write to, so the caller's lists stay as they
// were. Without arrays of the caller's own, in_ptrs and out_ptrs are used; they hold max_channels
// entries (at least one), which the channel counts must not exceed.
void UnitCore::send_block(void *const *inputs, std::size_t n_inputs, void *const *outputs, std::size_t n_outputs,
                          int32_t frames, bool double_precision, void **in_array, void **out_array) {
    void **ins = in_array ? in_array : in_ptrs;
    void **outs = out_array ? out_array : out_ptrs;
    for (std::size_t i = 0; i < n_inputs; ++i)
        ins[i] = inputs[i];
    for (std::size_t i = 0; i < n_outputs; ++i)
        outs[i] = outputs[i];
    guarded(effect, [&] {
        if (double_precision)
            effect->processDoubleReplacing(effect, reinterpret_cast<double **>(ins),
                                           reinterpret_cast<double **>(outs), frames);
        else
            effect->processReplacing(effect, reinterpret_cast<float **>(ins),
                                     reinterpret_cast<float **>(outs), frames);
    });
}

namespace {

std::mutex g_registry_mutex;
// Never deleted, for the same reason as the table of released blocks.
std::unordered_map<const vst2::AEffect *, UnitCore *> &registry() {
    static auto *units = new std::unordered_map<const vst2::AEffect *, UnitCore *>();
    return *units;
}

} // namespace

// The unit's effect must be set by now, as it is the key; a second unit with the same record
// address replaces the first.
void register_unit(UnitCore *unit) {
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    registry()[unit->effect] = unit;
}

// Searches by unit rather than by effect, so that it cannot remove an entry which another unit has
// since taken over under the same address; a unit that is not registered is ignored.
void unregister_unit(UnitCore *unit) {
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    auto &units = registry();
    for (auto it = units.begin(); it != units.end(); ++it)
        if (it->second == unit) {
            units.erase(it);
            return;
        }
}

// The lock covers the look-up only: the caller has to make sure the unit outlives its use of the
// returned pointer. Null when no unit has this record.
UnitCore *find_unit(const vst2::AEffect *effect) {
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    auto &units = registry();
    auto it = units.find(effect);
    return it == units.end() ? nullptr : it->second;
}

} // namespace orvo::unit
