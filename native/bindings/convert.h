// Conversions from Python objects shared by the binding files. They follow
// the interpreter's own rules: ints and objects with __index__ convert, a
// float is truncated toward zero, anything else is a TypeError, and a value
// that does not fit is an OverflowError.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

namespace orvo::py {

namespace nb = nanobind;

int64_t to_int64(nb::handle obj);
int32_t to_int32(nb::handle obj);
// An integer argument that must really be an integer (ints and objects with
// __index__; a float is a TypeError).
int64_t to_index64(nb::handle obj);
// A size: like to_int64, but negative values raise OverflowError
// "can't convert negative value to size_t".
uint64_t to_size(nb::handle obj);
// float(obj), as the interpreter computes it.
double to_double(nb::handle obj);

// bool(obj), as the interpreter computes it.
bool truthy(nb::handle obj);

// Whether `assert` statements run (false under `python -O`).
bool assertions_enabled();

// Raises AssertionError(message) while assertions run, else `fallback`.
[[noreturn]] void raise_check(PyObject *fallback, const std::string &message);

// The sample rates a plug-in may be given. Below 1 kHz some plug-ins never
// return from their first block (a limiter at 100 Hz); above 1.536 MHz
// (eight times 192 kHz) no audio file or converter is meant to go.
constexpr float kMinSampleRate = 1000.0f;
constexpr float kMaxSampleRate = 1536000.0f;
// The sample rate as the plug-in receives it: a number of Hz in
// kMinSampleRate..kMaxSampleRate (ValueError naming the rate and the range otherwise).
float check_sample_rate(nb::handle sample_rate);
// A block size of 1 .. 2**31-1 frames (ValueError otherwise).
int32_t check_block_size(nb::handle block_size);

// Address of a NumPy array's data.
int64_t data_address(nb::handle array);

// Turns the Python error currently set into a C++ exception nanobind passes on.
[[noreturn]] void raise_current();

} // namespace orvo::py
