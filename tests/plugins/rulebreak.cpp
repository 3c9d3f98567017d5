// Rule-breaker family: stereo effects for the plug-in validator, each breaking
// one rule a host relies on (one VARIANT_* definition each). All are
// out = in × 2·v(Gain) (default 0.5: a bit-exact copy) unless stated:
//   VARIANT_RULE_GOOD        keeps every rule (the validator's reference)
//   VARIANT_RULE_SHARED      adds a feedback memory kept in a global shared by
//                            every instance in the process: out = in + 0.5·m
//   VARIANT_RULE_NAN_SILENCE answers a block of all-zero input with NaN
//   VARIANT_RULE_ZERO_CRASH  writes through a null pointer when asked for 0 frames
//   VARIANT_RULE_HANG_PARAM  sleeps forever in setParameter when the value changes
//   VARIANT_RULE_OVERRUN     writes 16 samples past the end of each output block
//   VARIANT_RULE_BLOCK_DEP   halves the first sample of every block
//   VARIANT_RULE_LEAK        keeps 4 MiB (written) per instance and never gives it back
#include "plugin_common.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

namespace {

using namespace orvo_test;

#if defined(VARIANT_RULE_GOOD)
constexpr const char *kName = "Orvo Test Rule Good";
constexpr int32_t kId = four_cc('O', 'R', 'g', 'd');
#elif defined(VARIANT_RULE_SHARED)
constexpr const char *kName = "Orvo Test Rule Shared";
constexpr int32_t kId = four_cc('O', 'R', 's', 'h');
#elif defined(VARIANT_RULE_NAN_SILENCE)
constexpr const char *kName = "Orvo Test Rule NaN Silence";
constexpr int32_t kId = four_cc('O', 'R', 'n', 's');
#elif defined(VARIANT_RULE_ZERO_CRASH)
constexpr const char *kName = "Orvo Test Rule Zero Crash";
constexpr int32_t kId = four_cc('O', 'R', 'z', 'c');
#elif defined(VARIANT_RULE_HANG_PARAM)
constexpr const char *kName = "Orvo Test Rule Hang Param";
constexpr int32_t kId = four_cc('O', 'R', 'h', 'p');
#elif defined(VARIANT_RULE_OVERRUN)
constexpr const char *kName = "Orvo Test Rule Overrun";
constexpr int32_t kId = four_cc('O', 'R', 'o', 'r');
#elif defined(VARIANT_RULE_BLOCK_DEP)
constexpr const char *kName = "Orvo Test Rule Block Dep";
constexpr int32_t kId = four_cc('O', 'R', 'b', 'd');
#elif defined(VARIANT_RULE_LEAK)
constexpr const char *kName = "Orvo Test Rule Leak";
constexpr int32_t kId = four_cc('O', 'R', 'l', 'k');
#else
#error "define one VARIANT_* macro"
#endif

// Samples written past the end of every output block (VARIANT_RULE_OVERRUN).
constexpr int32_t kOverrun = 16;
// Bytes kept per instance (VARIANT_RULE_LEAK).
constexpr std::size_t kLeakBytes = std::size_t(4) << 20;

// A genuine invalid write, kept out of the sanitizers' checks so that the
// process dies of SIGSEGV.
[[maybe_unused]] __attribute__((no_sanitize("address", "undefined"))) void write_through_null() {
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

// The feedback memory every VARIANT_RULE_SHARED instance shares, per channel.
[[maybe_unused]] double g_memory[2] = {0.0, 0.0};

// What VARIANT_RULE_LEAK keeps: reachable (so leak checkers stay quiet), never freed.
[[maybe_unused]] std::vector<void *> &kept_blocks() {
    static std::vector<void *> blocks;
    return blocks;
}

class Rule final : public Plugin {
  public:
    explicit Rule(HostCallback host) : Plugin(host) {
        set_names(kName, "Orvo Tests", "Rule Test Product");
        effect_.uniqueID = kId;
        effect_.flags = effFlagsCanReplacing;
        effect_.processDoubleReplacing = nullptr;
        set_params({0.5f});
        last_ = params_;
#if defined(VARIANT_RULE_LEAK)
        void *block = std::malloc(kLeakBytes);
        if (block != nullptr) {
            std::memset(block, 0x5a, kLeakBytes);
            static std::mutex mutex;
            std::lock_guard<std::mutex> lock(mutex);
            kept_blocks().push_back(block);
        }
#endif
    }

  private:
    void param_name(int32_t, char *text) override { copy_text(text, "Gain"); }
    void param_display(int32_t index, char *text) override { format_text(text, "%.3f", param(index)); }

    void param_changed(int32_t index) override {
#if defined(VARIANT_RULE_HANG_PARAM)
        if (params_[index] != last_[index])
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
#endif
        last_[index] = params_[index];
    }

    void process(float **inputs, float **outputs, int32_t frames) override {
#if defined(VARIANT_RULE_ZERO_CRASH)
        if (frames == 0)
            write_through_null();
#endif
        if (frames <= 0)
            return;
        const float gain = 2.0f * param(0);
#if defined(VARIANT_RULE_NAN_SILENCE)
        bool silent = true;
        for (int32_t k = 0; k < 2 && silent; ++k)
            for (int32_t i = 0; i < frames && silent; ++i)
                silent = inputs[k][i] == 0.0f;
#endif
        for (int32_t k = 0; k < 2; ++k) {
            for (int32_t i = 0; i < frames; ++i) {
                float y = inputs[k][i] * gain;
#if defined(VARIANT_RULE_SHARED)
                double m = g_memory[k];
                y = static_cast<float>(y + 0.5 * m);
                m = y;
                g_memory[k] = std::fabs(m) < 1e-20 ? 0.0 : m;
#elif defined(VARIANT_RULE_NAN_SILENCE)
                if (silent)
                    y = std::numeric_limits<float>::quiet_NaN();
#elif defined(VARIANT_RULE_BLOCK_DEP)
                if (i == 0)
                    y *= 0.5f;
#endif
                outputs[k][i] = y;
            }
#if defined(VARIANT_RULE_OVERRUN)
            for (int32_t i = frames; i < frames + kOverrun; ++i)
                outputs[k][i] = 1.0f;
#endif
        }
    }

    std::vector<float> last_;
};

} // namespace

ORVO_TEST_EXPORT AEffect *VSTPluginMain(HostCallback host) { return (new Rule(host))->effect(); }
