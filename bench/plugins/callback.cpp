// "Orvo Bench Callback": a 2-in/2-out pass-through plug-in that calls its host
// a chosen number of times from inside every processReplacing call, so the
// cost of one plug-in -> host -> plug-in round trip can be measured as it
// happens during a render (the host has released the interpreter lock around
// the processing call; the host callback takes it back for each call).
//
// Parameters (normalised value v):
//   0 "Calls"  : host calls per process call, lround(v * 1000)
//   1 "Opcode" : opcode of those calls, lround(v * 100)
//                (0 audioMasterAutomate, 16 audioMasterGetSampleRate, 7 audioMasterGetTime, ...)
//   2 "Sink"   : the parameter that audioMasterAutomate calls write (index 2, value 0.75)
#include "orvo/vst2_abi.h"

#include <cmath>
#include <cstdio>
#include <cstring>

using namespace orvo::vst2;

namespace {

struct Bench {
    AEffect effect{};
    HostCallback host = nullptr;
    float params[3] = {0.0f, 0.0f, 0.5f};
    long calls = 0;
    int opcode = 0;
    long long answers = 0; // keeps the calls from being optimised away
};

Bench *self(AEffect *e) { return static_cast<Bench *>(e->object); }

void copy(void *ptr, const char *text) {
    if (!ptr)
        return;
    std::strncpy(static_cast<char *>(ptr), text, 63);
    static_cast<char *>(ptr)[63] = '\0';
}

int64_t dispatcher(AEffect *e, int32_t opcode, int32_t index, int64_t, void *ptr, float) {
    Bench *b = self(e);
    static const char *names[3] = {"Calls", "Opcode", "Sink"};
    switch (opcode) {
    case effClose:
        delete b;
        return 0;
    case effGetParamName:
        if (index >= 0 && index < 3)
            copy(ptr, names[index]);
        return 0;
    case effGetParamLabel:
        copy(ptr, "");
        return 0;
    case effGetParamDisplay:
        if (index >= 0 && index < 3 && ptr) {
            char text[64];
            std::snprintf(text, sizeof text, "%.3f", b->params[index]);
            copy(ptr, text);
        }
        return 0;
    case effGetEffectName:
        copy(ptr, "Orvo Bench Callback");
        return 1;
    case effGetVendorString:
        copy(ptr, "Orvo Bench");
        return 1;
    case effGetProductString:
        copy(ptr, "Callback Bench Product");
        return 1;
    default:
        return 0;
    }
}

void set_parameter(AEffect *e, int32_t index, float v) {
    Bench *b = self(e);
    if (index < 0 || index >= 3)
        return;
    b->params[index] = v;
    b->calls = std::lround(b->params[0] * 1000.0f);
    b->opcode = static_cast<int>(std::lround(b->params[1] * 100.0f));
}

float get_parameter(AEffect *e, int32_t index) {
    return index >= 0 && index < 3 ? self(e)->params[index] : 0.0f;
}

template <typename T> void run(AEffect *e, T **in, T **out, int32_t frames) {
    Bench *b = self(e);
    for (long k = 0; k < b->calls; ++k)
        b->answers += b->host(e, b->opcode, 2, 0, nullptr, 0.75f);
    if (frames > 0)
        for (int c = 0; c < 2; ++c)
            if (out[c] != in[c])
                std::memmove(out[c], in[c], sizeof(T) * static_cast<std::size_t>(frames));
}

void process(AEffect *e, float **in, float **out, int32_t frames) { run(e, in, out, frames); }
void process_double(AEffect *e, double **in, double **out, int32_t frames) { run(e, in, out, frames); }

} // namespace

extern "C" __attribute__((visibility("default"))) AEffect *VSTPluginMain(HostCallback host) {
    if (!host)
        return nullptr;
    auto *b = new Bench;
    b->host = host;
    AEffect &e = b->effect;
    e.magic = kEffectMagic;
    e.dispatcher = &dispatcher;
    e.setParameter = &set_parameter;
    e.getParameter = &get_parameter;
    e.processReplacing = &process;
    e.processDoubleReplacing = &process_double;
    e.numParams = 3;
    e.numInputs = 2;
    e.numOutputs = 2;
    e.flags = effFlagsCanDoubleReplacing;
    e.ioRatio = 1.0f;
    e.object = b;
    e.uniqueID = ('O' << 24) | ('B' << 16) | ('c' << 8) | 'b';
    e.version = 1;
    return &e;
}
