// Host-side native state: the transport record and raw sample buffers.
// All memory comes from the C runtime heap (calloc/malloc/free), so a buffer
// made here may be released with free() by any module of the package.
#pragma once

#include <orvo/vst2_abi.h>

#include <cstddef>
#include <cstdint>

namespace orvo::host {

// A zero-filled transport record, or null when memory is exhausted.
vst2::VstTimeInfo *allocate_time_info();

// What audioMasterGetTime writes before answering with the record's address:
// position and rate, and the "playing" transport bit (other bits untouched).
void update_time_info(vst2::VstTimeInfo *info, double sample_position, double sample_rate);

// The host's answer to audioMasterCanDo for the capability text `text` of
// `length` bytes: 1 for what the host does (it sends and receives VST events
// and MIDI events), 0 for a text containing "offline", else -1. The one table
// of can-do answers: every path that answers a plug-in uses it.
int64_t can_do_answer(const char *text, std::size_t length);

// `count` zero-filled float32 samples; null when memory is exhausted.
// A count of 0 still gives a valid, freeable address.
float *allocate_float_buffer(int32_t count);

// `count` float64 samples, contents undefined; null when memory is exhausted.
double *allocate_double_buffer(int32_t count);

} // namespace orvo::host
