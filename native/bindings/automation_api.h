// Automation lanes from Python and the record of what was sent, shared by
// EffectUnit.process and the file render.
#pragma once

#include <automation.h>

#include <nanobind/nanobind.h>

namespace orvo::py::automation {

namespace nb = nanobind;

// Adds each lane of `lanes` to `hook`: (parameter index, curve, positions,
// values) with curve "linear", "step" or "exponential", positions a sequence
// of sample positions and values one float per position; or (parameter
// index, "samples", array) with a C-contiguous 1-D float32 NumPy array that
// the caller keeps alive until the render ends. TypeError / ValueError
// naming the lane for a malformed one.
void fill_hook(orvo::automation::AutomationHook &hook, nb::handle lanes);

// What the hook sent, as three Python array.array columns: positions ('q'),
// parameter indexes ('i') and values ('f').
nb::tuple sent_columns(const orvo::automation::AutomationHook &hook);

} // namespace orvo::py::automation
