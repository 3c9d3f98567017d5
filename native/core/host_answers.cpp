#include "host_answers.h"

#include "host_core.h"
#include "text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvo::host {

namespace {

struct Entry {
    FixedAnswers answers;
    int registrations = 0;
};

std::shared_mutex g_mutex; // guards g_entries; readers answer, writers (un)register
std::unordered_map<const vst2::AEffect *, Entry> &entries() {
    static auto *map = new std::unordered_map<const vst2::AEffect *, Entry>();
    return *map;
}

// Bumped under g_mutex at every change of the entries. A render's plug-ins
// may ask a dozen times a block each: every thread keeps the answers of the
// last few records it asked about, valid while this has not moved, and takes
// the shared lock only to refresh them. So renders on several threads do not
// all write to the lock's cache line a dozen times a block.
std::atomic<uint64_t> g_generation{0};
struct Cached {
    const vst2::AEffect *record = nullptr;
    uint64_t generation = 0;
    bool found = false;
    FixedAnswers answers;
};
constexpr std::size_t kCachedRecords = 8; // a chain's units, on the thread that renders it
struct ThreadCache {
    Cached slots[kCachedRecords];
    std::size_t next = 0; // the slot a new record takes
};
thread_local ThreadCache t_cache;

// This thread's answers for `record`, refreshed under the shared lock when
// the entries changed since they were taken.
const Cached &cached_answers(const vst2::AEffect *record) {
    ThreadCache &cache = t_cache;
    const uint64_t generation = g_generation.load(std::memory_order_acquire);
    Cached *slot = nullptr;
    for (Cached &c : cache.slots)
        if (c.record == record) {
            if (c.generation == generation)
                return c;
            slot = &c;
            break;
        }
    if (!slot) {
        slot = &cache.slots[cache.next];
        cache.next = (cache.next + 1) % kCachedRecords;
    }
    std::shared_lock<std::shared_mutex> guard(g_mutex);
    auto it = entries().find(record);
    slot->record = record;
    slot->generation = g_generation.load(std::memory_order_relaxed); // stable under the lock
    slot->found = it != entries().end();
    if (slot->found)
        slot->answers = it->second.answers;
    return *slot;
}

// Unknown opcodes already reported, per record: the first one of each goes
// to the interpreter to be logged, the later ones are answered -1 here.
std::mutex g_warned_mutex;
std::vector<std::pair<const vst2::AEffect *, int32_t>> g_warned;

// Set while an automation write-back runs on this thread: a plug-in that
// reports the write-back again is not written again.
thread_local bool t_writing_back = false;

std::atomic<const void *> g_builtin{nullptr};

constexpr std::size_t kHostStringSize = 64;

void copy_host_string(void *ptr, const char *text) {
    if (!ptr)
        return;
    const std::size_t n = std::min(std::strlen(text), kHostStringSize - 1);
    std::memcpy(ptr, text, n);
    static_cast<char *>(ptr)[n] = '\0';
}

// The host's can-do table (host::can_do_answer); Ask for text that is not
// plain ASCII (the interpreter decodes it, and refuses text that is not UTF-8).
Answered can_do(const void *ptr, int64_t &result) {
    if (!ptr)
        return Answered::Ask;
    const char *text = static_cast<const char *>(ptr);
    const std::size_t n = text::bounded_length(text, text::kTextAreaSize);
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return Answered::Ask;
    result = can_do_answer(text, n);
    return Answered::Yes;
}

Answered unknown(const vst2::AEffect *record, int32_t opcode, int64_t &result) {
    std::lock_guard<std::mutex> guard(g_warned_mutex);
    const auto key = std::make_pair(record, opcode);
    if (std::find(g_warned.begin(), g_warned.end(), key) != g_warned.end()) {
        result = -1;
        return Answered::Yes;
    }
    g_warned.push_back(key);
    return Answered::Ask; // logged once by the interpreter's host
}

void write_back(const FixedAnswers &a, int32_t index, float value) {
    if (t_writing_back || !a.unit)
        return;
    t_writing_back = true;
    try {
        a.unit->call([&] { a.unit->set_parameter(index, value); });
    } catch (const unit::UnitClosed &) {
    } catch (...) {
        t_writing_back = false;
        throw;
    }
    t_writing_back = false;
}

Answered answer_from(const FixedAnswers &a, vst2::AEffect *record, int32_t opcode, int32_t index, void *ptr,
                     float opt, int64_t &result) {
    using namespace vst2;
    result = 0;
    switch (opcode) {
    case audioMasterAutomate:
        write_back(a, index, opt);
        return Answered::Yes;
    case audioMasterVersion:
        result = a.version;
        return Answered::Yes;
    case audioMasterCurrentId:
        result = a.shell_uid != -1 ? a.shell_uid : record->uniqueID;
        return Answered::Yes;
    case audioMasterGetBlockSize:
        result = a.block_size;
        return Answered::Yes;
    case audioMasterGetSampleRate:
        result = a.sample_rate;
        return Answered::Yes;
    case audioMasterGetProductString:
        copy_host_string(ptr, "Orvo-VST");
        return Answered::Yes;
    case audioMasterGetVendorString:
        copy_host_string(ptr, "Orvo Lab");
        return Answered::Yes;
    case audioMasterWantMidi:
        result = -1;
        return Answered::Yes;
    case audioMasterGetTime:
        if (!a.transport_driven && a.time_info)
            update_time_info(a.time_info, a.time_position, a.time_rate);
        result = static_cast<int64_t>(reinterpret_cast<intptr_t>(a.time_info));
        return Answered::Yes;
    case audioMasterGetCurrentProcessLevel:
        result = kVstProcessLevelOffline;
        return Answered::Yes;
    case audioMasterCanDo:
        return can_do(ptr, result);
    case audioMasterPinConnected:
    case audioMasterIOChanged:
    case audioMasterBeginEdit:
    case audioMasterEndEdit:
        return Answered::Yes;
    case audioMasterGetVendorVersion:
        result = 1;
        return Answered::Yes;
    case audioMasterSizeWindow:
    case audioMasterUpdateDisplay:
        return Answered::Ask; // the host's gui_callback
    default:
        return unknown(record, opcode, result);
    }
}

} // namespace

