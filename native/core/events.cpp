/*
 * Holds the MIDI messages of a render in time order, hands them to a plug-in block by block, and
 * records what a plug-in sends itself. Schedule keeps the message bytes in one pool, with events
 * pointing into it by offset. Messages are added first, then sort() orders them, and finish() cuts
 * at the end and adds note-offs and pedal releases, which relies on that order. EventHook walks
 * the result with a cursor, so each event is sent once. capture() finds the hook by its effect,
 * and one mutex guards the list of hooks and what they record.
 */
#include "events.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace orvo::events {

namespace {

// A note-on with velocity 0 is a note-off by the MIDI rules, so it is left to is_note_off(). Both
// tests require at least two bytes, so a caller may read the key in b[1] after either.
bool is_note_on(const uint8_t *b, std::size_t n) { return n == 3 && (b[0] & 0xF0) == 0x90 && b[2] > 0; }
bool is_note_off(const uint8_t *b, std::size_t n) {
    return n >= 2 && ((b[0] & 0xF0) == 0x80 || (n == 3 && (b[0] & 0xF0) == 0x90 && b[2] == 0));
}

// Bytes of a message that starts with `status` (1..3), by the MIDI rules.
std::size_t message_length(uint8_t status) {
    // Needed where a record has a fixed data field and does not say how many bytes count: 0x90
    // gives 3, 0xC5 gives 2, a clock byte 0xF8 gives 1.
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 2;
    case 0xF0:
        return status == 0xF2 ? 3 : (status == 0xF1 || status == 0xF3) ? 2 : 1;
    default:
        return 3;
    }
}

constexpr uint8_t kPedals[] = {64, 66, 67}; // sustain, sostenuto, soft

// A stable sort of many events by position: least significant digit first,
// 11 bits of (position - the smallest) at a time, as many passes as the
// positions' range needs (3 for an hour at 48 kHz).
void sort_by_digits(std::vector<Event> &events) {
    constexpr int kBits = 11;
    constexpr std::size_t kDigits = std::size_t{1} << kBits;
    const auto [low, high] = std::minmax_element(events.begin(), events.end(),
                                                 [](const Event &a, const Event &b) { return a.position < b.position; });
    const int64_t base = low->position;
    const uint64_t range = static_cast<uint64_t>(high->position - base);
    std::vector<Event> into(events.size());
    std::vector<std::size_t> starts(kDigits + 1);
    // Equal positions everywhere give range 0 and no pass. Each pass keeps the order of the one
    // before among equal digits, which makes the whole sort right.
    for (int shift = 0; shift < 64 && (range >> shift) != 0; shift += kBits) {
        std::fill(starts.begin(), starts.end(), 0);
        // Counting one place higher makes the sums below give, for each digit, the number of
        // events with a smaller digit: counts of 2, 0 and 3 become starts 0, 2 and 2.
        for (const Event &e : events)
            ++starts[((static_cast<uint64_t>(e.position - base) >> shift) & (kDigits - 1)) + 1];
        for (std::size_t d = 1; d <= kDigits; ++d)
            starts[d] += starts[d - 1];
        for (const Event &e : events)
            into[starts[(static_cast<uint64_t>(e.position - base) >> shift) & (kDigits - 1)]++] = e;
        events.swap(into);
    }
}

// Hooks that capture what their unit sends; guarded by hooks_mutex().
std::mutex &hooks_mutex() {
    static std::mutex m;
    return m;
}
std::vector<EventHook *> &live_hooks() {
    static std::vector<EventHook *> hooks;
    return hooks;
}

} // namespace

// Throws for a message that the later steps could not handle; `index` serves the error text only.
// They rely on it: send() copies at most 3 bytes of a short message, and the kind of message is
// read from the first byte.
void Schedule::check(int64_t position, const uint8_t *bytes, std::size_t size, std::size_t index) {
    auto refuse = [&](const std::string &why) {
        throw std::invalid_argument("event " + std::to_string(index) + ": " + why);
    };
    if (position < 0)
        refuse("its position " + std::to_string(position) + " is before the start: give times of 0 or more");
    if (size == 0)
        refuse("it holds no bytes: give a MIDI message such as b'\\x90\\x3c\\x64'");
    if (bytes[0] < 0x80)
        refuse("its first byte is not a status byte (0x80..0xFF): give complete MIDI messages");
    if (bytes[0] == 0xF0) {
        if (size < 2 || bytes[size - 1] != 0xF7)
            refuse("a sysex message must end with 0xF7");
        if (size > kMaxSysex)
            refuse("a sysex message of " + std::to_string(size) + " bytes is longer than the " +
                   std::to_string(kMaxSysex) + " bytes a render hands over");
    } else if (size > 3) {
        refuse("a MIDI message holds 1..3 bytes, not " + std::to_string(size));
    }
}

