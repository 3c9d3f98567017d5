// Automation family: a plug-in that shows what a host's parameter automation
// did. One VARIANT_* definition:
//   VARIANT_AUTOMATION  2/2, float only; parameters "Cutoff" (display %.3f of v),
//                       "Level" (display %.2f of -30 + 30 v, label "dB") and
//                       "Mix" (%.3f). Output k (k = 0, 1) is parameter k's value on
//                       every frame, whatever the input: the curve as audio.
//                       Each setParameter is recorded with the position of the
//                       next frame it processes (frames processed so far);
//                       automation_record(effect, i, out[3]) gives record i
//                       (position, index, value), automation_blocks(effect, out[3])
//                       the process calls (count, fewest frames, most frames).
#include "plugin_common.h"

#include <algorithm>
#include <vector>

namespace {

using namespace orvo_test;

#if !defined(VARIANT_AUTOMATION)
#error "define one VARIANT_* macro"
#endif

struct SetRecord {
    int64_t position;
    int32_t index;
    float value;
};

class Automation final : public Plugin {
  public:
    explicit Automation(HostCallback host) : Plugin(host) {
        set_names("Orvo Test Automation", "Orvo Tests", "Automation Test Product");
        effect_.uniqueID = four_cc('O', 'A', 'u', 't');
        effect_.flags = 0;
        effect_.processDoubleReplacing = nullptr;
        set_params({0.5f, 1.0f, 0.0f});
    }

    std::vector<SetRecord> sets;
    int64_t frames_done = 0, calls = 0, fewest = 0, most = 0;

  private:
    void param_name(int32_t index, char *text) override {
        static const char *const names[] = {"Cutoff", "Level", "Mix"};
        copy_text(text, names[index]);
    }
    void param_label(int32_t index, char *text) override { copy_text(text, index == 1 ? "dB" : ""); }
    void param_display(int32_t index, char *text) override {
        if (index == 1)
            format_text(text, "%.2f", -30.0 + 30.0 * param(1));
        else
            format_text(text, "%.3f", param(index));
    }
    void param_changed(int32_t index) override { sets.push_back(SetRecord{frames_done, index, param(index)}); }

    void process(float **, float **outputs, int32_t frames) override {
        for (int k = 0; k < 2; ++k)
            std::fill(outputs[k], outputs[k] + frames, param(k));
        fewest = calls == 0 ? frames : std::min<int64_t>(fewest, frames);
        most = std::max<int64_t>(most, frames);
        ++calls;
        frames_done += frames;
    }
};

} // namespace

ORVO_TEST_EXPORT AEffect *VSTPluginMain(HostCallback host) { return (new Automation(host))->effect(); }

// setParameter call i: (position of the next frame processed, index, value); 0 past the last.
ORVO_TEST_EXPORT int automation_record(AEffect *effect, int32_t i, double *out) {
    auto *self = static_cast<Automation *>(Plugin::find(effect));
    if (!self || i < 0 || static_cast<std::size_t>(i) >= self->sets.size())
        return 0;
    const SetRecord &r = self->sets[static_cast<std::size_t>(i)];
    out[0] = static_cast<double>(r.position);
    out[1] = r.index;
    out[2] = r.value;
    return 1;
}

// The process calls so far: (count, fewest frames, most frames).
ORVO_TEST_EXPORT int automation_blocks(AEffect *effect, double *out) {
    auto *self = static_cast<Automation *>(Plugin::find(effect));
    if (!self)
        return 0;
    out[0] = static_cast<double>(self->calls);
    out[1] = static_cast<double>(self->fewest);
    out[2] = static_cast<double>(self->most);
    return 1;
}
