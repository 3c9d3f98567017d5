// Instrument family, the oracle of the MIDI tests: no inputs, two outputs.
// Every note-on (velocity > 0) writes an impulse of height velocity/127 times
// the parameter "Level" (default 1) into both outputs at its deltaFrames,
// added to what is there; nothing else
// sounds. Every event received is logged with its absolute position (frames
// processed before the block + deltaFrames) in instrument_log().
//   VARIANT_INSTRUMENT  the above
//   VARIANT_QUIET       the above without the log (the benchmarks' instrument:
//                       what it costs per event is the host's)
//   VARIANT_ECHO        also sends every received event back to the host
//                       (audioMasterProcessEvents) from inside the process
//                       call at the same deltaFrames, and logs the host's
//                       time record at the start of each block
//   VARIANT_FORGETS     no log; its state is a chunk (the Level as a float)
//                       that effSetChunk accepts and forgets: an instance
//                       given a state plays at the default Level
//   VARIANT_MUTE        no log; takes every event and never sounds
#include "plugin_common.h"

#include <string>

namespace {

using namespace orvo_test;

std::mutex log_mutex;
std::string log_text;

[[maybe_unused]] void log_line(const std::string &line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_text += line;
    log_text += '\n';
}

// An event kept for the next process call: short messages inline (no
// allocation per event), sysex in its own vector.
struct Received {
    int32_t delta;
    unsigned char midi[3];
    std::vector<unsigned char> sysex;
    bool is_sysex() const { return !sysex.empty(); }
    const unsigned char *data() const { return is_sysex() ? sysex.data() : midi; }
    std::size_t size() const { return is_sysex() ? sysex.size() : 3; }
};

class Instrument final : public Plugin {
  public:
    explicit Instrument(HostCallback host) : Plugin(host) {
        set_names("Orvo Test Instrument", "Orvo Tests", "Instrument Test Product");
        effect_.uniqueID = four_cc('O', 'I', 'n', 's');
        effect_.numInputs = 0;
        effect_.numOutputs = 2;
        effect_.flags = effFlagsIsSynth | effFlagsCanReplacing;
#ifdef VARIANT_FORGETS
        effect_.flags |= effFlagsProgramChunks;
#endif
        set_params({1.0f});
    }

  private:
    void param_name(int32_t, char *text) override { copy_text(text, "Level"); }

    int64_t dispatch(int32_t opcode, int32_t index, int64_t value, void *ptr, float opt) override {
        if (opcode == effCanDo) {
            const std::string asked = ptr ? static_cast<const char *>(ptr) : "";
            return asked == "receiveVstEvents" || asked == "receiveVstMidiEvent" ? 1 : -1;
        }
        if (opcode == effProcessEvents) {
            const auto *list = static_cast<const VstEvents *>(ptr);
            for (int32_t i = 0; list && i < list->numEvents; ++i) {
                const VstEvent *e = list->events[i];
                Received r{e->deltaFrames, {0, 0, 0}, {}};
                if (e->type == kVstMidiType) {
                    const auto *m = reinterpret_cast<const VstMidiEvent *>(e);
                    std::memcpy(r.midi, m->midiData, 3);
                } else if (e->type == kVstSysExType) {
                    const auto *s = reinterpret_cast<const VstMidiSysexEvent *>(e);
                    r.sysex.assign(s->sysexDump, s->sysexDump + s->dumpBytes);
                }
                pending_.push_back(std::move(r));
            }
            return 1;
        }
#ifdef VARIANT_FORGETS
        if (opcode == effGetChunk && ptr) {
            chunk_ = param(0);
            *static_cast<void **>(ptr) = &chunk_;
            return sizeof chunk_;
        }
        if (opcode == effSetChunk)
            return 1; // accepted, and forgotten
#endif
        return Plugin::dispatch(opcode, index, value, ptr, opt);
    }

