// The sample types of a render's file I/O.
//
// The plain algorithm reads float64, narrows to float32 and writes float32.
// Some files may instead be read in their own sample type (16-bit PCM as
// int16, 32-bit PCM as int32, float as float32) and PCM outputs written as
// integers, converted natively (sample_io.h), when a probe through this
// libsndfile shows that this gives exactly the same samples.
#pragma once

#include <file_render.h>

#include <nanobind/nanobind.h>

namespace orvo::py::render_io {

namespace nb = nanobind;

using Sample = orvo::render::Sample;

// NumPy dtype name of a sample type.
const char *dtype_of(Sample s);

struct SampleTypes {
    Sample read = Sample::Float64;
    Sample write = Sample::Float32;
};

// The types to read `in_file` and write `out_file` with (open soundfile
// objects); the float path for anything that is not known to be exact.
SampleTypes sample_types(nb::handle in_file, nb::handle out_file);

} // namespace orvo::py::render_io
