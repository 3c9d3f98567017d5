// Strict: a stereo pass-through with two parameters and a fake editor that
// checks the host's side of the VST 2 contract on every call and fails loudly
// when it is broken: it prints one "CONTRACT BREACH: ..." line to stderr and
// aborts. With ORVO_STRICT_BREACH=record in the environment it counts the
// breach instead (strict_breach_count / strict_last_breach), skips the call
// when running it could harm the process, and goes on; a test that drives the
// host at random uses this to fail the step that broke the contract.
//   VARIANT_STRICT         an editor or lifecycle opcode (effOpen, effClose,
//                          effEditGetRect/Open/Close/Idle) from a thread other
//                          than the one that called the entry point is a breach
//   VARIANT_STRICT_BLOCKS  such an opcode blocks instead, as JUCE builds do
//                          (they wait for their message thread): for
//                          ORVO_STRICT_BLOCK_SECONDS seconds (default 30),
//                          then it is a breach
//   VARIANT_STRICT_LOOP    as JUCE builds that bind their message loop to the
//                          first thread that touches an editor (of any instance
//                          of the library): from then on effOpen, effClose and
//                          editor opcodes from any other thread wait inside the
//                          plug-in until that thread runs the loop (its next
//                          dispatcher call), for ORVO_STRICT_BLOCK_SECONDS at
//                          most, then it is a breach. Before that any thread may
//                          send them.
#include "plugin_common.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace {

using namespace orvo_test;

constexpr int32_t kEffMainsChanged = 12;
constexpr int32_t kEffFlagsHasEditor = 1;

#if defined(VARIANT_STRICT)
constexpr int32_t kUniqueId = four_cc('O', 'S', 't', 'r');
constexpr const char *kName = "Orvo Test Strict";
constexpr bool kBlocksForeignThreads = false;
#elif defined(VARIANT_STRICT_BLOCKS)
constexpr int32_t kUniqueId = four_cc('O', 'S', 't', 'b');
constexpr const char *kName = "Orvo Test Strict Blocks";
constexpr bool kBlocksForeignThreads = true;
#elif defined(VARIANT_STRICT_LOOP)
constexpr int32_t kUniqueId = four_cc('O', 'S', 't', 'l');
constexpr const char *kName = "Orvo Test Strict Loop";
constexpr bool kBlocksForeignThreads = true;
#else
#error "define one VARIANT_STRICT* macro"
#endif

// Breaches seen by every instance of the library.
std::atomic<int64_t> g_breach_count{0};
std::mutex g_breach_mutex;
char g_last_breach[512] = "";

bool record_only() {
    const char *mode = std::getenv("ORVO_STRICT_BREACH");
    return mode != nullptr && std::strcmp(mode, "record") == 0;
}

// Reports a breach of the host's contract: aborts unless breaches are only
// recorded, in which case it returns and the caller decides what to skip.
void breach(const char *format, ...) __attribute__((format(printf, 1, 2)));
void breach(const char *format, ...) {
    char text[448];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> lock(g_breach_mutex);
        std::snprintf(g_last_breach, sizeof g_last_breach, "%s", text);
        g_breach_count += 1;
    }
    std::fprintf(stderr, "CONTRACT BREACH: %s (%s)\n", text, kName);
    std::fflush(stderr);
    if (!record_only())
        std::abort();
}

