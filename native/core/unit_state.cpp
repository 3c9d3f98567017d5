/*
 * Moves a plug-in's programs, parameters and chunk between a live unit and plain memory, and packs
 * such a state into a byte string and back. The functions that take a UnitCore take no lock and
 * check no state themselves, so they must run inside UnitCore::call. encode_state and decode_state
 * work on bytes alone and must agree on each offset, with integers stored lowest byte first.
 */
#include "unit_state.h"

#include <cstring>

namespace orvo::unit_state {

using namespace orvo::vst2;

bool has_chunks(const unit::UnitCore &core) { return (core.effect->flags & effFlagsProgramChunks) != 0; }

// On a failure status `out` keeps its old content, while `size` already holds the plug-in's
// answer.
ChunkStatus read_chunk(unit::UnitCore &core, bool program, std::vector<char> &out, int64_t &size) {
    // A plug-in that was never resumed may serialise state it has not set up
    // yet (JUCE builds write uninitialised fields): resume it around the
    // request. The pair leaves the unit as it was: never resumed.
    const bool wake = core.life.load() == unit::Life::Opened;
    // Sends the suspend on every way out, a throw included. The catch is needed because an
    // exception leaving a destructor would end the process.
    struct Sleep {
        unit::UnitCore &core;
        bool wake;
        ~Sleep() {
            if (!wake)
                return;
            try {
                core.dispatch(vst2::effMainsChanged, 0, 0, nullptr, 0.0f);
            } catch (...) {
            }
            // Suspending a resumed unit leaves it Suspended, where processing is refused, so the
            // state is put back by hand. Closed must stay, as it is never left.
            if (!core.closed())
                core.life = unit::Life::Opened;
        }
    } sleep{core, wake};
    // `sleep` already exists here, so a resume that throws is still followed by the suspend.
    if (wake)
        core.dispatch(vst2::effMainsChanged, 0, 1, nullptr, 0.0f);
    void *memory = nullptr;
    size = core.dispatch(effGetChunk, program ? 1 : 0, 0, &memory, 0.0f);
    // The sign is tested before the cast below: -1 as uint64_t would be huge and come out as
    // TooLarge.
    if (size < 0)
        return ChunkStatus::NegativeSize;
    if (static_cast<uint64_t>(size) > kMaxChunkBytes)
        return ChunkStatus::TooLarge;
    if (memory == nullptr)
        return ChunkStatus::NullPointer;
    // The memory is the plug-in's and may change with its next call.
    const char *bytes = static_cast<const char *>(memory);
    // The copy must be made before `sleep` ends, since its suspend is itself a call into the
    // plug-in.
    out.assign(bytes, bytes + size);
    return ChunkStatus::Ok;
}

void write_chunk(unit::UnitCore &core, bool program, std::vector<char> &bytes) {
    // A zero byte follows the chunk, outside its size: plug-ins that keep text
    // in their chunk (amsynth among them) read it up to a terminator.
    const int64_t size = static_cast<int64_t>(bytes.size());
    // May reallocate, so bytes.data() is taken only afterwards. A 10-byte chunk becomes an 11-byte
    // buffer, but the plug-in is still told 10.
    bytes.push_back(0);
    core.dispatch(effBeginSetProgram, 0, 0, nullptr, 0.0f);
    core.dispatch(effSetChunk, program ? 1 : 0, size, bytes.data(), 0.0f);
    core.dispatch(effEndSetProgram, 0, 0, nullptr, 0.0f);
    bytes.pop_back();
}

// Returns the program the plug-in reports afterwards, which need not be the one asked for.
int32_t switch_program(unit::UnitCore &core, int32_t program) {
    core.dispatch(effBeginSetProgram, 0, 0, nullptr, 0.0f);
    core.dispatch(effSetProgram, 0, program, nullptr, 0.0f);
    core.dispatch(effEndSetProgram, 0, 0, nullptr, 0.0f);
    return static_cast<int32_t>(core.dispatch(effGetProgram, 0, 0, nullptr, 0.0f));
}

// Asks for names by index first and selects programs only for those that gave none, so a plug-in
// that answers every index never has its program switched.
std::vector<std::string> program_names(unit::UnitCore &core) {
    const int32_t count = core.effect->numPrograms > 0 ? core.effect->numPrograms : 0;
    std::vector<std::string> names(static_cast<std::size_t>(count));
    std::vector<int32_t> unnamed;
    for (int32_t p = 0; p < count; ++p) {
        // Cleared for each program so that no earlier name is left in the area.
        std::memset(core.text_area, 0, text::kTextAreaSize);
        if (core.dispatch(effGetProgramNameIndexed, p, -1, core.text_area, 0.0f) == 0) {
            unnamed.push_back(p);
            continue;
        }
        names[p] = text::plugin_text(core.text_area, text::bounded_length(core.text_area, text::kTextAreaSize));
    }
    if (unnamed.empty())
        return names;
    // Must be read before the first switch below, because it is what the last one returns to.
    const int32_t current = static_cast<int32_t>(core.dispatch(effGetProgram, 0, 0, nullptr, 0.0f));
    for (int32_t p : unnamed) {
        switch_program(core, p);
        names[p] = core.request_text(effGetProgramName, 0);
    }
    switch_program(core, current);
    return names;
}

std::vector<float> read_parameters(unit::UnitCore &core) {
    const int32_t count = core.num_params() > 0 ? core.num_params() : 0;
    std::vector<float> values(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        values[i] = core.effect->getParameter(core.effect, i);
    return values;
}

// Stops at the shorter of the two lists: 3 values for 5 parameters set 0 to 2 and leave 3 and 4
// alone.
void write_parameters(unit::UnitCore &core, const std::vector<float> &values) {
    const int32_t count = core.num_params() > 0 ? core.num_params() : 0;
    for (int32_t i = 0; i < count && static_cast<std::size_t>(i) < values.size(); ++i)
        core.effect->setParameter(core.effect, i, values[i]);
}

namespace {

constexpr char kMagic[4] = {'O', 'R', 'V', 'S'};

// Lowest byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::vector<char> &out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_u64(std::vector<char> &out, uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

uint32_t get_u32(const char *p) {
    uint32_t v = 0;
    // Starts at the highest byte, stored last. The unsigned cast stops a byte such as 0xFF from
    // being sign-extended over the bits already gathered.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

uint64_t get_u64(const char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Copies the bit pattern, so a value survives the round trip exactly, without a numeric
// conversion.
uint32_t float_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

float bits_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

// Header offsets: magic 0, format version 4, unique id 8, plug-in version 12, kind 16, payload
// size 20 (8 bytes), body 28.
std::vector<char> encode_state(const State &state) {
    std::vector<char> out(kMagic, kMagic + 4);
    put_u32(out, kStateFormatVersion);
    put_u32(out, static_cast<uint32_t>(state.unique_id));
    put_u32(out, static_cast<uint32_t>(state.plugin_version));
    put_u32(out, static_cast<uint32_t>(state.kind));
    if (state.kind == StateKind::Chunk) {
        put_u64(out, state.chunk.size());
        out.insert(out.end(), state.chunk.begin(), state.chunk.end());
    } else {
        // Program and count take 8 bytes, each value 4: three values give 20.
        put_u64(out, 8 + 4 * uint64_t{state.values.size()});
        put_u32(out, static_cast<uint32_t>(state.program));
        put_u32(out, static_cast<uint32_t>(state.values.size()));
        for (float v : state.values)
            put_u32(out, float_bits(v));
    }
    return out;
}

// Returns an empty string on success, otherwise the reason. `state` may be partly filled by then,
// so use it only after success.
std::string decode_state(const char *data, std::size_t size, State &state) {
    if (size < kStateHeaderBytes || std::memcmp(data, kMagic, 4) != 0)
        return "it is not a state of get_state() (it does not start with ORVS and a 28-byte header)";
    const uint32_t version = get_u32(data + 4);
    if (version != kStateFormatVersion)
        return "its format version " + std::to_string(version) + " is not the supported version " +
               std::to_string(kStateFormatVersion);
    state.unique_id = static_cast<int32_t>(get_u32(data + 8));
    state.plugin_version = static_cast<int32_t>(get_u32(data + 12));
    const uint32_t kind = get_u32(data + 16);
    const uint64_t payload = get_u64(data + 20);
    // The size check above keeps this subtraction from wrapping. An exact match also bounds the
    // reads of the body.
    if (payload != size - kStateHeaderBytes)
        return "its payload size " + std::to_string(payload) + " does not match the " +
               std::to_string(size - kStateHeaderBytes) + " bytes after the header (truncated or padded)";
    const char *body = data + kStateHeaderBytes;
    if (kind == static_cast<uint32_t>(StateKind::Chunk)) {
        if (payload > kMaxChunkBytes)
            return "its chunk of " + std::to_string(payload) + " bytes is larger than 256 MB";
        state.kind = StateKind::Chunk;
        state.chunk.assign(body, body + payload);
        return {};
    }
    if (kind != static_cast<uint32_t>(StateKind::Parameters))
        return "its kind " + std::to_string(kind) + " is neither 1 (chunk) nor 2 (parameters)";
    // Guards the read of the count at body + 4 and the `payload - 8` in the message below.
    if (payload < 8)
        return "its parameter payload of " + std::to_string(payload) + " bytes is shorter than 8";
    const uint32_t count = get_u32(body + 4);
    // Multiplied in 64 bits, as a count of 0x40000000 times 4 would wrap to 0 in 32. Checking
    // before the resize ties the allocation to bytes really present.
    if (payload != 8 + 4 * uint64_t{count})
        return "it announces " + std::to_string(count) + " parameters but holds " +
               std::to_string((payload - 8) / 4);
    state.kind = StateKind::Parameters;
    state.program = static_cast<int32_t>(get_u32(body));
    state.values.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        state.values[i] = bits_float(get_u32(body + 8 + 4 * uint64_t{i}));
    return {};
}

} // namespace orvo::unit_state
