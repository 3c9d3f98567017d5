// Probe: a stereo pass-through with one parameter that records what its host
// answers, for the tests to read back through the exported probe_* functions
// (loaded a second time with ctypes, the library shares this state).
//   VARIANT_PROBE            plain probe, entry point VSTPluginMain
//   VARIANT_PROBE_SHELL      takes the host's audioMasterCurrentId answer at
//                            entry as its uniqueID (unless 0 or -1)
//   VARIANT_PROBE_MAIN_ONLY  entry point exported only as the legacy "main"
//   VARIANT_PROBE_AUTOMATE   also sends audioMasterAutomate(index 0, 0.75)
//                            on every process call
//   VARIANT_PROBE_WAITS      makes its host calls at entry, on effOpen, on
//                            effGetEffectName and in setParameter from a thread
//                            of its own and waits for it (as plug-ins with a
//                            message thread do)
//   VARIANT_PROBE_UNMAPS     lives in pages of its own that effClose unmaps:
//                            any later use of its record faults at once
//   VARIANT_PROBE_UNMAPS_LATE  as VARIANT_PROBE_UNMAPS, and effClose returns only
//                            0.2 s after the pages are gone (a close that winds
//                            down threads of its own after releasing the record)
//   VARIANT_PROBE_SHORT      a record as plug-ins made before 64-bit processing
//                            have it: 128 bytes, ending at processReplacing, here
//                            right before an unreadable page (no 64-bit flag)
//   VARIANT_PROBE_ECHO       reports every parameter change to the host with
//                            audioMasterAutomate, also the changes the host
//                            makes (as setParameterAutomated-style code does)
#include "plugin_common.h"
#include "probe_results.h"

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace orvo_test;

constexpr int32_t kEffMainsChanged = 12;

#if defined(VARIANT_PROBE)
constexpr int32_t kUniqueId = four_cc('O', 'P', 'r', 'b');
#elif defined(VARIANT_PROBE_SHELL)
constexpr int32_t kUniqueId = four_cc('O', 'P', 's', 'h');
#elif defined(VARIANT_PROBE_MAIN_ONLY)
constexpr int32_t kUniqueId = four_cc('O', 'P', 'm', 'n');
#elif defined(VARIANT_PROBE_AUTOMATE)
constexpr int32_t kUniqueId = four_cc('O', 'P', 'a', 'u');
#elif defined(VARIANT_PROBE_ECHO)
constexpr int32_t kUniqueId = four_cc('O', 'P', 'e', 'c');
#elif defined(VARIANT_PROBE_WAITS)
constexpr int32_t kUniqueId = four_cc('O', 'P', 'w', 't');
#elif defined(VARIANT_PROBE_UNMAPS)
constexpr int32_t kUniqueId = four_cc('O', 'P', 'u', 'm');
#elif defined(VARIANT_PROBE_SHORT)
constexpr int32_t kUniqueId = four_cc('O', 'P', 's', 'r');
#elif defined(VARIANT_PROBE_UNMAPS_LATE)
constexpr int32_t kUniqueId = four_cc('O', 'P', 'u', 'l');
#define VARIANT_PROBE_UNMAPS 1
#define PROBE_CLOSES_LATE 1
#else
#error "define one VARIANT_PROBE* macro"
#endif

// Runs f on a new thread and waits for it.
template <class F> void on_own_thread(F f) {
    std::thread worker(f);
    worker.join();
}


// Global event log: "open;samplerate:44100;blocksize:1024;close;uid:...;".
// Fixed storage so the pointer handed out by probe_events stays valid.
std::mutex g_log_mutex;
char g_log[1 << 16];
std::size_t g_log_length = 0;