void answer_natively(const vst2::AEffect *record, const FixedAnswers &answers) {
    std::unique_lock<std::shared_mutex> guard(g_mutex);
    Entry &e = entries()[record];
    e.answers = answers;
    ++e.registrations;
    g_generation.fetch_add(1, std::memory_order_release);
}

void forget(const vst2::AEffect *record) {
    std::unique_lock<std::shared_mutex> guard(g_mutex);
    auto it = entries().find(record);
    if (it == entries().end() || --it->second.registrations > 0)
        return;
    entries().erase(it);
    g_generation.fetch_add(1, std::memory_order_release);
    // A later render of a unit at this address warns anew.
    std::lock_guard<std::mutex> warned(g_warned_mutex);
    g_warned.erase(std::remove_if(g_warned.begin(), g_warned.end(),
                                  [&](const auto &k) { return k.first == record; }),
                   g_warned.end());
}

Answered answer(vst2::AEffect *record, int32_t opcode, int32_t index, int64_t value, void *ptr, float opt,
                int64_t &result) {
    (void)value;
    if (!record)
        return Answered::Ask;
    // A copy, taken under the lock and used after it: the write-back calls
    // plug-in code, which must never run with the lock held (a render
    // starting on a thread that holds the interpreter would wait for it).
    const Cached &cached = cached_answers(record);
    if (!cached.found)
        return Answered::Ask;
    const FixedAnswers answers = cached.answers; // a copy: the write-back may ask again on this thread
    return answer_from(answers, record, opcode, index, ptr, opt, result);
}

void set_builtin_callback(const void *identity) { g_builtin.store(identity); }
const void *builtin_callback() { return g_builtin.load(); }

} // namespace orvo::host
