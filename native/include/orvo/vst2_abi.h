// Records, function types and constants of the VST 2.x binary interface as
// the 64-bit build lays them out. Plain C++ with no dependencies: the host
// core, the Python bindings and our own test plug-ins all include this file.
//
// Conventions: little-endian, 8-byte pointers, int16/int32/int64 signed,
// one calling convention per platform (the default one on x86_64).
#pragma once

#include <cstddef>
#include <cstdint>

// The calling convention of every call across the interface: on x86_64 each
// platform has one (Windows' __cdecl is that one there), so nothing is said.
#define ORVO_VST_CALL

namespace orvo::vst2 {

// Thread tags: on which thread this host makes (or takes) each call below.
//   [main-thread]  the thread that created the unit (its owner): the entry point,
//                  effOpen, effClose and the editor's opcodes
//   [audio-thread] the thread that renders the unit's blocks; one at a time per unit
//   [any-thread]   any thread; calls into a plug-in always hold the unit's one lock
//                  (the door), so a plug-in never sees two at once

struct AEffect;

// [any-thread] Host callback handed to the plug-in's entry point. Called by the plug-in,
// from any of its threads, also from inside the entry point (effect null).
using HostCallback = int64_t(ORVO_VST_CALL *)(AEffect *effect, int32_t opcode, int32_t index,
                                              int64_t value, void *ptr, float opt);

// [main-thread] Entry point exported by a plug-in ("VSTPluginMain", legacy "main").
// Called once per load by the host; returns the plug-in's record or null.
using EntryPoint = AEffect *(ORVO_VST_CALL *)(HostCallback host);

// Function pointers of the record, each called through the unit's door (tags below).
using DispatcherFn = int64_t(ORVO_VST_CALL *)(AEffect *effect, int32_t opcode, int32_t index,
                                              int64_t value, void *ptr, float opt);
using ProcessFn = void(ORVO_VST_CALL *)(AEffect *effect, float **inputs, float **outputs,
                                        int32_t sample_frames);
using SetParameterFn = void(ORVO_VST_CALL *)(AEffect *effect, int32_t index, float value);
using GetParameterFn = float(ORVO_VST_CALL *)(AEffect *effect, int32_t index);
using ProcessDoubleFn = void(ORVO_VST_CALL *)(AEffect *effect, double **inputs, double **outputs,
                                              int32_t sample_frames);

// The plug-in's effect record, 192 bytes. Owned and written by the plug-in;
// the host only reads it, at the moment it needs a field.
struct AEffect {
    int32_t magic;                          // 0: must be kEffectMagic; checked once at load
    int32_t pad0;                           // 4: alignment
    DispatcherFn dispatcher;                // 8: [any-thread] every opcode the host sends (see DispatcherOpcode)
    void *process;                          // 16: deprecated accumulating process, never called
    SetParameterFn setParameter;            // 24: [any-thread] parameter write (also on audioMasterAutomate)
    GetParameterFn getParameter;            // 32: [any-thread] parameter read
    int32_t numPrograms;                    // 40: number of programs
    int32_t numParams;                      // 44: number of parameters; bound of parameter indexes
    int32_t numInputs;                      // 48: audio inputs (may change while loaded)
    int32_t numOutputs;                     // 52: audio outputs (may change while loaded)
    int32_t flags;                          // 56: capability bits (see EffectFlags)
    int32_t pad1;                           // 60: alignment
    int64_t resvd1;                         // 64: reserved for the host
    int64_t resvd2;                         // 72: reserved for the host
    int32_t initialDelay;                   // 80: [audio-thread] latency in samples, read by a render after its first blocks
    int32_t realQualities;                  // 84: not read
    int32_t offQualities;                   // 88: not read
    float ioRatio;                          // 92: not read
    void *object;                           // 96: plug-in's own object pointer, not read
    void *user;                             // 104: user pointer, not read
    int32_t uniqueID;                       // 112: plug-in identifier; answered to audioMasterCurrentId
    int32_t version;                        // 116: plug-in version
    ProcessFn processReplacing;             // 120: [audio-thread] 32-bit block processing
    ProcessDoubleFn processDoubleReplacing; // 128: [audio-thread] 64-bit block processing
    char future[56];                        // 136: reserved, not read
};

static_assert(sizeof(void *) == 8, "the VST 2.x records here are laid out for 64-bit builds");
static_assert(offsetof(AEffect, magic) == 0);
static_assert(offsetof(AEffect, dispatcher) == 8);
static_assert(offsetof(AEffect, process) == 16);
static_assert(offsetof(AEffect, setParameter) == 24);
static_assert(offsetof(AEffect, getParameter) == 32);
static_assert(offsetof(AEffect, numPrograms) == 40);
static_assert(offsetof(AEffect, numParams) == 44);
static_assert(offsetof(AEffect, numInputs) == 48);
static_assert(offsetof(AEffect, numOutputs) == 52);
static_assert(offsetof(AEffect, flags) == 56);
static_assert(offsetof(AEffect, resvd1) == 64);
static_assert(offsetof(AEffect, initialDelay) == 80);
static_assert(offsetof(AEffect, ioRatio) == 92);
static_assert(offsetof(AEffect, object) == 96);
static_assert(offsetof(AEffect, user) == 104);
static_assert(offsetof(AEffect, uniqueID) == 112);
static_assert(offsetof(AEffect, version) == 116);
static_assert(offsetof(AEffect, processReplacing) == 120);
static_assert(offsetof(AEffect, processDoubleReplacing) == 128);
static_assert(offsetof(AEffect, future) == 136);
static_assert(sizeof(AEffect) == 192);

// Magic value of the record: 'V','s','t','P' with 'V' most significant, so the
// record's first four bytes in memory read "PtsV".
constexpr int32_t kEffectMagic = 0x56737450;

// Bits of AEffect::flags that the host interprets.
enum EffectFlags : int32_t {
    effFlagsHasEditor = 1 << 0,           // 1: the plug-in has an editor
    effFlagsCanReplacing = 1 << 4,        // 16: processReplacing is supported
    effFlagsProgramChunks = 1 << 5,       // 32: state travels as an opaque chunk (effGetChunk / effSetChunk)
    effFlagsIsSynth = 1 << 8,             // 256: instrument (usually no inputs)
    effFlagsCanDoubleReplacing = 1 << 12, // 4096: processDoubleReplacing may be called
};

// Answers to effGetPlugCategory.
enum PlugCategory : int32_t {
    kPlugCategUnknown = 0,        // not told
    kPlugCategEffect = 1,         // audio effect
    kPlugCategSynth = 2,          // instrument
    kPlugCategAnalysis = 3,       // scope, tuner, meter
    kPlugCategMastering = 4,      // dynamics, limiter
    kPlugCategSpacializer = 5,    // panner
    kPlugCategRoomFx = 6,         // delay, reverb
    kPlugCategSurroundFx = 7,     // dedicated surround processor
    kPlugCategRestoration = 8,    // denoiser and the like
    kPlugCategOfflineProcess = 9, // offline processing only
    kPlugCategShell = 10,         // a container of sub-plug-ins (effShellGetNextPlugin)
    kPlugCategGenerator = 11,     // tone generator
};

// Editor rectangle, 8 bytes, owned by the plug-in. effEditGetRect stores its
// address into a pointer variable the host passes.
struct ERect {
    int16_t top;    // 0
    int16_t left;   // 2
    int16_t bottom; // 4
    int16_t right;  // 6
};
static_assert(sizeof(ERect) == 8);
static_assert(offsetof(ERect, bottom) == 4);

// Dispatcher opcodes the host sends, each through the unit's door; thread tags as above.
enum DispatcherOpcode : int32_t {
    effOpen = 0,                      // [main-thread] after load: the plug-in may allocate; no arguments
    effClose = 1,                     // [main-thread] before the host drops the unit; the plug-in frees its record
    effSetProgram = 2,                // [any-thread] value: program to switch to (between effBegin/EndSetProgram)
    effGetProgram = 3,                // [any-thread] answer: the current program's number
    effSetProgramName = 4,            // [any-thread] ptr: new name of the current program, at most 24 bytes + NUL
    effGetProgramName = 5,            // [any-thread] ptr: text area for the current program's name
    effGetParamLabel = 6,             // [any-thread] index: parameter; ptr: text area for the unit label
    effGetParamDisplay = 7,           // [any-thread] index: parameter; ptr: text area for the displayed value
    effGetParamName = 8,              // [any-thread] index: parameter; ptr: text area for the name
    effSetSampleRate = 10,            // [any-thread] opt: sample rate in Hz
    effSetBlockSize = 11,             // [any-thread] value: largest block the host will process
    effMainsChanged = 12,             // [any-thread] value: 1 resume (before processing), 0 suspend
    effEditGetRect = 13,              // [main-thread] ptr: address of an ERect* variable the plug-in fills
    effEditOpen = 14,                 // [main-thread] ptr: native parent window (HWND / X11 window id)
    effEditClose = 15,                // [main-thread] closes the editor; no arguments
    effEditIdle = 19,                 // [main-thread] gives the editor idle time
    effGetChunk = 23,                 // [any-thread] index: 1 current program, 0 bank; ptr: void** the plug-in points
                                      //   at its own memory (valid until its next call); answer: size
    effSetChunk = 24,                 // [any-thread] index: 1 program, 0 bank; value: size; ptr: host-owned bytes
    effProcessEvents = 25,            // [audio-thread] ptr: VstEvents of the coming block, alive until the call
                                      //   returns; right before that block's process call
    effGetProgramNameIndexed = 29,    // [any-thread] index: program; value: category (-1); ptr: text area; answer 1 if named
    effGetPlugCategory = 35,          // [any-thread] answer: a PlugCategory
    effCanDo = 51,                    // [any-thread] ptr: capability text ("receiveVstMidiEvent"...); answer 1 yes, -1 no, 0 unknown
    effGetEffectName = 45,            // [any-thread] ptr: text area for the plug-in's name
    effGetVendorString = 47,          // [any-thread] ptr: text area for the vendor
    effGetProductString = 48,         // [any-thread] ptr: text area for the product
    effGetVendorVersion = 49,         // [any-thread] answer: the plug-in's version as its vendor numbers it
    effGetTailSize = 52,              // [any-thread] answer: samples of tail after silence in (0 unknown, 1 none)
    effGetParameterProperties = 56,   // [any-thread] index: parameter; ptr: area for a VstParameterProperties
    effGetVstVersion = 58,            // [any-thread] answer: VST version the plug-in implements (2400 for 2.4)
    effBeginSetProgram = 67,          // [any-thread] a program change or state load begins; no arguments
    effEndSetProgram = 68,            // [any-thread] the program change or state load is done; no arguments
    effShellGetNextPlugin = 70,       // [any-thread] ptr: text area for the next sub-plug-in's name; answer its id, 0 at the end
    effStartProcess = 71,             // [any-thread] resumed unit: processing calls follow
    effStopProcess = 72,              // [any-thread] no processing calls until the next effStartProcess
};

// Host callback opcodes a plug-in sends (from any thread of its own). During a render
// whose host answers with the built-in callback, the requests tagged [native] are
// answered without the interpreter (see native/core/host_answers.h).
enum HostOpcode : int32_t {
    audioMasterAutomate = 0,                // [any-thread] [native] index: parameter; opt: value; the host writes it back
    audioMasterVersion = 1,                 // [any-thread] [native] answer: VST version of the host (2400)
    audioMasterCurrentId = 2,               // [any-thread] [native] answer: shell id to load, else the caller's uniqueID
    audioMasterIdle = 3,                    // [any-thread] not answered
    audioMasterPinConnected = 4,            // [any-thread] [native] deprecated; answer 0
    audioMasterWantMidi = 6,                // [any-thread] [native] deprecated; answer -1
    audioMasterGetTime = 7,                 // [any-thread] [native] answer: address of the host's VstTimeInfo
    audioMasterProcessEvents = 8,           // [any-thread] [native] ptr: VstEvents the plug-in sends out, positioned
                                            //   in its current block; answer 1 when a render captures them
    audioMasterIOChanged = 13,              // [any-thread] [native] the plug-in changed its channel counts; answer 0
    audioMasterSizeWindow = 15,             // [main-thread] index: width, value: height of the editor
    audioMasterGetSampleRate = 16,          // [any-thread] [native] answer: sample rate
    audioMasterGetBlockSize = 17,           // [any-thread] [native] answer: block size
    audioMasterGetCurrentProcessLevel = 23, // [any-thread] [native] answer: 4 (offline)
    audioMasterGetVendorString = 32,        // [any-thread] [native] ptr: buffer of 64 bytes for the host's vendor
    audioMasterGetProductString = 33,       // [any-thread] [native] ptr: buffer of 64 bytes for the host's product
    audioMasterGetVendorVersion = 34,       // [any-thread] [native] answer: 1
    audioMasterCanDo = 37,                  // [any-thread] [native] ptr: capability text; answers in host::can_do_answer
    audioMasterUpdateDisplay = 42,          // [main-thread] the plug-in's display changed
    audioMasterBeginEdit = 43,              // [any-thread] [native] index: parameter about to change from the editor
    audioMasterEndEdit = 44,                // [any-thread] [native] index: parameter change from the editor is done
};

// Process level answered to audioMasterGetCurrentProcessLevel.
constexpr int32_t kVstProcessLevelOffline = 4;

// The host's transport record, 88 bytes; its address is the answer to
// audioMasterGetTime. Plug-ins read it on their own threads between calls.
struct VstTimeInfo {
    double samplePos;           // 0: position in samples (host writes it)
    double sampleRate;          // 8: sample rate (host writes it)
    double nanoSeconds;         // 16: system time
    double ppqPos;              // 24: musical position in quarter notes
    double tempo;               // 32: beats per minute
    double barStartPos;         // 40: last bar start in quarter notes
    double cycleStartPos;       // 48: loop start in quarter notes
    double cycleEndPos;         // 56: loop end in quarter notes
    int32_t timeSigNumerator;   // 64
    int32_t timeSigDenominator; // 68
    int32_t smpteOffset;        // 72
    int32_t smpteFrameRate;     // 76
    int32_t samplesToNextClock; // 80
    int32_t flags;              // 84: transport bits (see below)
};
static_assert(sizeof(VstTimeInfo) == 88);
static_assert(offsetof(VstTimeInfo, tempo) == 32);
static_assert(offsetof(VstTimeInfo, timeSigNumerator) == 64);
static_assert(offsetof(VstTimeInfo, flags) == 84);

// Bits of VstTimeInfo::flags, set by the host when the field they name holds a value.
constexpr int32_t kVstTransportPlaying = 2; // the transport runs
constexpr int32_t kVstPpqPosValid = 1 << 9;   // ppqPos
constexpr int32_t kVstTempoValid = 1 << 10;   // tempo
constexpr int32_t kVstTimeSigValid = 1 << 13; // timeSigNumerator / timeSigDenominator

// Events travel as VstEvents: a count and pointers to records that all start
// with the VstEvent header. The host builds them for effProcessEvents (its
// memory, alive until that call returns); a plug-in builds them for
// audioMasterProcessEvents (its memory, read by the host inside the call).
enum VstEventType : int32_t {
    kVstMidiType = 1,  // VstMidiEvent
    kVstSysExType = 6, // VstMidiSysexEvent
};

// Header shared by every event record, 32 bytes for the generic form.
struct VstEvent {
    int32_t type;        // 0: a VstEventType
    int32_t byteSize;    // 4: size of the whole record in bytes
    int32_t deltaFrames; // 8: frame of the event inside the coming (or current) block, 0..frames-1
    int32_t flags;       // 12: type-dependent bits
    char data[16];       // 16: the record's own fields
};
static_assert(sizeof(VstEvent) == 32);

// Bits of VstMidiEvent::flags.
constexpr int32_t kVstMidiEventIsRealtime = 1; // played live, not from a sequence (never set by this host)

// A MIDI message of one to three bytes, 32 bytes.
struct VstMidiEvent {
    int32_t type;          // 0: kVstMidiType
    int32_t byteSize;      // 4: sizeof(VstMidiEvent)
    int32_t deltaFrames;   // 8: frame in the block
    int32_t flags;         // 12: kVstMidiEventIsRealtime or 0
    int32_t noteLength;    // 16: frames of the note, 0 when not known
    int32_t noteOffset;    // 20: frames into the note where it starts, 0 when not known
    char midiData[4];      // 24: status and data bytes, unused ones zero
    char detune;           // 28: cents, -64..63
    char noteOffVelocity;  // 29: release velocity of a note-off
    char reserved1;        // 30: zero
    char reserved2;        // 31: zero
};
static_assert(sizeof(VstMidiEvent) == 32);
static_assert(offsetof(VstMidiEvent, midiData) == 24);
static_assert(offsetof(VstMidiEvent, noteOffVelocity) == 29);

// A system-exclusive message, 48 bytes; the bytes (0xF0 .. 0xF7) live elsewhere.
struct VstMidiSysexEvent {
    int32_t type;        // 0: kVstSysExType
    int32_t byteSize;    // 4: sizeof(VstMidiSysexEvent)
    int32_t deltaFrames; // 8: frame in the block
    int32_t flags;       // 12: zero
    int32_t dumpBytes;   // 16: number of bytes at sysexDump
    int32_t pad;         // 20: alignment
    int64_t resvd1;      // 24: zero
    char *sysexDump;     // 32: the message, owned by whoever built the record
    int64_t resvd2;      // 40: zero
};
static_assert(sizeof(VstMidiSysexEvent) == 48);
static_assert(offsetof(VstMidiSysexEvent, sysexDump) == 32);

// The list handed over with effProcessEvents / audioMasterProcessEvents:
// numEvents pointers follow the header (the array is as long as needed, the
// two entries declared here are only its start).
struct VstEvents {
    int32_t numEvents;    // 0
    int32_t pad;          // 4: alignment
    int64_t reserved;     // 8: zero
    VstEvent *events[2];  // 16: numEvents pointers, in the order of their deltaFrames
};
static_assert(offsetof(VstEvents, events) == 16);

// A parameter's properties record, 152 bytes, written by the plug-in into the
// host's text area on effGetParameterProperties.
struct VstParameterProperties {
    float stepFloat;                // 0
    float smallStepFloat;           // 4
    float largeStepFloat;           // 8
    char label[64];                 // 12
    int32_t flags;                  // 76: see ParameterFlags
    int32_t minInteger;             // 80
    int32_t maxInteger;             // 84
    int32_t stepInteger;            // 88
    int32_t largeStepInteger;       // 92
    char shortLabel[8];             // 96
    int16_t displayIndex;           // 104
    int16_t category;               // 106
    int16_t numParametersInCategory;// 108
    int16_t reserved;               // 110
    char categoryLabel[24];         // 112
    char future[16];                // 136
};
static_assert(sizeof(VstParameterProperties) == 152);
static_assert(offsetof(VstParameterProperties, flags) == 76);
static_assert(offsetof(VstParameterProperties, shortLabel) == 96);
static_assert(offsetof(VstParameterProperties, displayIndex) == 104);
static_assert(offsetof(VstParameterProperties, categoryLabel) == 112);

// Bits of VstParameterProperties::flags.
enum ParameterFlags : int32_t {
    kParamIsSwitch = 1,
    kParamUsesIntegerMinMax = 2,
    kParamUsesFloatStep = 4,
    kParamUsesIntStep = 8,
    kParamSupportsDisplayIndex = 16,
    kParamSupportsDisplayCategory = 32,
    kParamCanRamp = 64,
};

} // namespace orvo::vst2
