// One loaded plug-in instance and the calls the host makes through its record.
// Python-free: the binding layer adds the Python surface and the trampoline.
#pragma once

#include <orvo/vst2_abi.h>

#include "loader.h"
#include "text.h"

#include <cstdint>
#include <mutex>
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
LoadResult load_plugin(const std::string &path, vst2::HostCallback callback);

// Native state of one unit. Every field is owned by the unit except the
// record, which belongs to the plug-in.
struct UnitCore {
    vst2::AEffect *effect = nullptr;
    void **in_ptrs = nullptr;  // max_channels pointers, reused by every process call
    void **out_ptrs = nullptr; // the same for outputs
    uint64_t max_channels = 0;
    char *text_area = nullptr; // kTextAreaSize bytes
    char *rect_area = nullptr; // 16 bytes
    std::vector<float *> own_inputs;  // own channel blocks (float32, own_block_size each)
    std::vector<float *> own_outputs;
    int32_t own_block_size = 0;
    std::mutex process_mutex; // serialises processing calls on this unit
    // Serialises dispatcher calls and the use of the text and rectangle areas;
    // recursive, since a plug-in may call its host, and the host's Python code
    // the plug-in again, from inside a dispatcher call.
    std::recursive_mutex dispatch_mutex;

    ~UnitCore();

    // Allocates the pointer arrays and the text and rectangle areas; false
    // when memory is exhausted.
    bool allocate_scratch(uint64_t channels);
    void free_scratch();

    // Own channel blocks for the plug-in's current channel counts.
    bool create_own_buffers(int32_t block_size);
    void free_own_buffers();

    int32_t num_inputs() const { return effect->numInputs; }
    int32_t num_outputs() const { return effect->numOutputs; }
    int32_t num_params() const { return effect->numParams; }

    int64_t dispatch(int32_t opcode, int32_t index, int64_t value, void *ptr, float opt) const {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }

    // Clears the text area, sends a text opcode and returns the text as UTF-8
    // (read at most kTextAreaSize bytes; Windows-1252 when not UTF-8).
    std::string request_text(int32_t opcode, int32_t index);

    // Processes one block. The caller gives the channel addresses; counts are
    // checked against max_channels by the caller. Takes process_mutex.
    // Throws std::runtime_error when the plug-in has no function to call.
    void process(void *const *inputs, std::size_t n_inputs, void *const *outputs,
                 std::size_t n_outputs, int32_t frames, bool double_precision);
};

} // namespace orvo::unit
