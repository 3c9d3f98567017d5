// Gain family: simple audio effects that differ in channel layout and
// processing. One VARIANT_* definition selects the variant:
//   VARIANT_GAIN          2 in / 2 out, output = input * 2v, eight parameters
//   VARIANT_NODOUBLE      as VARIANT_GAIN without double-precision processing
//   VARIANT_PASSTHROUGH   2 / 2, bit-exact copy
//   VARIANT_PASSTHROUGH4  4 / 4, bit-exact copy
//   VARIANT_SPLIT4        2 / 4, outputs 0,1 = inputs 0,1; outputs 2,3 = inputs 0,1 * 0.5
//   VARIANT_MERGE4        4 / 2, out0 = in0 + in2, out1 = in1 + in3
//   VARIANT_IN1OUT2       1 / 2, both outputs = input
//   VARIANT_IN2OUT1       2 / 1, output = input 0
//   VARIANT_HEAVY         2 / 2, cascade of 40 low-pass biquads per channel
//   VARIANT_NOOP          2 / 2, process functions return at once
//   VARIANT_CH32          32 / 32, bit-exact copy
//   VARIANT_ONLY48K       2 / 2, bit-exact copy at a sample rate of 48000 Hz, silence at any other
//   VARIANT_CH64          64 / 64, bit-exact copy
//   VARIANT_SPLIT6        2 / 6, output k = input (k % 2) * (k / 2 + 1): three exact "bands"
//   VARIANT_KEYGATE       4 / 2, output c = input c * max(|input 2|, |input 3|) per sample
// Every variant except gain/nodouble has one parameter "Level" that does not
// affect the audio.
#include "plugin_common.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace orvo_test;

enum class Route { Gain, Copy, Split4, Merge4, Heavy, Noop, Only48k, Split6, KeyGate };

struct Config {
    const char *name;
    const char *product;
    int32_t unique_id;
    int32_t inputs;
    int32_t outputs;
    Route route;
    bool can_double;
};

#if defined(VARIANT_GAIN)
constexpr Config kConfig{"Orvo Test Gain", "Gain Test Product", four_cc('O', 'G', 'a', 'i'), 2, 2, Route::Gain, true};
#elif defined(VARIANT_NODOUBLE)
constexpr Config kConfig{"Orvo Test NoDouble", "NoDouble Test Product", four_cc('O', 'G', 'n', 'd'), 2, 2, Route::Gain, false};
#elif defined(VARIANT_PASSTHROUGH)
constexpr Config kConfig{"Orvo Test Passthrough", "Passthrough Test Product", four_cc('O', 'P', 'a', 's'), 2, 2, Route::Copy, true};
#elif defined(VARIANT_PASSTHROUGH4)
constexpr Config kConfig{"Orvo Test Passthrough4", "Passthrough4 Test Product", four_cc('O', 'P', 'a', '4'), 4, 4, Route::Copy, true};
#elif defined(VARIANT_SPLIT4)
constexpr Config kConfig{"Orvo Test Split4", "Split4 Test Product", four_cc('O', 'S', 'p', '4'), 2, 4, Route::Split4, true};
#elif defined(VARIANT_MERGE4)
constexpr Config kConfig{"Orvo Test Merge4", "Merge4 Test Product", four_cc('O', 'M', 'g', '4'), 4, 2, Route::Merge4, true};
#elif defined(VARIANT_IN1OUT2)
constexpr Config kConfig{"Orvo Test In1Out2", "In1Out2 Test Product", four_cc('O', 'I', '1', '2'), 1, 2, Route::Copy, true};
#elif defined(VARIANT_IN2OUT1)
constexpr Config kConfig{"Orvo Test In2Out1", "In2Out1 Test Product", four_cc('O', 'I', '2', '1'), 2, 1, Route::Copy, true};
#elif defined(VARIANT_HEAVY)
constexpr Config kConfig{"Orvo Test Heavy", "Heavy Test Product", four_cc('O', 'H', 'v', 'y'), 2, 2, Route::Heavy, true};
#elif defined(VARIANT_NOOP)
constexpr Config kConfig{"Orvo Test Noop", "Noop Test Product", four_cc('O', 'N', 'o', 'p'), 2, 2, Route::Noop, true};
#elif defined(VARIANT_CH32)
constexpr Config kConfig{"Orvo Test Ch32", "Ch32 Test Product", four_cc('O', 'C', '3', '2'), 32, 32, Route::Copy, true};
#elif defined(VARIANT_ONLY48K)
constexpr Config kConfig{"Orvo Test Only48k", "Only48k Test Product", four_cc('O', 'O', '4', '8'), 2, 2, Route::Only48k, true};
#elif defined(VARIANT_CH64)
constexpr Config kConfig{"Orvo Test Ch64", "Ch64 Test Product", four_cc('O', 'C', '6', '4'), 64, 64, Route::Copy, true};
#elif defined(VARIANT_SPLIT6)
constexpr Config kConfig{"Orvo Test Split6", "Split6 Test Product", four_cc('O', 'S', 'p', '6'), 2, 6, Route::Split6, true};
#elif defined(VARIANT_KEYGATE)
constexpr Config kConfig{"Orvo Test KeyGate", "KeyGate Test Product", four_cc('O', 'K', 'g', 't'), 4, 2, Route::KeyGate, true};
#else
#error "define one VARIANT_* macro"
#endif