void Schedule::add(int64_t position, const uint8_t *bytes, std::size_t size, std::size_t index) {
    check(position, bytes, size, index);
    append(position, bytes, size);
}

// Event i takes the bytes from the end of event i - 1 up to ends[i]: ends of 3 and 5 give bytes
// 0..2 and 3..4. The first loop checks every event before anything is stored, so a refused list
// leaves the schedule as it was.
void Schedule::add_packed(const int64_t *positions, const int64_t *ends, std::size_t count, const uint8_t *data,
                          std::size_t data_size) {
    if (pool_.size() + data_size > UINT32_MAX)
        throw std::invalid_argument("the events hold " + std::to_string(data_size) +
                                    " bytes, more than a render hands over (4 GiB)");
    const std::size_t base = pool_.size();
    int64_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int64_t stop = ends[i];
        if (stop < start || stop > static_cast<int64_t>(data_size))
            throw std::invalid_argument("event " + std::to_string(i) + ": its bytes end at " + std::to_string(stop) +
                                        ", outside " + std::to_string(start) + ".." + std::to_string(data_size) +
                                        ": the ends must rise within the data");
        check(positions[i], data + start, static_cast<std::size_t>(stop - start), i);
        start = stop;
    }
    pool_.insert(pool_.end(), data, data + data_size);
    events_.reserve(events_.size() + count);
    start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        events_.push_back(Event{positions[i], static_cast<uint32_t>(base + static_cast<std::size_t>(start)),
                                static_cast<uint32_t>(ends[i] - start)});
        start = ends[i];
    }
}

void Schedule::append(int64_t position, const uint8_t *bytes, std::size_t size) {
    events_.push_back(Event{position, static_cast<uint32_t>(pool_.size()), static_cast<uint32_t>(size)});
    pool_.insert(pool_.end(), bytes, bytes + size);
}

void Schedule::sort() {
    // The offsets into the pool rise in the order the events were added: with
    // them as the second key an unstable sort keeps that order.
    const auto before = [](const Event &a, const Event &b) {
        return a.position < b.position || (a.position == b.position && a.offset < b.offset);
    };
    if (std::is_sorted(events_.begin(), events_.end(), before)) {
    } else if (events_.size() < 1024) {
        std::sort(events_.begin(), events_.end(), before);
    } else {
        sort_by_digits(events_);
    }
    // Within one position, a note-off of a key that was already sounding
    // before it (a re-trigger) moves before the first note-on of the same
    // channel and key that was added before it, so that it ends the old note
    // and not the new one. A note's own on and off at one position keep their
    // order: a short note, not one held to the end.
    constexpr std::size_t kKeys = 16 * 128;
    constexpr std::size_t kNone = SIZE_MAX;
    std::vector<int32_t> held(kKeys, 0);         // notes sounding before the position, per channel and key
    std::vector<std::size_t> first_on(kKeys, kNone); // in the group: its first note-on of the key
    std::vector<int32_t> moved(kKeys, 0);         // in the group: note-offs moved before that note-on
    std::vector<std::size_t> touched;
    std::vector<std::pair<std::size_t, std::size_t>> order; // (sort key, index in the group)
    std::vector<Event> group;
    const auto key_of = [](const uint8_t *b) { return static_cast<std::size_t>(b[0] & 0x0F) * 128 + (b[1] & 0x7F); };
    // Walks the groups [a, b) of equal position; `held` still describes the time before the group
    // until the last loop takes its events in.
    for (std::size_t a = 0; a < events_.size();) {
        std::size_t b = a + 1;
        while (b < events_.size() && events_[b].position == events_[a].position)
            ++b;
        if (b - a > 1) {
            order.clear();
            bool any = false;
            for (std::size_t i = a; i < b; ++i) {
                const Event &e = events_[i];
                const uint8_t *eb = bytes(e);
                const std::size_t j = i - a;
                // Odd keys hold the original order and leave an even key free before each event
                // for moved note-offs.
                std::size_t sort_key = 2 * j + 1;
                if (is_note_on(eb, e.size)) {
                    const std::size_t k = key_of(eb);
                    if (first_on[k] == kNone) {
                        first_on[k] = j;
                        touched.push_back(k);
                    }
                } else if (is_note_off(eb, e.size)) {
                    const std::size_t k = key_of(eb);
                    // With one old note held, a note-on and note-off at indexes 0 and 1 get keys 1
                    // and 0, so the off goes first. With none held they get 1 and 3 and stay.
                    if (first_on[k] != kNone && held[k] - moved[k] > 0) {
                        ++moved[k];
                        sort_key = 2 * first_on[k]; // just before that note-on, after offs moved there before
                        any = true;
                    }
                }
                order.emplace_back(sort_key, j);
            }
            for (const std::size_t k : touched) {
                first_on[k] = kNone;
                moved[k] = 0;
            }
            touched.clear();
            if (any) {
                std::stable_sort(order.begin(), order.end(),
                                 [](const auto &x, const auto &y) { return x.first < y.first; });
                group.assign(events_.begin() + static_cast<std::ptrdiff_t>(a),
                             events_.begin() + static_cast<std::ptrdiff_t>(b));
                for (std::size_t j = 0; j < order.size(); ++j)
                    events_[a + j] = group[order[j].second];
            }
        }
        // Counts in the final order, for groups of one event too; a note-off without a note is
        // ignored, so the count stays at 0 or above.
        for (std::size_t i = a; i < b; ++i) {
            const uint8_t *eb = bytes(events_[i]);
            if (is_note_on(eb, events_[i].size))
                ++held[key_of(eb)];
            else if (is_note_off(eb, events_[i].size) && held[key_of(eb)] > 0)
                --held[key_of(eb)];
        }
        a = b;
    }
}