void log_event(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_event(const char *format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    const std::size_t n = std::strlen(line);
    if (g_log_length + n >= sizeof g_log)
        return; // full: drop the event rather than overflow
    std::memcpy(g_log + g_log_length, line, n + 1);
    g_log_length += n;
}

// Answers seen by the most recent entry-point call.
std::atomic<int64_t> g_entry_version{0};
std::atomic<int64_t> g_entry_current_id{0};
std::atomic<int64_t> g_entry_calls{0};
std::atomic<HostCallback> g_entry_host{nullptr};

class Probe final : public Plugin {
  public:
    explicit Probe(HostCallback host) : Plugin(host) {
        set_names("Orvo Test Probe", "Orvo Tests", "Probe Test Product");
        effect_.uniqueID = kUniqueId;
        effect_.flags = effFlagsCanDoubleReplacing;
        set_params({0.5f});
        results_.struct_size = static_cast<int32_t>(sizeof results_);
    }

    const ProbeResults *results() const { return &results_; }

#if defined(VARIANT_PROBE_SHORT)
    // The record's first 128 bytes in the last bytes of a page whose next
    // page cannot be read: a host that reads past processReplacing faults.
    void use_short_record() {
        constexpr std::size_t kShortRecord = 128;
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void *p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        short_pages_ = static_cast<char *>(p);
        mprotect(short_pages_ + page, page, PROT_NONE);
        effect_.flags &= ~effFlagsCanDoubleReplacing;
        auto *record = reinterpret_cast<AEffect *>(short_pages_ + page - kShortRecord);
        std::memcpy(static_cast<void *>(record), &effect_, kShortRecord);
        use_record(record);
    }
    ~Probe() override {
        if (short_pages_ != nullptr)
            munmap(short_pages_, 2 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    }
    char *short_pages_ = nullptr;
#endif

  private:
    void param_name(int32_t, char *text) override { copy_text(text, "Probe"); }

    int64_t dispatch(int32_t opcode, int32_t index, int64_t value, void *ptr, float opt) override {
#if defined(VARIANT_PROBE_WAITS)
        if (opcode == effOpen || opcode == effGetEffectName)
            on_own_thread([this] { results_.sample_rate = call_host(audioMasterGetSampleRate); });
#endif
        switch (opcode) {
        case effOpen:
            log_event("open;");
            break;
        case effSetSampleRate:
            log_event("samplerate:%.10g;", static_cast<double>(opt));
            break;
        case effSetBlockSize:
            log_event("blocksize:%lld;", static_cast<long long>(value));
            break;
        case kEffMainsChanged:
            log_event("mains:%lld;", static_cast<long long>(value));
            break;
        default:
            break;
        }
        return Plugin::dispatch(opcode, index, value, ptr, opt);
    }

    void closing() override { log_event("close;uid:%d;", effect_.uniqueID); }

    void record(int32_t frames) {
        ProbeResults &r = results_;
        r.version = call_host(audioMasterVersion);
        r.current_id = call_host(audioMasterCurrentId);
        r.sample_rate = call_host(audioMasterGetSampleRate);
        r.block_size = call_host(audioMasterGetBlockSize);
        r.process_level = call_host(audioMasterGetCurrentProcessLevel);
        r.vendor_version = call_host(audioMasterGetVendorVersion);
        r.can_do_offline = call_host(audioMasterCanDo, 0, 0, const_cast<char *>("offline"));
        r.can_do_receive_events =
            call_host(audioMasterCanDo, 0, 0, const_cast<char *>("receiveVstEvents"));
        r.idle = call_host(audioMasterIdle);
        r.time_info_address = call_host(audioMasterGetTime);
        if (r.time_info_address != 0)
            std::memcpy(r.time_info, reinterpret_cast<const void *>(r.time_info_address),
                        sizeof r.time_info);
        std::memset(r.vendor, 'X', sizeof r.vendor);
        r.vendor_string_answer = call_host(audioMasterGetVendorString, 0, 0, r.vendor);
        std::memset(r.product, 'X', sizeof r.product);
        r.product_string_answer = call_host(audioMasterGetProductString, 0, 0, r.product);
#if defined(VARIANT_PROBE_AUTOMATE)
        call_host(audioMasterAutomate, 0, 0, nullptr, 0.75f);
#endif
        r.last_frames = frames;
        r.process_calls += 1;
        r.frames_total += frames;
    }

#if defined(VARIANT_PROBE_ECHO)
    void param_changed(int32_t index) override {
        call_host(audioMasterAutomate, index, 0, nullptr, param(index));
    }
#elif defined(VARIANT_PROBE_WAITS)
    void param_changed(int32_t) override {
        on_own_thread([this] { results_.sample_rate = call_host(audioMasterGetSampleRate); });
    }
#endif

#if defined(VARIANT_PROBE_UNMAPS)
  public:
    // The instance (and so its record) in pages of its own; effClose deletes
    // the instance and the pages go with it.
    static void *operator new(std::size_t size) {
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        return p;
    }
    static void operator delete(void *p, std::size_t size) {
        munmap(p, size);
#if defined(PROBE_CLOSES_LATE)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
#endif
    }
#endif

    void process(float **inputs, float **outputs, int32_t frames) override {
        record(frames);
        Plugin::process(inputs, outputs, frames);
    }
    void process_double(double **inputs, double **outputs, int32_t frames) override {
        record(frames);
        Plugin::process_double(inputs, outputs, frames);
    }

    ProbeResults results_{};
};

AEffect *create(HostCallback host) {
#if defined(VARIANT_PROBE_WAITS)
    int64_t version = 0;
    on_own_thread([&] { version = host ? host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) : 0; });
#else
    const int64_t version = host ? host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) : 0;
#endif
    const int64_t current_id = host ? host(nullptr, audioMasterCurrentId, 0, 0, nullptr, 0.0f) : 0;
    g_entry_version = version;
    g_entry_current_id = current_id;
    g_entry_calls += 1;
    g_entry_host = host;
    auto *probe = new Probe(host);
#if defined(VARIANT_PROBE_SHORT)
    probe->use_short_record();
#endif
#if defined(VARIANT_PROBE_SHELL)
    if (current_id != 0 && current_id != -1)
        probe->effect()->uniqueID = static_cast<int32_t>(current_id);
#endif
    return probe->effect();
}

} // namespace

