// Boilerplate shared by the test plug-ins: an export macro, bounded text
// copies into the host's text areas, and a small base class that owns the
// AEffect record, routes the record's function pointers to virtual methods,
// stores normalised parameter values and keeps a registry of live instances
// (so exported test accessors can tell a live record from a stale one).
#pragma once

#include "orvo/vst2_abi.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>
#include <vector>

// Gives a function C linkage and default visibility; everything else in the
// plug-ins is hidden (-fvisibility=hidden).
#define ORVO_TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace orvo_test {

using namespace orvo::vst2;

// Largest number of bytes (terminator included) the plug-ins write into a
// host text area, unless a variant deliberately writes more.
constexpr std::size_t kTextBound = 64;

// Four characters packed into an int, first character most significant.
constexpr int32_t four_cc(char a, char b, char c, char d) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24 |
                                static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16 |
                                static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8 |
                                static_cast<uint32_t>(static_cast<unsigned char>(d)));
}

// Copies `text` into `area`, writing at most `bound` bytes, always terminated.
inline void copy_text(void *area, const char *text, std::size_t bound = kTextBound) {
    if (area == nullptr || bound == 0)
        return;
    auto *out = static_cast<char *>(area);
    std::size_t n = std::strlen(text);
    if (n >= bound)
        n = bound - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// printf-style formatting into a text area, bounded like copy_text.
inline void format_text(void *area, const char *format, ...) __attribute__((format(printf, 2, 3)));
inline void format_text(void *area, const char *format, ...) {
    char buffer[kTextBound];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    copy_text(area, buffer);
}

// Output k = input k for k below both counts; remaining outputs are zeroed.
// Buffers may alias (in-place processing).
template <typename T>
void pass_through(T **inputs, T **outputs, int32_t frames, int32_t num_inputs, int32_t num_outputs) {
    if (frames <= 0)
        return;
    const std::size_t bytes = static_cast<std::size_t>(frames) * sizeof(T);
    for (int32_t k = 0; k < num_outputs; ++k) {
        if (k < num_inputs) {
            if (outputs[k] != inputs[k])
                std::memmove(outputs[k], inputs[k], bytes);
        } else {
            std::memset(outputs[k], 0, bytes);
        }
    }
}

// Base of every test plug-in instance. A derived class sets channel counts,
// parameters and texts in its constructor and overrides the hooks it needs.
// The instance deletes itself on effClose.
class Plugin {
  public:
    explicit Plugin(HostCallback host) : host_(host) {
        effect_.magic = kEffectMagic;
        effect_.dispatcher = &dispatcher_entry;
        effect_.setParameter = &set_parameter_entry;
        effect_.getParameter = &get_parameter_entry;
        effect_.processReplacing = &process_entry;
        effect_.processDoubleReplacing = &process_double_entry;
        effect_.numInputs = 2;
        effect_.numOutputs = 2;
        effect_.ioRatio = 1.0f;
        effect_.object = this;
        effect_.version = 1;
        std::lock_guard<std::mutex> lock(registry_mutex());
        registry().insert(&effect_);
    }

    virtual ~Plugin() {
        std::lock_guard<std::mutex> lock(registry_mutex());
        registry().erase(record_);
    }

    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    // The record the host was given (effect_, unless use_record moved it).
    AEffect *effect() { return record_; }

    // The live instance owning `effect`, or null when `effect` is null or
    // its instance has been closed.
    static Plugin *find(const AEffect *effect) {
        std::lock_guard<std::mutex> lock(registry_mutex());
        if (effect == nullptr || registry().count(effect) == 0)
            return nullptr;
        return static_cast<Plugin *>(effect->object);
    }

    // The host callback of a live instance (null when not live).
    static HostCallback host_of(const AEffect *effect) {
        std::lock_guard<std::mutex> lock(registry_mutex());
        if (effect == nullptr || registry().count(effect) == 0)
            return nullptr;
        return static_cast<Plugin *>(effect->object)->host_;
    }

  protected:
    // Calls the host callback for this instance; 0 when there is no host.
    int64_t call_host(int32_t opcode, int32_t index = 0, int64_t value = 0, void *ptr = nullptr,
                      float opt = 0.0f) {
        return host_ != nullptr ? host_(record_, opcode, index, value, ptr, opt) : 0;
    }

    // Hands the host `copy` (filled in by the caller) as the record from now
    // on: for records laid out as other plug-ins have them.
    void use_record(AEffect *copy) {
        std::lock_guard<std::mutex> lock(registry_mutex());
        registry().erase(record_);
        record_ = copy;
        registry().insert(record_);
    }

    void set_names(const char *name, const char *vendor, const char *product) {
        name_ = name;
        vendor_ = vendor;
        product_ = product;
    }

    // Sets numParams and the default normalised values.
    void set_params(std::initializer_list<float> defaults) {
        params_.assign(defaults);
        effect_.numParams = static_cast<int32_t>(params_.size());
    }

    bool valid_param(int32_t index) const {
        return index >= 0 && static_cast<std::size_t>(index) < params_.size();
    }

    float param(int32_t index) const { return valid_param(index) ? params_[index] : 0.0f; }

    // Handles the common opcodes; derived classes override and fall back here.
    virtual int64_t dispatch(int32_t opcode, int32_t index, int64_t value, void *ptr, float opt) {
        switch (opcode) {
        case effGetParamName:
        case effGetParamLabel:
        case effGetParamDisplay:
            if (ptr == nullptr || !valid_param(index))
                return 0;
            if (opcode == effGetParamName)
                param_name(index, static_cast<char *>(ptr));
            else if (opcode == effGetParamLabel)
                param_label(index, static_cast<char *>(ptr));
            else
                param_display(index, static_cast<char *>(ptr));
            return 0;
        case effSetSampleRate:
            sample_rate_ = opt;
            sample_rate_changed();
            return 0;
        case effSetBlockSize:
            block_size_ = value;
            return 0;
        case effGetEffectName:
            copy_text(ptr, name_);
            return 1;
        case effGetVendorString:
            copy_text(ptr, vendor_);
            return 1;
        case effGetProductString:
            copy_text(ptr, product_);
            return 1;
        default:
            return 0;
        }
    }

    virtual void param_name(int32_t index, char *text) { format_text(text, "Param %d", index); }
    virtual void param_label(int32_t, char *text) { copy_text(text, ""); }
    virtual void param_display(int32_t index, char *text) { format_text(text, "%.3f", param(index)); }
    virtual void param_changed(int32_t) {}
    virtual void sample_rate_changed() {}
    virtual void closing() {}

    virtual void process(float **inputs, float **outputs, int32_t frames) {
        pass_through(inputs, outputs, frames, effect_.numInputs, effect_.numOutputs);
    }
    virtual void process_double(double **inputs, double **outputs, int32_t frames) {
        pass_through(inputs, outputs, frames, effect_.numInputs, effect_.numOutputs);
    }

    AEffect effect_{};
    AEffect *record_ = &effect_;
    HostCallback host_;
    std::vector<float> params_;
    double sample_rate_ = 44100.0;
    int64_t block_size_ = 1024;
    const char *name_ = "";
    const char *vendor_ = "Orvo Tests";
    const char *product_ = "";

  private:
    static std::mutex &registry_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::set<const AEffect *> &registry() {
        static std::set<const AEffect *> live;
        return live;
    }

    static Plugin *self(AEffect *effect) { return static_cast<Plugin *>(effect->object); }

    static int64_t dispatcher_entry(AEffect *effect, int32_t opcode, int32_t index, int64_t value,
                                    void *ptr, float opt) {
        Plugin *plugin = self(effect);
        if (opcode == effClose) {
            plugin->closing();
            delete plugin;
            return 0;
        }
        return plugin->dispatch(opcode, index, value, ptr, opt);
    }
    static void set_parameter_entry(AEffect *effect, int32_t index, float value) {
        Plugin *plugin = self(effect);
        if (!plugin->valid_param(index))
            return;
        plugin->params_[index] = value;
        plugin->param_changed(index);
    }
    static float get_parameter_entry(AEffect *effect, int32_t index) {
        return self(effect)->param(index);
    }
    static void process_entry(AEffect *effect, float **inputs, float **outputs, int32_t frames) {
        self(effect)->process(inputs, outputs, frames);
    }
    static void process_double_entry(AEffect *effect, double **inputs, double **outputs,
                                     int32_t frames) {
        self(effect)->process_double(inputs, outputs, frames);
    }
};

} // namespace orvo_test