// Returns how many events at or after `end` were dropped; the endings added here are not in that
// number. Needs sorted events: everything from the first late one on is erased.
std::size_t Schedule::finish(int64_t end) {
    const auto first_late = std::find_if(events_.begin(), events_.end(),
                                         [&](const Event &e) { return e.position >= end; });
    const std::size_t dropped = static_cast<std::size_t>(events_.end() - first_late);
    events_.erase(first_late, events_.end());
    int held[16][128] = {};
    bool down[16][3] = {};
    for (const Event &e : events_) {
        const uint8_t *b = bytes(e);
        const int ch = b[0] & 0x0F;
        if (is_note_on(b, e.size)) {
            ++held[ch][b[1] & 0x7F];
        } else if (is_note_off(b, e.size)) {
            if (held[ch][b[1] & 0x7F] > 0)
                --held[ch][b[1] & 0x7F];
        } else if (e.size == 3 && (b[0] & 0xF0) == 0xB0) {
            // Controller values 64..127 count as pressed, 0..63 as released; the last one before
            // the end decides.
            for (int p = 0; p < 3; ++p)
                if (b[1] == kPedals[p])
                    down[ch][p] = b[2] >= 64;
        }
    }
    endings_ = 0;
    for (int ch = 0; ch < 16; ++ch) {
        for (int key = 0; key < 128; ++key) {
            // A key struck twice without a note-off gets one ending. On channel index 2, key 60
            // gives the bytes 0x82 0x3C 0x00.
            if (held[ch][key] > 0) {
                const uint8_t off[3] = {static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(key), 0};
                append(end, off, 3);
                ++endings_;
            }
        }
        for (int p = 0; p < 3; ++p) {
            if (down[ch][p]) {
                const uint8_t up[3] = {static_cast<uint8_t>(0xB0 | ch), kPedals[p], 0};
                append(end, up, 3);
                ++endings_;
            }
        }
    }
    return dropped;
}

// Registers the hook for capture(); the destructor takes it out again under the same lock, so
// capture() never meets a destroyed one.
EventHook::EventHook(unit::UnitCore &unit, const Schedule &schedule)
    : unit_(unit), effect_(unit.effect), schedule_(schedule) {
    std::lock_guard<std::mutex> guard(hooks_mutex());
    live_hooks().push_back(this);
}

EventHook::~EventHook() {
    std::lock_guard<std::mutex> guard(hooks_mutex());
    auto &hooks = live_hooks();
    hooks.erase(std::remove(hooks.begin(), hooks.end(), this), hooks.end());
}

// Sends the events before the block's end that are not sent yet. For start 512 and 256 frames, one
// at 600 goes out with delta 88, and one at 768 waits for the next block.
void EventHook::before_block(int64_t start, int32_t frames) {
    {
        // Locked in a scope of its own: capture() locks the same mutex, and would block for good
        // if the plug-in's events reached it on this thread during send().
        std::lock_guard<std::mutex> guard(hooks_mutex());
        block_start_ = start;
    }
    const int64_t end = start + frames;
    std::size_t k = cursor_;
    while (k < schedule_.size() && schedule_[k].position < end)
        ++k;
    if (k > cursor_)
        send(start, k);
}

// Sends what no block reached, such as endings placed at the render's end. INT64_MAX as start
// makes every delta 0.
void EventHook::flush() {
    if (cursor_ < schedule_.size())
        send(INT64_MAX, schedule_.size());
}

