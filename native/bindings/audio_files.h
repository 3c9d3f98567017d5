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
    int in_use = 0; // renders or meterings reading or writing it now (changed under the interpreter lock)
};

// The open file behind `h` when it is an AudioFile (AudioFileError when it
// is closed; RuntimeError while a render uses it); nullptr for any other object.
orvo::audio::SoundFile *file_of(nb::handle h);

// For the length of a render or metering that reads or writes `h` without
// the interpreter lock: the file cannot be closed, sought or told meanwhile
// (from another thread, or a progress callback). `file` is nullptr when `h`
// is not an AudioFile.
class InUse {
public:
    explicit InUse(nb::handle h);
    ~InUse();
    InUse(const InUse &) = delete;
    InUse &operator=(const InUse &) = delete;
    orvo::audio::SoundFile *file = nullptr;

private:
    nb::object held_;
};

// Registers AudioFile, open_audio, the format tables and meter_file.
void bind(nb::module_ &m);

} // namespace orvo::py::audio_files
