#include "unit_core.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvo::unit {

LoadResult load_plugin(const std::string &path, vst2::HostCallback callback) {
    LoadResult result;
    void *library = platform::load_library(path, result.error);
    if (!library) {
        result.status = LoadStatus::LibraryFailed;
        return result;
    }
    void *entry = platform::find_symbol(library, "VSTPluginMain", result.error);
    if (!entry) {
        // Most Linux VST 2 plug-ins still export only the legacy name.
        platform::LoadError legacy_error;
        entry = platform::find_symbol(library, "main", legacy_error);
        if (!entry) {
            result.status = LoadStatus::NoEntryPoint;
            return result;
        }
    }
    result.error = {};
    auto start = reinterpret_cast<vst2::EntryPoint>(entry);
    vst2::AEffect *effect = start(callback);
    if (!effect) {
        result.status = LoadStatus::EntryReturnedNull;
        return result;
    }
    if (effect->magic != vst2::kEffectMagic) {
        result.status = LoadStatus::BadMagic;
        return result;
    }
    result.effect = effect;
    return result;
}

UnitCore::~UnitCore() {
    free_own_buffers();
    free_scratch();
}

bool UnitCore::allocate_scratch(uint64_t channels) {
    std::size_t n = channels ? static_cast<std::size_t>(channels) : 1;
    if (channels > (SIZE_MAX / sizeof(void *)))
        return false;
    in_ptrs = static_cast<void **>(std::calloc(n, sizeof(void *)));
    out_ptrs = static_cast<void **>(std::calloc(n, sizeof(void *)));
    text_area = static_cast<char *>(std::calloc(text::kTextAreaSize, 1));
    rect_area = static_cast<char *>(std::calloc(16, 1));
    max_channels = channels;
    return in_ptrs && out_ptrs && text_area && rect_area;
}

void UnitCore::free_scratch() {
    std::free(text_area);
    std::free(rect_area);
    std::free(in_ptrs);
    std::free(out_ptrs);
    text_area = rect_area = nullptr;
    in_ptrs = out_ptrs = nullptr;
}

bool UnitCore::create_own_buffers(int32_t block_size) {
    free_own_buffers();
    own_block_size = block_size;
    const int32_t ins = effect->numInputs > 0 ? effect->numInputs : 0;
    const int32_t outs = effect->numOutputs > 0 ? effect->numOutputs : 0;
    std::size_t samples = block_size > 0 ? static_cast<std::size_t>(block_size) : 1;
    for (int32_t c = 0; c < ins + outs; ++c) {
        auto *block = static_cast<float *>(std::calloc(samples, sizeof(float)));
        if (!block) {
            free_own_buffers();
            return false;
        }
        (c < ins ? own_inputs : own_outputs).push_back(block);
    }
    return true;
}

void UnitCore::free_own_buffers() {
    for (float *b : own_inputs)
        std::free(b);
    for (float *b : own_outputs)
        std::free(b);
    own_inputs.clear();
    own_outputs.clear();
}

std::string UnitCore::request_text(int32_t opcode, int32_t index) {
    std::memset(text_area, 0, text::kTextAreaSize);
    dispatch(opcode, index, 0, text_area, 0.0f);
    return text::plugin_text(text_area, text::bounded_length(text_area, text::kTextAreaSize));
}

void UnitCore::process(void *const *inputs, std::size_t n_inputs, void *const *outputs,
                       std::size_t n_outputs, int32_t frames, bool double_precision) {
    if (double_precision ? !effect->processDoubleReplacing : !effect->processReplacing)
        throw std::runtime_error("the plug-in has no processing function for this precision");
    std::lock_guard<std::mutex> guard(process_mutex);
    for (std::size_t i = 0; i < n_inputs; ++i)
        in_ptrs[i] = inputs[i];
    for (std::size_t i = 0; i < n_outputs; ++i)
        out_ptrs[i] = outputs[i];
    if (double_precision)
        effect->processDoubleReplacing(effect, reinterpret_cast<double **>(in_ptrs),
                                       reinterpret_cast<double **>(out_ptrs), frames);
    else
        effect->processReplacing(effect, reinterpret_cast<float **>(in_ptrs),
                                 reinterpret_cast<float **>(out_ptrs), frames);
}

} // namespace orvo::unit
