// Chunked reads and writes of an open soundfile.SoundFile for the render
// loop. When orvo_vst._sndfile_bridge.direct_handle gives the file's libsndfile
// handle, a chunk is read or written by calling libsndfile directly, with
// exactly the calls (and in the order) that SoundFile.read(out=...) and
// SoundFile.write make, so the file's bytes and position are the same; no
// Python object is made and the interpreter lock is released meanwhile.
// Otherwise the file's own read and write methods are called, with argument
// tuples and dicts made once.
#pragma once

#include "render_io.h"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace orvo::py::render_stream {

namespace nb = nanobind;

class Stream {
  public:
    // `buffer`: the C-contiguous (rows, channels) NumPy array of `type`
    // chunks are read into or written from; `writing`: an output file.
    Stream(nb::handle file, nb::handle buffer, int64_t rows, render_io::Sample type, bool writing);
    // Reads from the file's position until the buffer is full or the file
    // ends; returns the rows read.
    int64_t fill();
    // Writes rows [first, end) of the buffer.
    void write(int64_t first, int64_t end);
    // Whether chunks go to libsndfile directly.
    bool direct() const { return sndfile_ != nullptr; }

  private:
    using Seek = int64_t (*)(void *, int64_t, int);
    using Error = int (*)(void *);
    using Io = int64_t (*)(void *, void *, int64_t);

    int64_t move_rows(int64_t first, int64_t count);
    int64_t read_direct(int64_t first, int64_t count);
    void write_direct(int64_t first, int64_t count);
    int64_t seek(int64_t frames, int whence);
    void check(int code);
    void check_open();

    nb::object file_, buffer_, method_, whole_args_, whole_kwargs_;
    nb::object handle_attr_, handle_; // the attribute holding the open handle, and its value
    void *sndfile_ = nullptr;
    int64_t *info_frames_ = nullptr; // SF_INFO.frames of the SoundFile
    bool seekable_ = false;
    Seek seek_ = nullptr;
    Error error_ = nullptr;
    Io io_ = nullptr;
    char *data_ = nullptr;
    int64_t rows_ = 0, row_bytes_ = 0;
};

} // namespace orvo::py::render_stream
