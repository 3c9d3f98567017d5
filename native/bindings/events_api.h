// Event lists and tempo maps from Python, shared by EffectUnit.play and the file render.
#pragma once

#include <events.h>
#include <transport.h>

#include <nanobind/nanobind.h>

#include <vector>

namespace orvo::py::events {

namespace nb = nanobind;

// Fills `schedule` from a sequence of (sample position, bytes) tuples, or
// from events packed in buffers (an object with `positions` and `ends`,
// int64, and `data`, bytes: orvo_vst.midi.EventList), copied in one go;
// TypeError / ValueError naming the event's index for a malformed one.
void fill_schedule(orvo::events::Schedule &schedule, nb::handle events);

// Tempo map rows (position, ppq, bpm, numerator, denominator, bar_ppq).
std::vector<orvo::render::TempoPoint> tempo_points(nb::handle rows);

// Registers read_midi (midi_file_api.cpp): MIDI files read by the core.
void bind_midi_file(nb::module_ &m);

} // namespace orvo::py::events