double block_seconds() {
    const char *text = std::getenv("ORVO_STRICT_BLOCK_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 30.0;
    return seconds > 0.0 ? seconds : 30.0;
}

const char *opcode_name(int32_t opcode) {
    switch (opcode) {
    case effOpen:
        return "effOpen";
    case effClose:
        return "effClose";
    case effEditGetRect:
        return "effEditGetRect";
    case effEditOpen:
        return "effEditOpen";
    case effEditClose:
        return "effEditClose";
    case effEditIdle:
        return "effEditIdle";
    default:
        return "opcode";
    }
}

bool thread_bound(int32_t opcode) {
    return opcode == effOpen || opcode == effClose || opcode == effEditGetRect ||
           opcode == effEditOpen || opcode == effEditClose || opcode == effEditIdle;
}

#if defined(VARIANT_STRICT_LOOP)
// The library's message loop: bound to the first thread that makes an editor
// call, run by each dispatcher call on that thread.
class MessageLoop {
  public:
    // Runs the loop when called on its thread; binds it on the first editor call.
    void visit(int32_t opcode) {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool editor = opcode == effEditGetRect || opcode == effEditOpen || opcode == effEditClose ||
                            opcode == effEditIdle;
        if (!bound_ && editor) {
            bound_ = true;
            thread_ = std::this_thread::get_id();
        }
        if (bound_ && thread_ == std::this_thread::get_id()) {
            ++runs_;
            ran_.notify_all();
        }
    }
    // False when `opcode` from this thread waited `seconds` for the loop in vain.
    bool wait_for_loop(int32_t opcode, double seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!bound_ || thread_ == std::this_thread::get_id() || !thread_bound(opcode))
            return true;
        const uint64_t before = runs_;
        return ran_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return runs_ != before; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable ran_;
    bool bound_ = false;
    std::thread::id thread_;
    uint64_t runs_ = 0;
};
MessageLoop g_loop;
#endif

class Strict final : public Plugin {
  public:
    explicit Strict(HostCallback host) : Plugin(host), creator_(std::this_thread::get_id()) {
        set_names(kName, "Orvo Tests", "Strict Test Product");
        effect_.uniqueID = kUniqueId;
        effect_.flags = effFlagsCanDoubleReplacing | kEffFlagsHasEditor;
        set_params({0.5f, 0.5f});
        // Every call comes through the checks below first.
        effect_.dispatcher = &dispatcher_entry;
        effect_.setParameter = &set_parameter_entry;
        effect_.getParameter = &get_parameter_entry;
        effect_.processReplacing = &process_entry;
        effect_.processDoubleReplacing = &process_double_entry;
    }

  private:
    // Marks one call into the instance; two calls at once from different
    // threads (the host serialises calls per unit) are a breach. A call
    // from inside a call on the same thread (through the host) is fine.
    class Visit {
      public:
        Visit(Strict &s, const char *what) : s_(s) {
            const std::thread::id me = std::this_thread::get_id();
            std::lock_guard<std::mutex> lock(s_.visit_mutex_);
            if (s_.depth_ > 0 && s_.visitor_ != me)
                overlapped_ = true;
            else {
                s_.visitor_ = me;
                s_.depth_ += 1;
            }
            if (overlapped_)
                breach("%s while another thread is inside a call of the same instance", what);
        }
        ~Visit() {
            if (overlapped_)
                return;
            std::lock_guard<std::mutex> lock(s_.visit_mutex_);
            s_.depth_ -= 1;
        }
        Visit(const Visit &) = delete;
        Visit &operator=(const Visit &) = delete;

      private:
        Strict &s_;
        bool overlapped_ = false;
    };

    static Strict *self(AEffect *effect) { return static_cast<Strict *>(effect->object); }

    // False (after a breach) when the instance was closed.
    bool open_for(const char *what, int32_t opcode = -1) {
        if (!closed_)
            return true;
        if (opcode >= 0)
            breach("%s (%d) after effClose: the record is gone", what, opcode);
        else
            breach("%s after effClose: the record is gone", what);
        return false;
    }

    // False (after a breach) when `opcode` must come from the creating thread
    // and does not. The blocking variant waits first, as a plug-in that
    // hands the call to its message thread would.
    bool on_creator_thread(int32_t opcode) {
#if defined(VARIANT_STRICT_LOOP)
        g_loop.visit(opcode);
        const double wait = block_seconds();
        if (g_loop.wait_for_loop(opcode, wait))
            return true;
        breach("%s (%d) from a thread other than the one running the message loop (the first to "
               "touch an editor): waited %g s for that loop in vain (a plug-in that waits for its "
               "message thread hangs here)",
               opcode_name(opcode), opcode, wait);
        return false;
#endif
        if (!thread_bound(opcode) || std::this_thread::get_id() == creator_)
            return true;
        const char *name = opcode_name(opcode);
        if (kBlocksForeignThreads) {
            const double seconds = block_seconds();
            std::fprintf(stderr, "%s: %s (%d) from a thread that did not create the instance: "
                                 "waiting %g s for the creating thread\n",
                         kName, name, opcode, seconds);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            breach("%s (%d) from a thread that did not create the instance: blocked for %g s "
                   "(a plug-in that waits for its own thread hangs here)",
                   name, opcode, seconds);
        } else {
            breach("%s (%d) from a thread that did not create the instance", name, opcode);
        }
        return false;
    }

    bool valid_parameter(const char *what, int32_t index) {
        if (valid_param(index))
            return true;
        breach("%s with parameter index %d outside 0..%d", what, index, effect_.numParams - 1);
        return false;
    }

    static int64_t dispatcher_entry(AEffect *effect, int32_t opcode, int32_t index, int64_t value,
                                    void *ptr, float opt) {
        Strict &s = *self(effect);
        Visit visit(s, "dispatcher");
        if (!s.open_for("dispatcher", opcode))
            return 0;
        // Refused editor calls are skipped; a refused close still closes
        // (the host has let go of the record either way).
        if (!s.on_creator_thread(opcode) && opcode != effClose)
            return 0;
        return s.checked_dispatch(opcode, index, value, ptr, opt);
    }

    int64_t checked_dispatch(int32_t opcode, int32_t index, int64_t value, void *ptr, float opt) {
        switch (opcode) {
        case effOpen:
            if (opened_)
                breach("effOpen (0) sent a second time");
            opened_ = true;
            return 0;
        case effClose:
            closed_ = true;
            effect_.magic = 0; // the record is dead; it stays mapped so later calls are caught
            return 0;
        case effSetSampleRate:
            if (!(std::isfinite(opt) && opt > 0.0f)) {
                breach("effSetSampleRate (10) with sample rate %g: it must be finite and positive",
                       static_cast<double>(opt));
                return 0;
            }
            break;
        case effSetBlockSize:
            if (value < 1 || value > INT32_MAX) {
                breach("effSetBlockSize (11) with %lld frames: it must lie in 1..%d",
                       static_cast<long long>(value), INT32_MAX);
                return 0;
            }
            block_size_ = value;
            block_size_told_ = true;
            return 0;
        case kEffMainsChanged:
            resumed_ = value != 0;
            ever_resumed_ = ever_resumed_ || resumed_;
            return 0;
        case effGetParamLabel:
        case effGetParamDisplay:
        case effGetParamName:
        case effGetParameterProperties:
            if (!valid_parameter(opcode_text(opcode), index))
                return 0;
            if (ptr == nullptr) {
                breach("%s (%d) with a null text area", opcode_text(opcode), opcode);
                return 0;
            }
            break;
        case effEditGetRect:
            if (ptr == nullptr) {
                breach("effEditGetRect (13) with a null ptr: it takes the address of an ERect*");
                return 0;
            }
            *static_cast<ERect **>(ptr) = &rect_;
            return 1;
        case effEditOpen:
            editor_open_ = true;
            return 1;
        case effEditClose:
            editor_open_ = false;
            return 1;
        case effEditIdle:
            return 0;
        default:
            break;
        }
        return Plugin::dispatch(opcode, index, value, ptr, opt);
    }

    static const char *opcode_text(int32_t opcode) {
        switch (opcode) {
        case effGetParamLabel:
            return "effGetParamLabel";
        case effGetParamDisplay:
            return "effGetParamDisplay";
        case effGetParamName:
            return "effGetParamName";
        default:
            return "effGetParameterProperties";
        }
    }

    void param_name(int32_t index, char *text) override { copy_text(text, index == 0 ? "Level" : "Mix"); }
    void param_label(int32_t index, char *text) override { copy_text(text, index == 0 ? "%" : ""); }
    void param_display(int32_t index, char *text) override {
        if (index == 0)
            format_text(text, "%.2f", 100.0 * param(0));
        else
            format_text(text, "%.3f", static_cast<double>(param(1)));
    }

    static void set_parameter_entry(AEffect *effect, int32_t index, float value) {
        Strict &s = *self(effect);
        Visit visit(s, "setParameter");
        if (!s.open_for("setParameter") || !s.valid_parameter("setParameter", index))
            return;
        if (!(value >= 0.0f && value <= 1.0f)) {
            breach("setParameter(%d, %g): normalised values lie in 0..1", index, static_cast<double>(value));
            return;
        }
        s.params_[index] = value;
    }

    static float get_parameter_entry(AEffect *effect, int32_t index) {
        Strict &s = *self(effect);
        Visit visit(s, "getParameter");
        if (!s.open_for("getParameter") || !s.valid_parameter("getParameter", index))
            return 0.0f;
        return s.params_[index];
    }

    // True when a block of `frames` frames at these addresses may be processed.
    template <typename T> bool block_allowed(const char *what, T **inputs, T **outputs, int32_t frames) {
        if (!open_for(what))
            return false;
        if (!block_size_told_) {
            breach("%s before effSetBlockSize", what);
            return false;
        }
        if (frames < 0 || frames > block_size_) {
            breach("%s with %d frames: the block size given with effSetBlockSize is %lld", what, frames,
                   static_cast<long long>(block_size_));
            return false;
        }
        if (ever_resumed_ && !resumed_) {
            breach("%s while suspended (effMainsChanged 0 after 1)", what);
            return false;
        }
        const int32_t ins = effect_.numInputs, outs = effect_.numOutputs;
        if ((ins > 0 && inputs == nullptr) || (outs > 0 && outputs == nullptr)) {
            breach("%s with a null %s array", what, outputs == nullptr ? "output" : "input");
            return false;
        }
        for (int32_t k = 0; k < ins; ++k)
            if (inputs[k] == nullptr) {
                breach("%s with a null pointer for input %d", what, k);
                return false;
            }
        for (int32_t k = 0; k < outs; ++k) {
            if (outputs[k] == nullptr) {
                breach("%s with a null pointer for output %d", what, k);
                return false;
            }
            for (int32_t j = 0; j < k; ++j)
                if (outputs[j] == outputs[k]) {
                    breach("%s with outputs %d and %d at the same address", what, j, k);
                    return false;
                }
        }
        return true;
    }

    static void process_entry(AEffect *effect, float **inputs, float **outputs, int32_t frames) {
        Strict &s = *self(effect);
        Visit visit(s, "processReplacing");
        if (s.block_allowed("processReplacing", inputs, outputs, frames))
            pass_through(inputs, outputs, frames, s.effect_.numInputs, s.effect_.numOutputs);
    }

    static void process_double_entry(AEffect *effect, double **inputs, double **outputs, int32_t frames) {
        Strict &s = *self(effect);
        Visit visit(s, "processDoubleReplacing");
        if (s.block_allowed("processDoubleReplacing", inputs, outputs, frames))
            pass_through(inputs, outputs, frames, s.effect_.numInputs, s.effect_.numOutputs);
    }

    const std::thread::id creator_;
    std::mutex visit_mutex_;
    std::thread::id visitor_;
    int depth_ = 0;
    std::atomic<bool> closed_{false};
    bool opened_ = false;
    bool block_size_told_ = false;
    bool resumed_ = false;
    bool ever_resumed_ = false;
    bool editor_open_ = false;
    ERect rect_{0, 0, 300, 400}; // top, left, bottom, right
};

} // namespace

// A closed instance is never freed: its record stays readable and its
// functions report any later call. It stays in the live-instance registry of
// the base class, so it is reachable until the process ends (no leak report).
ORVO_TEST_EXPORT AEffect *VSTPluginMain(HostCallback host) { return (new Strict(host))->effect(); }

// Number of breaches reported by this library since it was loaded (or reset).
ORVO_TEST_EXPORT int64_t strict_breach_count(void) { return g_breach_count; }

// Copies the text of the last breach (terminated, at most `size` bytes) into
// `out`; returns its length.
ORVO_TEST_EXPORT int32_t strict_last_breach(char *out, int32_t size) {
    std::lock_guard<std::mutex> lock(g_breach_mutex);
    if (out == nullptr || size <= 0)
        return 0;
    std::snprintf(out, static_cast<std::size_t>(size), "%s", g_last_breach);
    return static_cast<int32_t>(std::strlen(out));
}

ORVO_TEST_EXPORT void strict_reset_breaches(void) {
    std::lock_guard<std::mutex> lock(g_breach_mutex);
    g_breach_count = 0;
    g_last_breach[0] = '\0';
}