constexpr int kHeavyStages = 40; // 5 multiply-adds each: 200 per sample and channel

// A biquad low-pass in transposed direct form II, coefficients shared.
struct Biquad {
    double b0, b1, b2, a1, a2;
};

// Butterworth low-pass at a quarter of Nyquist (unity gain at DC).
Biquad heavy_coefficients() {
    const double w = 3.14159265358979323846 * 0.25;
    const double alpha = std::sin(w) / (2.0 * 0.7071067811865476);
    const double c = std::cos(w);
    const double a0 = 1.0 + alpha;
    return {(1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0, -2.0 * c / a0,
            (1.0 - alpha) / a0};
}

class Gain final : public Plugin {
  public:
    explicit Gain(HostCallback host) : Plugin(host) {
        set_names(kConfig.name, "Orvo Tests", kConfig.product);
        effect_.uniqueID = kConfig.unique_id;
        effect_.numInputs = kConfig.inputs;
        effect_.numOutputs = kConfig.outputs;
        effect_.flags = kConfig.can_double ? effFlagsCanDoubleReplacing : 0;
        if (!kConfig.can_double)
            effect_.processDoubleReplacing = nullptr;
        if (kConfig.route == Route::Noop) {
            effect_.processReplacing = &noop_float;
            effect_.processDoubleReplacing = &noop_double;
        }
        if (kConfig.route == Route::Gain) {
            // Gain, Output Level, Steps, Mode, Dup, Dup, Temp, "Trail "
            set_params({0.5f, 1.0f, 0.6f, 0.0f, 0.5f, 0.5f, 0.2f, 0.5f});
        } else {
            set_params({1.0f}); // Level
        }
    }

  private:
    static void noop_float(AEffect *, float **, float **, int32_t) {}
    static void noop_double(AEffect *, double **, double **, int32_t) {}

    int64_t dispatch(int32_t opcode, int32_t index, int64_t value, void *ptr, float opt) override {
        if (opcode == effGetParameterProperties) {
            if (kConfig.route != Route::Gain || index != 0 || ptr == nullptr)
                return 0;
            auto *props = static_cast<VstParameterProperties *>(ptr);
            std::memset(props, 0, sizeof *props);
            props->stepFloat = 0.01f;
            props->smallStepFloat = 0.001f;
            props->largeStepFloat = 0.1f;
            copy_text(props->label, "Gain dB", sizeof props->label);
            props->flags = kParamUsesFloatStep | kParamCanRamp;
            copy_text(props->shortLabel, "Gain", sizeof props->shortLabel);
            props->category = 1;
            copy_text(props->categoryLabel, "Level", sizeof props->categoryLabel);
            props->displayIndex = 0;
            props->numParametersInCategory = 2;
            return 1;
        }
        return Plugin::dispatch(opcode, index, value, ptr, opt);
    }

    void param_name(int32_t index, char *text) override {
        if (kConfig.route != Route::Gain) {
            copy_text(text, "Level");
            return;
        }
        static const char *const names[] = {"Gain", "Output Level", "Steps", "Mode",
                                            "Dup",  "Dup",          "Temp",  "Trail "};
        copy_text(text, names[index]);
    }

    void param_label(int32_t index, char *text) override {
        if (kConfig.route == Route::Gain && index <= 2)
            copy_text(text, "dB");
        else if (kConfig.route == Route::Gain && index == 6)
            copy_text(text, "\xb0"
                            "C"); // degree sign in Windows-1252 / Latin-1
        else
            copy_text(text, "");
    }

    void param_display(int32_t index, char *text) override {
        const float v = param(index);
        if (kConfig.route != Route::Gain) {
            format_text(text, "%.2f", v);
            return;
        }
        switch (index) {
        case 0:
            format_text(text, "%.1f", 30.0 * v);
            break;
        case 1:
            format_text(text, "%.2f", -30.0 + 30.0 * v);
            break;
        case 2:
            format_text(text, "%d", static_cast<int>(std::lround(-30.0 + 30.0 * v)));
            break;
        case 3:
            if (v < 0.5f)
                copy_text(text, "Off");
            else if (v < 0.75f)
                copy_text(text, "-inf dB");
            else
                format_text(text, "%.1f", 10.0 * v);
            break;
        case 6:
            format_text(text, "%.1f", 100.0 * v);
            break;
        default:
            format_text(text, "%.3f", v);
            break;
        }
    }

    template <typename T> void run(T **in, T **out, int32_t frames) {
        if (frames <= 0)
            return;
        switch (kConfig.route) {
        case Route::Gain: {
            const T g = static_cast<T>(2.0f * param(0));
            for (int c = 0; c < 2; ++c)
                for (int32_t i = 0; i < frames; ++i)
                    out[c][i] = in[c][i] * g;
            break;
        }
        case Route::Copy:
            for (int32_t c = 0; c < kConfig.outputs; ++c) {
                const T *src = in[c < kConfig.inputs ? c : kConfig.inputs - 1];
                if (out[c] != src)
                    std::memmove(out[c], src, static_cast<std::size_t>(frames) * sizeof(T));
            }
            break;
        case Route::Split4:
            // Outputs 2,3 first so that in-place buffers (out0 == in0) are read intact.
            for (int c = 0; c < 2; ++c)
                for (int32_t i = 0; i < frames; ++i)
                    out[c + 2][i] = in[c][i] * static_cast<T>(0.5);
            for (int c = 0; c < 2; ++c)
                if (out[c] != in[c])
                    std::memmove(out[c], in[c], static_cast<std::size_t>(frames) * sizeof(T));
            break;
        case Route::Merge4:
            for (int c = 0; c < 2; ++c)
                for (int32_t i = 0; i < frames; ++i)
                    out[c][i] = in[c][i] + in[c + 2][i];
            break;
        case Route::Heavy:
            for (int c = 0; c < 2; ++c)
                for (int32_t i = 0; i < frames; ++i)
                    out[c][i] = static_cast<T>(heavy_sample(c, static_cast<double>(in[c][i])));
            break;
        case Route::Split6:
            // Highest outputs first: out0,1 may share blocks with in0,1.
            for (int c = 5; c >= 0; --c)
                for (int32_t i = 0; i < frames; ++i)
                    out[c][i] = in[c % 2][i] * static_cast<T>(c / 2 + 1);
            break;
        case Route::KeyGate:
            for (int32_t i = 0; i < frames; ++i) {
                const T level = std::max(std::fabs(in[2][i]), std::fabs(in[3][i]));
                out[0][i] = in[0][i] * level;
                out[1][i] = in[1][i] * level;
            }
            break;
        case Route::Noop:
            break;
        case Route::Only48k:
            for (int c = 0; c < 2; ++c) {
                if (sample_rate_ != 48000.0)
                    std::memset(out[c], 0, static_cast<std::size_t>(frames) * sizeof(T));
                else if (out[c] != in[c])
                    std::memmove(out[c], in[c], static_cast<std::size_t>(frames) * sizeof(T));
            }
            break;
        }
    }

    double heavy_sample(int channel, double x) {
        for (int s = 0; s < kHeavyStages; ++s) {
            double *z = heavy_state_[channel][s];
            const double y = coef_.b0 * x + z[0];
            z[0] = coef_.b1 * x - coef_.a1 * y + z[1];
            z[1] = coef_.b2 * x - coef_.a2 * y;
            // Flush tiny states to zero so silence does not decay into denormals.
            if (std::fabs(z[0]) < 1e-30)
                z[0] = 0.0;
            if (std::fabs(z[1]) < 1e-30)
                z[1] = 0.0;
            x = y;
        }
        return x;
    }

    void process(float **inputs, float **outputs, int32_t frames) override { run(inputs, outputs, frames); }
    void process_double(double **inputs, double **outputs, int32_t frames) override {
        run(inputs, outputs, frames);
    }

    Biquad coef_ = heavy_coefficients();
    double heavy_state_[2][kHeavyStages][2] = {};
};

} // namespace

ORVO_TEST_EXPORT AEffect *VSTPluginMain(HostCallback host) { return (new Gain(host))->effect(); }
