// Standard MIDI Files (type 0 and 1, PPQ or SMPTE division) read into events
// at sample positions with their tempo map, in one pass over the bytes.
// Python-free.
#pragma once

#include "platform/export.h"
#include "transport.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo::midi {

// A file that cannot be played: the message names the source, and the track
// and event at fault where there is one.
class ORVO_API MidiFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ReadOptions {
    std::string source;          // the file's name, for messages
    uint64_t rate_numerator = 0; // the sample rate, exactly: numerator / denominator
    uint64_t rate_denominator = 1;
    uint16_t channels = 0xFFFF;  // bit c: channel messages of MIDI channel c are kept
    int64_t max_seconds = 86400; // music lasting longer is refused
};

// The events of every track at their sample positions, in the order they
// play: by time, then track, then file order. Event i holds
// data[ends[i-1] .. ends[i]) (from 0 for the first): a channel or system
// message, or a sysex message 0xF0 .. 0xF7. Meta events are not among them.
struct Song {
    std::vector<int64_t> positions;
    std::vector<int64_t> ends;
    std::vector<uint8_t> data;
    std::vector<render::TempoPoint> tempo; // one row per position where the tempo or signature changes
    int64_t end = 0;                       // the music ends here (the last end of track, or after the last event)
    std::size_t notes = 0;                 // note-ons (velocity above 0) among the events
};

// Reads the file held in `bytes`. Every position is the exact time of its
// tick through the tempo map times the rate, rounded half up, in integers.
// MidiFileError for a damaged file (naming track and event), a type 2 file,
// a tempo of 0, or music longer than options.max_seconds; std::invalid_argument
// for a sample rate of 0 or one whose fraction needs more than 62 bits.
// Time and memory are linear in the file's size, whatever it holds.
ORVO_API Song read_song(const uint8_t *bytes, std::size_t size, const ReadOptions &options);

} // namespace orvo::midi