    void process(float **, float **outputs, int32_t frames) override {
        for (int32_t i = 0; i < frames; ++i)
            outputs[0][i] = outputs[1][i] = 0.0f;
#ifdef VARIANT_ECHO
        const auto *t = reinterpret_cast<const VstTimeInfo *>(call_host(audioMasterGetTime));
        if (t) {
            char line[160];
            std::snprintf(line, sizeof line, "T %lld %.9f %.6f %.9f %d/%d", static_cast<long long>(t->samplePos),
                          t->ppqPos, t->tempo, t->barStartPos, t->timeSigNumerator, t->timeSigDenominator);
            log_line(line);
        }
#endif
        for (const Received &r : pending_) {
#if defined(VARIANT_INSTRUMENT) || defined(VARIANT_ECHO)
            std::string line = "E " + std::to_string(processed_ + r.delta);
            if (r.delta < 0 || r.delta >= frames)
                line += " outside"; // the host broke the block contract
            for (std::size_t k = 0; k < r.size(); ++k) {
                const unsigned char b = r.data()[k];
                char hex[4];
                std::snprintf(hex, sizeof hex, " %02x", b);
                line += hex;
            }
            log_line(line);
#endif
#ifdef VARIANT_MUTE
            continue;
#endif
            if (!r.is_sysex() && (r.midi[0] & 0xF0) == 0x90 && r.midi[2] > 0 && r.delta >= 0 &&
                r.delta < frames) {
                outputs[0][r.delta] += r.midi[2] / 127.0f * param(0);
                outputs[1][r.delta] += r.midi[2] / 127.0f * param(0);
            }
        }
#ifdef VARIANT_ECHO
        if (!pending_.empty()) {
            std::vector<VstMidiEvent> midi;
            std::vector<VstMidiSysexEvent> sysex;
            for (Received &r : pending_) {
                if (r.is_sysex()) {
                    VstMidiSysexEvent s{};
                    s.type = kVstSysExType;
                    s.byteSize = sizeof s;
                    s.deltaFrames = r.delta;
                    s.dumpBytes = static_cast<int32_t>(r.sysex.size());
                    s.sysexDump = reinterpret_cast<char *>(r.sysex.data());
                    sysex.push_back(s);
                } else {
                    VstMidiEvent m{};
                    m.type = kVstMidiType;
                    m.byteSize = sizeof m;
                    m.deltaFrames = r.delta;
                    std::memcpy(m.midiData, r.midi, 3);
                    midi.push_back(m);
                }
            }
            std::vector<unsigned char> raw(sizeof(VstEvents) + pending_.size() * sizeof(VstEvent *));
            auto *list = reinterpret_cast<VstEvents *>(raw.data());
            list->numEvents = static_cast<int32_t>(pending_.size());
            int32_t k = 0;
            for (VstMidiEvent &m : midi)
                list->events[k++] = reinterpret_cast<VstEvent *>(&m);
            for (VstMidiSysexEvent &s : sysex)
                list->events[k++] = reinterpret_cast<VstEvent *>(&s);
            call_host(audioMasterProcessEvents, 0, 0, list);
        }
#endif
        pending_.clear();
        processed_ += frames;
    }

    void process_double(double **, double **outputs, int32_t frames) override {
        for (int32_t i = 0; i < frames; ++i)
            outputs[0][i] = outputs[1][i] = 0.0;
    }

    std::vector<Received> pending_;
    int64_t processed_ = 0;
    float chunk_ = 0.0f; // the state handed out by effGetChunk (VARIANT_FORGETS)
};

} // namespace

ORVO_TEST_EXPORT const char *instrument_log() {
    std::lock_guard<std::mutex> lock(log_mutex);
    static std::string copy;
    copy = log_text;
    return copy.c_str();
}

ORVO_TEST_EXPORT void instrument_reset_log() {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_text.clear();
}

ORVO_TEST_EXPORT AEffect *VSTPluginMain(HostCallback host) { return (new Instrument(host))->effect(); }
