// Marker family: stereo pass-throughs (float only) that misbehave on inputs
// carrying a marker: a sample equal to 0.123456 (as float) in channel 0 of a
// processed block. One VARIANT_* definition each:
//   VARIANT_MARKER_CRASH  writes through a null pointer (the process dies of SIGSEGV)
//   VARIANT_MARKER_HANG   sleeps forever
//   VARIANT_MARKER_ONCE   when the file named by the environment variable
//                         ORVO_TEST_MARKER_FILE does not exist yet: creates it,
//                         then crashes as MARKER_CRASH; otherwise passes through
//   VARIANT_MARKER_ORPHAN kills its process's parent (SIGKILL), then sleeps
//                         until it is ended (as a lost Dask worker would leave it)
#include "plugin_common.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace {

using namespace orvo_test;

#if defined(VARIANT_MARKER_CRASH)
constexpr const char *kName = "Orvo Test Marker Crash";
constexpr int32_t kId = four_cc('O', 'M', 'k', 'c');
#elif defined(VARIANT_MARKER_HANG)
constexpr const char *kName = "Orvo Test Marker Hang";
constexpr int32_t kId = four_cc('O', 'M', 'k', 'h');
#elif defined(VARIANT_MARKER_ONCE)
constexpr const char *kName = "Orvo Test Marker Once";
constexpr int32_t kId = four_cc('O', 'M', 'k', 'o');
#elif defined(VARIANT_MARKER_ORPHAN)
constexpr const char *kName = "Orvo Test Marker Orphan";
constexpr int32_t kId = four_cc('O', 'M', 'k', 'p');
#else
#error "define one VARIANT_* macro"
#endif

constexpr float kMarker = 0.123456f;

// A genuine invalid write, kept out of the sanitizers' checks so that the
// process dies of SIGSEGV (under ASan, run with handle_segv=0).
__attribute__((no_sanitize("address", "undefined"))) void write_through_null() {
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

// True the first time it is asked while the marker file is missing (creating it).
[[maybe_unused]] bool first_attempt() {
    const char *path = std::getenv("ORVO_TEST_MARKER_FILE");
    if (path == nullptr)
        return true;
    if (std::FILE *f = std::fopen(path, "r")) {
        std::fclose(f);
        return false;
    }
    if (std::FILE *f = std::fopen(path, "w"))
        std::fclose(f);
    return true;
}

class Marker final : public Plugin {
  public:
    explicit Marker(HostCallback host) : Plugin(host) {
        set_names(kName, "Orvo Tests", "Marker Test Product");
        effect_.uniqueID = kId;
        effect_.flags = 0;
        effect_.processDoubleReplacing = nullptr;
        set_params({1.0f});
    }

  private:
    void param_name(int32_t, char *text) override { copy_text(text, "Level"); }

    void process(float **inputs, float **outputs, int32_t frames) override {
        bool marked = false;
        for (int32_t i = 0; i < frames && !marked; ++i)
            marked = inputs[0][i] == kMarker;
        if (marked) {
#if defined(VARIANT_MARKER_CRASH)
            write_through_null();
#elif defined(VARIANT_MARKER_HANG)
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
#elif defined(VARIANT_MARKER_ORPHAN)
            kill(getppid(), SIGKILL);
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
#else
            if (first_attempt())
                write_through_null();
#endif
        }
        pass_through(inputs, outputs, frames, 2, 2);
    }
};

} // namespace

ORVO_TEST_EXPORT AEffect *VSTPluginMain(HostCallback host) { return (new Marker(host))->effect(); }