#if defined(VARIANT_PROBE_MAIN_ONLY)
// Exported under the legacy symbol name "main" through an assembler label, so
// no function named main with a foreign signature exists in the C++ source.
ORVO_TEST_EXPORT AEffect *probe_legacy_main(HostCallback host) __asm__("main");
AEffect *probe_legacy_main(HostCallback host) { return create(host); }
#else
ORVO_TEST_EXPORT AEffect *VSTPluginMain(HostCallback host) { return create(host); }
#endif

ORVO_TEST_EXPORT const char *probe_events(void) { return g_log; }

ORVO_TEST_EXPORT void probe_reset_events(void) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_length = 0;
    g_log[0] = '\0';
}

ORVO_TEST_EXPORT int64_t probe_entry_result(int which) {
    switch (which) {
    case 0:
        return g_entry_version;
    case 1:
        return g_entry_current_id;
    case 2:
        return g_entry_calls;
    default:
        return 0;
    }
}

ORVO_TEST_EXPORT const ProbeResults *probe_results(AEffect *effect) {
    auto *probe = static_cast<Probe *>(Plugin::find(effect));
    return probe != nullptr ? probe->results() : nullptr;
}

// Calls the host on the calling thread: with the live instance's callback,
// else with the callback of the last entry-point call; 0 when there is none.
// No lock is held during the call.
ORVO_TEST_EXPORT int64_t probe_call(AEffect *effect, int32_t opcode, int32_t index, int64_t value,
                                    void *ptr, float opt) {
    HostCallback host = Plugin::host_of(effect);
    if (host == nullptr)
        host = g_entry_host;
    return host != nullptr ? host(effect, opcode, index, value, ptr, opt) : 0;
}

ORVO_TEST_EXPORT int64_t probe_call_from_thread(AEffect *effect, int32_t opcode, int32_t index,
                                                int64_t value, void *ptr, float opt) {
    int64_t answer = 0;
    std::thread worker([&] { answer = probe_call(effect, opcode, index, value, ptr, opt); });
    worker.join();
    return answer;
}