void EventHook::send(int64_t start, std::size_t end) {
    const std::size_t n = end - cursor_;
    // Counted ahead so that both arrays get their size before pointers into them are taken;
    // growing later would move the records.
    std::size_t n_sysex = 0;
    for (std::size_t i = cursor_; i < end; ++i)
        n_sysex += schedule_.bytes(schedule_[i])[0] == 0xF0;
    // The records only grow: each is written whole before it is handed over.
    if (midi_.size() < n - n_sysex)
        midi_.resize(n - n_sysex);
    if (sysex_.size() < n_sysex)
        sysex_.resize(n_sysex);
    // Room for at least two pointers, as events[1] is written below even when n is 1.
    const std::size_t list_bytes = offsetof(vst2::VstEvents, events) + std::max<std::size_t>(n, 2) * sizeof(void *);
    if (list_.size() < list_bytes)
        list_.resize(list_bytes);
    auto *list = reinterpret_cast<vst2::VstEvents *>(list_.data());
    list->numEvents = static_cast<int32_t>(n);
    list->pad = 0;
    list->reserved = 0;
    list->events[1] = nullptr; // the second slot of the record when only one event is sent
    vst2::VstEvent **slots = list->events;
    std::size_t m = 0, s = 0;
    for (std::size_t i = cursor_; i < end; ++i) {
        const Event &e = schedule_[i];
        const uint8_t *b = schedule_.bytes(e);
        const int64_t delta = e.position > start ? e.position - start : 0;
        if (b[0] == 0xF0) {
            vst2::VstMidiSysexEvent &x = sysex_[s++];
            x = vst2::VstMidiSysexEvent{};
            x.type = vst2::kVstSysExType;
            x.byteSize = sizeof(vst2::VstMidiSysexEvent);
            x.deltaFrames = static_cast<int32_t>(delta);
            x.dumpBytes = static_cast<int32_t>(e.size);
            // Points into the schedule's own bytes, not a copy, so the schedule has to stay alive
            // and unchanged while the plug-in reads them.
            x.sysexDump = reinterpret_cast<char *>(const_cast<uint8_t *>(b));
            *slots++ = reinterpret_cast<vst2::VstEvent *>(&x);
        } else {
            vst2::VstMidiEvent &x = midi_[m++];
            x = vst2::VstMidiEvent{};
            x.type = vst2::kVstMidiType;
            x.byteSize = sizeof(vst2::VstMidiEvent);
            x.deltaFrames = static_cast<int32_t>(delta);
            std::memcpy(x.midiData, b, e.size);
            if ((b[0] & 0xF0) == 0x80 && e.size == 3)
                x.noteOffVelocity = static_cast<char>(b[2]); // the release velocity, where plug-ins look for it
            *slots++ = reinterpret_cast<vst2::VstEvent *>(&x);
        }
    }
    // Moved on before the call, so an exception from it does not make these events go out again.
    cursor_ = end;
    unit_.call([&] { unit_.dispatch(vst2::effProcessEvents, 0, 0, list, 0.0f); });
}

std::vector<SentEvent> EventHook::take_sent() {
    std::lock_guard<std::mutex> guard(hooks_mutex());
    return std::move(sent_);
}

// Records events a plug-in sends, at positions counted from the render's start. False means no
// live hook belongs to the effect; a null list for a known effect still gives true.
bool EventHook::capture(const vst2::AEffect *effect, const vst2::VstEvents *events) {
    std::lock_guard<std::mutex> guard(hooks_mutex());
    EventHook *hook = nullptr;
    for (EventHook *h : live_hooks())
        if (h->effect_ == effect)
            hook = h;
    if (!hook)
        return false;
    if (!events)
        return true;
    const int32_t count = std::min<int32_t>(events->numEvents, 1 << 16);
    for (int32_t i = 0; i < count; ++i) {
        const vst2::VstEvent *e = events->events[i];
        if (!e)
            continue;
        // Block start 1024 and delta 10 give position 1034; a negative delta counts as 0.
        const int64_t position = hook->block_start_ + (e->deltaFrames > 0 ? e->deltaFrames : 0);
        if (e->type == vst2::kVstMidiType) {
            const auto *me = reinterpret_cast<const vst2::VstMidiEvent *>(e);
            const auto *b = reinterpret_cast<const uint8_t *>(me->midiData);
            if (b[0] < 0x80)
                continue;
            hook->sent_.push_back(SentEvent{position, std::vector<uint8_t>(b, b + message_length(b[0]))});
        } else if (e->type == vst2::kVstSysExType) {
            const auto *se = reinterpret_cast<const vst2::VstMidiSysexEvent *>(e);
            if (!se->sysexDump || se->dumpBytes <= 0)
                continue;
            const auto *b = reinterpret_cast<const uint8_t *>(se->sysexDump);
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(se->dumpBytes), kMaxSysex);
            hook->sent_.push_back(SentEvent{position, std::vector<uint8_t>(b, b + n)});
        }
    }
    return true;
}

} // namespace orvo::events
