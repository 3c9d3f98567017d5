// Instrument without inputs: writes a 440 Hz sine to both outputs at the
// sample rate set by effSetSampleRate. The phase is kept per instance and runs
// on across blocks. One parameter "Volume" is the linear amplitude.
#include "plugin_common.h"

#include <cmath>

namespace {

using namespace orvo_test;

class Synth final : public Plugin {
  public:
    explicit Synth(HostCallback host) : Plugin(host) {
        set_names("Orvo Test Synth", "Orvo Tests", "Synth Test Product");
        effect_.uniqueID = four_cc('O', 'S', 'y', 'n');
        effect_.numInputs = 0;
        effect_.numOutputs = 2;
        effect_.flags = effFlagsIsSynth | effFlagsCanDoubleReplacing;
        set_params({0.5f});
    }

  private:
    static constexpr double kFrequency = 440.0;
    static constexpr double kTwoPi = 6.283185307179586476925;

    void param_name(int32_t, char *text) override { copy_text(text, "Volume"); }
    void param_display(int32_t index, char *text) override { format_text(text, "%.2f", param(index)); }

    template <typename T> void run(T **outputs, int32_t frames) {
        const double amplitude = param(0);
        const double step = sample_rate_ > 0.0 ? kFrequency / sample_rate_ : 0.0;
        for (int32_t i = 0; i < frames; ++i) {
            const T s = static_cast<T>(amplitude * std::sin(kTwoPi * phase_));
            outputs[0][i] = s;
            outputs[1][i] = s;
            phase_ += step;
            if (phase_ >= 1.0)
                phase_ -= 1.0;
        }
    }

    void process(float **, float **outputs, int32_t frames) override { run(outputs, frames); }
    void process_double(double **, double **outputs, int32_t frames) override { run(outputs, frames); }

    double phase_ = 0.0; // in cycles, [0, 1)
};

} // namespace

ORVO_TEST_EXPORT AEffect *VSTPluginMain(HostCallback host) { return (new Synth(host))->effect(); }
