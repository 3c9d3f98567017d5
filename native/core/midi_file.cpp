#include "midi_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace orvo::midi {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

constexpr uint32_t kDefaultTempo = 500000; // microseconds per quarter note: 120 bpm
// Ticks stop counting here (a track would need 2^34 events of the longest
// delta to reach it); the tempo map's products stay within 128 bits.
constexpr int64_t kTickCap = int64_t{1} << 62;

uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::string hex(unsigned byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte & 0xFF);
    return text;
}

// Bytes of a channel or system message by its status byte; 0 for the
// status bytes no message has (0xF4, 0xF5, 0xF9, 0xFD).
int message_size(uint8_t status) {
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 2 : 3; // program change and channel pressure: 2
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 2;
    case 0xF2:
        return 3;
    case 0xF6:
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
        return 1;
    default:
        return 0;
    }
}

u128 gcd(u128 a, u128 b) {
    while (b != 0) {
        const u128 r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// One event before it has a position: its tick and its bytes, held here
// (a message of 1..3 bytes) or in the pool (sysex).
struct Raw {
    int64_t tick;
    std::size_t offset; // into the pool, when pooled
    uint32_t size;
    uint8_t message[3];
    bool pooled;
};

// A tempo or time signature event; tempo 0 for a time signature.
struct Meta {
    int64_t tick;
    uint32_t tempo;
    uint8_t numerator;
    uint8_t denominator_power;
};

// From `first` on, the time is x0 + (tick - first) * step in x (microsecond-
// ticks for a PPQ division, ticks for SMPTE).
struct Segment {
    int64_t first;
    i128 x0;
    int64_t step;
};

class Reader {
public:
    Reader(const uint8_t *bytes, std::size_t size, const ReadOptions &options)
        : bytes_(bytes), size_(size), options_(options) {}

    Song read() {
        read_chunks();
        merge_tracks();
        std::stable_sort(metas_.begin(), metas_.end(), [](const Meta &a, const Meta &b) { return a.tick < b.tick; });
        return place();
    }

private:
    // A damaged file, where no track is to blame.
    [[noreturn]] void damaged(const std::string &why) const {
        throw MidiFileError(options_.source + ": cannot be read as a MIDI file (" + why +
                            "): check the file or export it again");
    }
    // A damaged file, at the event being read.
    [[noreturn]] void damaged_here(const std::string &why) const {
        throw MidiFileError(options_.source + ": track " + std::to_string(track_) +
                            ": cannot be read as a MIDI file (event " + std::to_string(event_) + " at tick " +
                            std::to_string(tick_) + ": " + why + "): check the file or export it again");
    }
    [[noreturn]] void damaged_track(const std::string &why) const {
        throw MidiFileError(options_.source + ": track " + std::to_string(track_) +
                            ": cannot be read as a MIDI file (" + why + "): check the file or export it again");
    }

    void need(const uint8_t *p, const uint8_t *end, std::size_t n, const char *what) const {
        if (static_cast<std::size_t>(end - p) < n)
            damaged_here(std::string(what) + " runs past the end of its track");
    }

    // A variable-length quantity of at most four bytes.
    uint32_t number(const uint8_t *&p, const uint8_t *end, const char *what) const {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            need(p, end, 1, what);
            const uint8_t b = *p++;
            value = value << 7 | (b & 0x7F);
            if (!(b & 0x80))
                return value;
        }
        damaged_here(std::string(what) + " takes more than four bytes");
    }

    void read_chunks() {
        if (size_ < 8 || std::memcmp(bytes_, "MThd", 4) != 0)
            damaged("it does not begin with an MThd chunk: not a MIDI file");
        const uint32_t header = be32(bytes_ + 4);
        if (header < 6)
            damaged("its header chunk holds " + std::to_string(header) + " bytes, not 6");
        if (header > size_ - 8)
            damaged("its header chunk of " + std::to_string(header) + " bytes runs past the end of the file");
        const unsigned format = be16(bytes_ + 8);
        const unsigned tracks = be16(bytes_ + 10);
        division_ = static_cast<int16_t>(be16(bytes_ + 12));
        if (format == 2)
            throw MidiFileError(options_.source + ": a type 2 MIDI file (independent sequences) cannot be played "
                                                  "as one piece: export it as type 0 or 1");
        if (format > 2)
            damaged("its header gives format " + std::to_string(format) + ", not 0, 1 or 2");
        check_division();
        std::size_t at = 8 + std::size_t{header};
        for (track_ = 0; track_ < tracks;) {
            if (size_ - at < 8)
                damaged_track("the file ends before it, though its header announces " + std::to_string(tracks) +
                              " tracks");
            const uint32_t length = be32(bytes_ + at + 4);
            if (length > size_ - at - 8)
                damaged_track("a chunk of " + std::to_string(length) + " bytes at byte " + std::to_string(at) +
                              " runs past the end of the file");
            const uint8_t *body = bytes_ + at + 8;
            if (std::memcmp(bytes_ + at, "MTrk", 4) == 0) {
                read_track(body, body + length);
                if (events_.size() > runs_.back())
                    runs_.push_back(events_.size());
                ++track_;
            } // other chunks are skipped
            at += 8 + std::size_t{length};
        }
    }

    void check_division() {
        if (division_ == 0)
            throw MidiFileError(options_.source + ": its header gives 0 ticks per quarter note: the file is damaged");
        if (division_ > 0)
            return;
        const int fps = -(division_ >> 8);
        const int ticks_per_frame = division_ & 0xFF;
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || ticks_per_frame == 0)
            throw MidiFileError(options_.source + ": its SMPTE division (" + std::to_string(fps) +
                                " frames per second, " + std::to_string(ticks_per_frame) +
                                " ticks per frame) is not valid: the file is damaged");
        // Seconds per tick: seconds_a_ / seconds_b_.
        seconds_a_ = fps == 29 ? 1001 : 1;
        seconds_b_ = static_cast<uint64_t>(fps == 29 ? 30000 : fps) * static_cast<uint64_t>(ticks_per_frame);
    }

    // The tracks' events, each track in time order already, into one time
    // order: runs merged pairwise (stable: ties keep track, then file order).
    void merge_tracks() {
        const auto earlier = [](const Raw &a, const Raw &b) { return a.tick < b.tick; };
        while (runs_.size() > 2) {
            std::vector<std::size_t> merged{0};
            for (std::size_t r = 0; r + 1 < runs_.size(); r += 2) {
                const std::size_t mid = runs_[r + 1];
                const std::size_t stop = r + 2 < runs_.size() ? runs_[r + 2] : mid;
                std::inplace_merge(events_.begin() + static_cast<std::ptrdiff_t>(runs_[r]),
                                   events_.begin() + static_cast<std::ptrdiff_t>(mid),
                                   events_.begin() + static_cast<std::ptrdiff_t>(stop), earlier);
                merged.push_back(stop);
            }
            runs_.swap(merged);
        }
    }

    void add(const uint8_t (&message)[3], int size, int64_t tick) {
        events_.push_back(Raw{tick, 0, static_cast<uint32_t>(size), {message[0], message[1], message[2]}, false});
        bytes_out_ += static_cast<std::size_t>(size);
    }

    void read_track(const uint8_t *p, const uint8_t *end) {
        int64_t tick = 0;
        uint8_t running = 0; // the status a data byte in its place continues; 0: none
        for (event_ = 0, tick_ = 0; p < end; ++event_) {
            tick = std::min<int64_t>(tick + number(p, end, "its time"), kTickCap);
            tick_ = tick;
            need(p, end, 1, "the event");
            const uint8_t first = *p;
            if (first == 0xFF) {
                ++p;
                need(p, end, 1, "the meta event");
                const uint8_t type = *p++;
                const uint32_t length = number(p, end, "the meta event's length");
                need(p, end, length, "the meta event");
                meta(type, p, length, tick);
                p += length;
            } else if (first == 0xF0 || first == 0xF7) {
                ++p;
                const uint32_t length = number(p, end, "the sysex event's length");
                need(p, end, length, "the sysex event");
                sysex(p, length, tick);
                p += length;
                running = 0;
            } else {
                uint8_t status = first;
                if (first & 0x80) {
                    ++p;
                    running = first < 0xF0 ? first : first >= 0xF8 ? running : 0; // real-time keeps it
                } else if (running == 0) {
                    damaged_here("the data byte " + hex(first) + " where a status byte belongs");
                } else {
                    status = running;
                }
                const int size = message_size(status);
                if (size == 0)
                    damaged_here("the status byte " + hex(status) + ", which no message has");
                need(p, end, static_cast<std::size_t>(size - 1), "the message");
                uint8_t message[3] = {status, 0, 0};
                for (int i = 1; i < size; ++i) {
                    if (p[i - 1] & 0x80)
                        damaged_here("the data byte " + hex(p[i - 1]) + " is above 0x7F");
                    message[i] = p[i - 1];
                }
                p += size - 1;
                if (status >= 0xF0 || (options_.channels >> (status & 0x0F) & 1))
                    add(message, size, tick);
            }
        }
        end_tick_ = std::max(end_tick_, tick);
    }

    void meta(uint8_t type, const uint8_t *data, uint32_t length, int64_t tick) {
        if (type == 0x51) {
            if (length < 3)
                damaged_here("a tempo event of " + std::to_string(length) + " bytes, not 3");
            const uint32_t tempo = uint32_t{data[0]} << 16 | uint32_t{data[1]} << 8 | data[2];
            if (tempo == 0)
                throw MidiFileError(options_.source + ": a tempo of 0 in track " + std::to_string(track_) +
                                    " at tick " + std::to_string(tick) + ": the file is damaged");
            metas_.push_back(Meta{tick, tempo, 0, 0});
        } else if (type == 0x58) {
            if (length < 4)
                damaged_here("a time signature event of " + std::to_string(length) + " bytes, not 4");
            if (data[1] > 30)
                damaged_here("a time signature of " + std::to_string(data[0]) + "/2^" + std::to_string(data[1]));
            metas_.push_back(Meta{tick, 0, data[0], data[1]});
        }
    }

    // A sysex event's bytes, with or without their 0xF0 and 0xF7, become one
    // message 0xF0 .. 0xF7.
    void sysex(const uint8_t *data, uint32_t length, int64_t tick) {
        std::size_t n = length;
        if (n > 0 && data[0] == 0xF0) {
            ++data;
            --n;
        }
        if (n > 0 && data[n - 1] == 0xF7)
            --n;
        for (std::size_t i = 0; i < n; ++i)
            if (data[i] & 0x80)
                damaged_here("the sysex data byte " + hex(data[i]) + " is above 0x7F");
        if (n + 2 > UINT32_MAX)
            damaged_here("a sysex event of " + std::to_string(n) + " bytes");
        events_.push_back(Raw{tick, pool_.size(), static_cast<uint32_t>(n + 2), {0, 0, 0}, true});
        bytes_out_ += n + 2;
        pool_.push_back(0xF0);
        pool_.insert(pool_.end(), data, data + n);
        pool_.push_back(0xF7);
    }

    // The sample position of x: x * num / den, rounded half up.
    int64_t position(i128 x) const {
        const i128 n = x * num2_ + den_;
        if (n <= INT64_MAX && den2_ <= INT64_MAX) // most files at most rates: a 64-bit division
            return static_cast<int64_t>(n) / static_cast<int64_t>(den2_);
        return static_cast<int64_t>(n / den2_);
    }

    static i128 x_at(const Segment &s, int64_t tick) { return s.x0 + static_cast<i128>(tick - s.first) * s.step; }

    // The positions per x, as a fraction in lowest terms.
    void scale() {
        if (options_.rate_numerator == 0 || options_.rate_denominator == 0 ||
            options_.rate_numerator >= (uint64_t{1} << 62) || options_.rate_denominator >= (uint64_t{1} << 62))
            throw std::invalid_argument(options_.source + ": the sample rate must be a fraction above 0 of "
                                                          "numerator and denominator below 2^62");
        u128 num = options_.rate_numerator, den = options_.rate_denominator;
        if (division_ > 0) {
            den *= static_cast<u128>(division_) * 1000000u;
        } else {
            num *= seconds_a_;
            den *= seconds_b_;
        }
        const u128 g = gcd(num, den);
        num2_ = static_cast<i128>(num / g * 2);
        den_ = static_cast<i128>(den / g);
        den2_ = 2 * den_;
    }

    // Refuses music longer than the bound, before any position is computed.
    void check_length(i128 x_end) const {
        const int64_t most = options_.max_seconds;
        const bool ppq = division_ > 0;
        const i128 limit = ppq ? static_cast<i128>(most) * division_ * 1000000 : static_cast<i128>(most) * seconds_b_;
        const i128 time = ppq ? x_end : x_end * seconds_a_;
        if (time <= limit)
            return;
        const long double seconds = static_cast<long double>(time) / (ppq ? division_ * 1e6L : seconds_b_);
        char text[64];
        std::snprintf(text, sizeof text, "%.0Lf s (%.1Lf days)", seconds, seconds / 86400);
        throw MidiFileError(options_.source + ": the music lasts " + text + " to its end at tick " +
                            std::to_string(end_tick_) + ", longer than a render takes (" + std::to_string(most) +
                            " s): its times or tempo are damaged; check the file or export it again");
    }

    // A tempo row of the song, at its x until the positions are known.
    struct Row {
        i128 x;
        render::TempoPoint point;
    };

    // The segment holding `tick`, searched forward from segment `s`.
    static const Segment &segment_of(const std::vector<Segment> &segments, std::size_t &s, int64_t tick) {
        while (s + 1 < segments.size() && segments[s + 1].first <= tick)
            ++s;
        return segments[s];
    }

    Song place() {
        const bool ppq = division_ > 0;
        // The segments of constant tempo and the tempo rows.
        std::vector<Segment> segments{Segment{0, 0, ppq ? int64_t{kDefaultTempo} : 1}};
        std::vector<Row> rows;
        uint32_t tempo = kDefaultTempo;
        render::TempoPoint now; // numerator, denominator and bar of the signature in force
        // Quarter notes at a tick: for SMPTE, counted from the last tempo change.
        int64_t beat_tick = 0;
        double beats = 0.0;
        const auto quarters = [&](int64_t tick) {
            if (ppq)
                return static_cast<double>(tick) / division_;
            return beats + static_cast<double>(tick - beat_tick) * 1e6 * seconds_a_ /
                               (static_cast<double>(seconds_b_) * tempo);
        };
        const auto row = [&](int64_t tick) {
            render::TempoPoint p = now;
            p.ppq = quarters(tick);
            p.bpm = 60000000.0 / tempo;
            rows.push_back(Row{x_at(segments.back(), tick), p});
        };
        row(0);
        for (const Meta &m : metas_) {
            if (m.tempo != 0) {
                if (ppq) {
                    segments.push_back(Segment{m.tick, x_at(segments.back(), m.tick), m.tempo});
                } else {
                    beats = quarters(m.tick);
                    beat_tick = m.tick;
                }
                tempo = m.tempo;
            } else {
                now.numerator = m.numerator;
                now.denominator = int32_t{1} << m.denominator_power;
                now.bar_ppq = quarters(m.tick);
            }
            row(m.tick);
        }

        std::size_t s = 0;
        const i128 x_end = x_at(segment_of(segments, s, end_tick_), end_tick_);
        check_length(x_end);
        scale();
        return song_of(segments, rows, x_end);
    }

    // The song's tempo rows and events at their sample positions.
    Song song_of(const std::vector<Segment> &segments, const std::vector<Row> &rows, i128 x_end) {
        Song song;
        for (const Row &r : rows) {
            render::TempoPoint p = r.point;
            p.position = position(r.x);
            if (!song.tempo.empty() && song.tempo.back().position == p.position)
                song.tempo.back() = p;
            else
                song.tempo.push_back(p);
        }
        song.positions.reserve(events_.size());
        song.ends.reserve(events_.size());
        song.data.resize(bytes_out_);
        std::size_t s = 0, at = 0;
        for (const Raw &e : events_) {
            song.positions.push_back(position(x_at(segment_of(segments, s, e.tick), e.tick)));
            const uint8_t *b = e.pooled ? pool_.data() + e.offset : e.message;
            std::memcpy(song.data.data() + at, b, e.size);
            at += e.size;
            song.ends.push_back(static_cast<int64_t>(at));
            song.notes += e.size == 3 && (b[0] & 0xF0) == 0x90 && b[2] > 0;
        }
        song.end = position(x_end);
        if (!song.positions.empty())
            song.end = std::max(song.end, song.positions.back() + 1);
        return song;
    }

    const uint8_t *bytes_;
    std::size_t size_;
    const ReadOptions &options_;
    int division_ = 0;
    uint64_t seconds_a_ = 1, seconds_b_ = 1; // SMPTE: seconds per tick
    unsigned track_ = 0;                     // where reading is, for messages
    std::size_t event_ = 0;
    int64_t tick_ = 0;
    int64_t end_tick_ = 0;
    std::vector<Raw> events_;
    std::vector<std::size_t> runs_{0}; // where each track's events begin, and the end of the last
    std::vector<uint8_t> pool_;   // sysex messages' bytes
    std::size_t bytes_out_ = 0;   // the bytes of all events
    std::vector<Meta> metas_;
    i128 num2_ = 0, den_ = 1, den2_ = 2;
};

} // namespace

Song read_song(const uint8_t *bytes, std::size_t size, const ReadOptions &options) {
    return Reader(bytes, size, options).read();
}

} // namespace orvo::midi
