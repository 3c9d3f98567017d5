// read_midi: a MIDI file's bytes -> packed events, tempo rows, end and notes.
#include "events_api.h"

#include <midi_file.h>

#include <nanobind/stl/string.h>

#include <stdexcept>

namespace orvo::py::events {

using namespace nb::literals;

namespace {

nb::object int64_array(nb::handle array_type, const std::vector<int64_t> &values) {
    nb::object out = array_type("q");
    out.attr("frombytes")(nb::bytes(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(int64_t)));
    return out;
}

nb::tuple read_midi(nb::bytes file, const std::string &source, uint64_t rate_numerator, uint64_t rate_denominator,
                    uint16_t channels, int64_t max_seconds) {
    const orvo::midi::ReadOptions options{source, rate_numerator, rate_denominator, channels, max_seconds};
    orvo::midi::Song song;
    try {
        nb::gil_scoped_release unlocked; // `file` stays referenced by the caller's frame
        song = orvo::midi::read_song(reinterpret_cast<const uint8_t *>(file.c_str()), file.size(), options);
    } catch (const std::exception &e) {
        throw nb::value_error(e.what());
    }
    nb::object array_type = nb::module_::import_("array").attr("array");
    nb::list rows;
    for (const auto &p : song.tempo)
        rows.append(nb::make_tuple(p.position, p.ppq, p.bpm, p.numerator, p.denominator, p.bar_ppq));
    nb::object data = nb::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(song.data.data()),
                                                              static_cast<Py_ssize_t>(song.data.size())));
    if (!data.is_valid())
        nb::raise_python_error();
    return nb::make_tuple(int64_array(array_type, song.positions), int64_array(array_type, song.ends), data, rows,
                          song.end, song.notes);
}

} // namespace

void bind_midi_file(nb::module_ &m) {
    m.def("read_midi", &read_midi, "file"_a, "source"_a, "rate_numerator"_a, "rate_denominator"_a,
          "channels"_a = 0xFFFF, "max_seconds"_a = 86400,
          nb::sig("def read_midi(file: bytes, source: str, rate_numerator: int, rate_denominator: int, "
                  "channels: int = 65535, max_seconds: int = 86400) "
                  "-> tuple[array.array, array.array, bytearray, list[tuple[int, float, float, int, int, float]], "
                  "int, int]"),
          "A Standard MIDI File's bytes read at the sample rate rate_numerator / rate_denominator:\n"
          "(positions, ends, data) of its events (see orvo_vst.midi.EventList), its tempo rows\n"
          "(position, ppq, bpm, numerator, denominator, bar_ppq), the music's end and its note-ons;\n"
          "channels: bit c keeps the channel messages of MIDI channel c. ValueError, naming\n"
          "`source` and the track and event at fault, for a file that cannot be played or whose\n"
          "music lasts longer than max_seconds.");
}

} // namespace orvo::py::events
