// EffectUnit activation and timing: resume/suspend, start/stop processing,
// latency and tail size.
#include "unit_api.h"

namespace orvo::py::unit {

namespace {

using namespace nb::literals;
using orvo::vst2::effGetTailSize;
using orvo::vst2::effMainsChanged;
using orvo::vst2::effStartProcess;
using orvo::vst2::effStopProcess;

// The record is read through the door on each access and not cached, so a delay that changes after
// processing shows up on the next read. A closed unit raises before the door is tried.
int32_t latency(Unit &u) {
    u.require_open();
    return record_of(u).initial_delay;
}

int64_t tail_size(Unit &u) {
    u.require_open();
    return dispatch(u, effGetTailSize, 0, 0, nullptr, 0.0f);
}

} // namespace

// Nothing here records whether the unit is resumed or processing, so keeping the order is up to
// the caller: resume, start_process, the blocks, stop_process, suspend. Each method first raises
// on a closed unit, then sends its opcode through dispatch and drops the plug-in's answer, so
// Python gets None.
void bind_activation(nb::class_<Unit> &cls) {
    cls.def_prop_ro("latency", &latency,
                    "Samples by which the plug-in delays its output (the record's initialDelay, read\n"
                    "live: many plug-ins report it only after their first processed block).");
    cls.def_prop_ro("tail_size", &tail_size,
                    "Samples of output after the input falls silent (effGetTailSize): 0 unknown,\n"
                    "1 no tail, N samples.");
    cls.def(
        "resume", [](Unit &u) { u.require_open(); dispatch(u, effMainsChanged, 0, 1, nullptr, 0.0f); },
        "Switch the plug-in on before processing (effMainsChanged 1).");
    // Same opcode as resume; only the value argument, 0 instead of 1, tells the two apart.
    cls.def(
        "suspend", [](Unit &u) { u.require_open(); dispatch(u, effMainsChanged, 0, 0, nullptr, 0.0f); },
        "Switch the plug-in off (effMainsChanged 0): processing is refused until resume().");
    cls.def(
        "start_process", [](Unit &u) { u.require_open(); dispatch(u, effStartProcess, 0, 0, nullptr, 0.0f); },
        "Tell a resumed plug-in that processing calls follow (effStartProcess).");
    cls.def(
        "stop_process", [](Unit &u) { u.require_open(); dispatch(u, effStopProcess, 0, 0, nullptr, 0.0f); },
        "Tell the plug-in that no processing calls follow for now (effStopProcess).");
}

} // namespace orvo::py::unit
