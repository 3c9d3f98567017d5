// MIDI events in a render: a schedule of events at absolute sample positions,
// handed to a unit block by block (effProcessEvents), and the events a unit
// sends back (audioMasterProcessEvents), captured with their positions.
// Python-free.
#pragma once

#include <orvo/vst2_abi.h>

#include "block_hook.h"
#include "platform/export.h"
#include "unit_core.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvo::events {

// One event: its absolute sample position (from the render's time 0) and its
// bytes (a MIDI message of 1..3 bytes, or a sysex message 0xF0 .. 0xF7).
struct Event {
    int64_t position;
    uint32_t offset; // into the owner's byte pool
    uint32_t size;
};

// Events of one render, sorted once. At one sample position a note-off of a
// key already sounding before it goes before a note-on of the same channel
// and key (a re-trigger); otherwise events keep the order they were added in
// (a note-on and its note-off at one position make a short note). Positions
// are never moved.
class ORVO_API Schedule {
public:
    // Adds an event; std::invalid_argument (naming `index`, the event's place
    // in the caller's list) for a negative position, no bytes, a first byte
    // that is not a status byte, a short message longer than 3 bytes or a
    // sysex message that does not end with 0xF7.
    void add(int64_t position, const uint8_t *bytes, std::size_t size, std::size_t index);
    // Adds `count` events given packed: event i is at positions[i] and holds
    // data[ends[i-1] .. ends[i]) (from 0 for the first); the bytes are copied
    // once. std::invalid_argument as add() (naming the event's index), or when
    // the ends do not rise within `data_size`.
    void add_packed(const int64_t *positions, const int64_t *ends, std::size_t count, const uint8_t *data,
                    std::size_t data_size);
    // Sorts the events (stable, see above). Call once, after the last add.
    void sort();
    // Ends the music at `end`: events at or after it are dropped (their count
    // returned), and at `end` every note still held gets its note-off and
    // every pedal still down (sustain, sostenuto, soft) is released, channel
    // by channel. Call after sort().
    std::size_t finish(int64_t end);
    // Note-offs and pedal releases the last finish() added.
    std::size_t endings() const { return endings_; }

    std::size_t size() const { return events_.size(); }
    const Event &operator[](std::size_t i) const { return events_[i]; }
    const uint8_t *bytes(const Event &e) const { return pool_.data() + e.offset; }
    void reserve(std::size_t events, std::size_t bytes) {
        events_.reserve(events);
        pool_.reserve(bytes);
    }

private:
    static void check(int64_t position, const uint8_t *bytes, std::size_t size, std::size_t index);
    void append(int64_t position, const uint8_t *bytes, std::size_t size);
    std::vector<Event> events_;
    std::vector<uint8_t> pool_;
    std::size_t endings_ = 0;
};

// An event a plug-in sent, at the absolute position of the block it was
// sent in plus its deltaFrames.
struct SentEvent {
    int64_t position;
    std::vector<uint8_t> bytes;
};

// Hands a unit the events of each block: one effProcessEvents through the
// unit's door right before the block, with deltaFrames = position - block
// start; a block without events sends nothing. The records stay alive until
// the next block. While the hook lives it also captures what the unit sends
// back with audioMasterProcessEvents.
class ORVO_API EventHook final : public render::BlockHook {
public:
    EventHook(unit::UnitCore &unit, const Schedule &schedule);
    ~EventHook() override;
    EventHook(const EventHook &) = delete;
    EventHook &operator=(const EventHook &) = delete;

    void before_block(int64_t start, int32_t frames) override;
    // Sends every event not yet sent, at deltaFrames 0 of whatever block the
    // unit processes next: the endings of a render cut before them, so that
    // no note stays held in the unit. Does nothing when all were sent.
    void flush();
    // Events handed to the unit so far.
    std::size_t sent_count() const { return cursor_; }
    // Events the unit sent, in the order they arrived. Read once the render is done.
    std::vector<SentEvent> take_sent();

    // Called by the host callback for audioMasterProcessEvents: keeps the
    // events of `effect` when a live hook feeds it (true), else false.
    static bool capture(const vst2::AEffect *effect, const vst2::VstEvents *events);

private:
    void send(int64_t start, std::size_t end);

    unit::UnitCore &unit_;
    const vst2::AEffect *effect_;
    const Schedule &schedule_;
    std::size_t cursor_ = 0;
    int64_t block_start_ = 0;
    std::vector<vst2::VstMidiEvent> midi_;
    std::vector<vst2::VstMidiSysexEvent> sysex_;
    std::vector<unsigned char> list_; // VstEvents header followed by the pointers
    std::vector<SentEvent> sent_;
};

// Sysex messages longer than this (from the caller or a plug-in) are refused / cut.
constexpr std::size_t kMaxSysex = 1 << 20;

} // namespace orvo::events
