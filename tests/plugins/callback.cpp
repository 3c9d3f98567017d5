// Callback: a stereo pass-through that calls its host a chosen number of
// times from inside every processing call, so the cost of one plug-in ->
// host -> plug-in round trip can be measured as it happens during a render
// (the benchmarks use it).
//
// Parameters (normalised value v):
//   0 "Calls"  : host calls per processing call, lround(v * 1000)
//   1 "Opcode" : opcode of those calls, lround(v * 100)
//                (0 audioMasterAutomate, 16 audioMasterGetSampleRate, 7 audioMasterGetTime, ...)
//   2 "Sink"   : the parameter audioMasterAutomate calls write (index 2, value 0.75)
#include "plugin_common.h"

#include <cmath>

namespace {

using namespace orvo_test;

class Callback final : public Plugin {
  public:
    explicit Callback(HostCallback host) : Plugin(host) {
        set_names("Orvo Bench Callback", "Orvo Bench", "Callback Bench Product");
        effect_.uniqueID = four_cc('O', 'B', 'c', 'b');
        effect_.flags = effFlagsCanDoubleReplacing;
        set_params({0.0f, 0.0f, 0.5f});
    }

  private:
    void param_name(int32_t index, char *text) override {
        static const char *names[3] = {"Calls", "Opcode", "Sink"};
        copy_text(text, names[index]);
    }
    void param_changed(int32_t) override {
        calls_ = std::lround(param(0) * 1000.0f);
        opcode_ = static_cast<int32_t>(std::lround(param(1) * 100.0f));
    }

    void call_back() {
        for (long k = 0; k < calls_; ++k)
            answers_ += call_host(opcode_, 2, 0, nullptr, 0.75f);
    }
    void process(float **inputs, float **outputs, int32_t frames) override {
        call_back();
        Plugin::process(inputs, outputs, frames);
    }
    void process_double(double **inputs, double **outputs, int32_t frames) override {
        call_back();
        Plugin::process_double(inputs, outputs, frames);
    }

    long calls_ = 0;
    int32_t opcode_ = 0;
    long long answers_ = 0; // keeps the calls from being optimised away
};

} // namespace

ORVO_TEST_EXPORT AEffect *VSTPluginMain(HostCallback host) { return (new Callback(host))->effect(); }
