// The AudioFile objects of module _render_native (audio_files.cpp), shared
// with the render, which reads and writes them natively.
#pragma once

#include <audio_file.h>

#include <nanobind/nanobind.h>

#include <memory>
#include <string>

namespace orvo::py::audio_files {

namespace nb = nanobind;

struct AudioFile {
    std::unique_ptr<orvo::audio::SoundFile> file;
    orvo::audio::SfInfo info;
    std::string name, mode;
};

// The open file behind `h` when it is an AudioFile (AudioFileError when it
// is closed); nullptr for any other object.
orvo::audio::SoundFile *file_of(nb::handle h);

// Registers AudioFile, open_audio, the format tables and meter_file.
void bind(nb::module_ &m);

} // namespace orvo::py::audio_files
