// The host's fixed answers given without the interpreter while a render runs.
//
// A render whose hosts answer with the built-in callback registers each unit's
// record here with the values its host would answer; the trampoline asks
// answer() first and goes to the interpreter only when it says Ask (a request
// that needs Python: the editor's, an unknown opcode's first warning, a
// record no render registered).
#pragma once

#include <orvo/vst2_abi.h>

#include "platform/export.h"
#include "unit_core.h"

#include <cstdint>

namespace orvo::host {

// What a host answers for one record, read once when the render starts.
struct FixedAnswers {
    int64_t version = 0;          // audioMasterVersion
    int64_t sample_rate = 0;      // audioMasterGetSampleRate (the rate as an integer)
    int64_t block_size = 0;       // audioMasterGetBlockSize
    int64_t shell_uid = -1;       // audioMasterCurrentId; -1: the record's own uniqueID
    double time_rate = 0.0;       // audioMasterGetTime: rate and position written when
    double time_position = 0.0;   // the transport is not driven by the render
    bool transport_driven = false; // audioMasterGetTime answers the record as the render wrote it
    vst2::VstTimeInfo *time_info = nullptr;
    unit::UnitCore *unit = nullptr; // the record's unit: audioMasterAutomate writes back through its door
};

enum class Answered { Yes, Ask };

// Registers `record` for answers without the interpreter (counted: each call
// is matched by one forget()). The unit must outlive the registration.
ORVO_API void answer_natively(const vst2::AEffect *record, const FixedAnswers &answers);
ORVO_API void forget(const vst2::AEffect *record);

// Answers one plug-in request for a registered record into `result`; Ask when
// the record is not registered or the request needs the interpreter.
// Any thread; takes no interpreter lock. An exception thrown by the plug-in
// during an automation write-back comes out of here.
ORVO_API Answered answer(vst2::AEffect *record, int32_t opcode, int32_t index, int64_t value, void *ptr,
                         float opt, int64_t &result);

// The identity (an opaque address) of the built-in host callback, set once by
// the module that defines it: a render answers natively only while the host
// class still answers with it.
ORVO_API void set_builtin_callback(const void *identity);
ORVO_API const void *builtin_callback();

} // namespace orvo::host
