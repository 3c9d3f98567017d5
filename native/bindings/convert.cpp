/*
 * Converts Python arguments to C++ numbers and checks them, reporting failure as a Python
 * exception. The integer conversions all pass through to_int64, and the narrower ones add their
 * own range test to its result. Errors take one path: a Python error is set, then raise_current
 * throws it as a C++ exception. All of it needs the interpreter lock.
 */
#include "convert.h"

#include <cmath>

namespace orvo::py {

namespace {

[[noreturn]] void type_error(nb::handle obj) {
    PyErr_Format(PyExc_TypeError, "an integer is required (got type %s)",
                 Py_TYPE(obj.ptr())->tp_name);
    raise_current();
}

} // namespace

// A Python error must already be set, as python_error picks up the current one.
[[noreturn]] void raise_current() { throw nb::python_error(); }

int64_t to_int64(nb::handle obj) {
    PyObject *o = obj.ptr();
    // Exact ints take this short path; subclasses such as bool go through __index__ below.
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
            raise_current();
        }
        return static_cast<int64_t>(v);
    }
    if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        // Tested first to give NaN a ValueError; infinity fails the range test below and is an
        // OverflowError.
        if (std::isnan(d)) {
            PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
            raise_current();
        }
        double t = std::trunc(d);
        // Both bounds are exact doubles. The upper one is 2**63 and excluded, because 2**63 - 1
        // has no double of its own.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
            raise_current();
        }
        return static_cast<int64_t>(t);
    }
    PyObject *as_int = nullptr;
    // __index__ is preferred; an object with only __int__, such as a Decimal, is converted by
    // that.
    if (PyIndex_Check(o)) {
        as_int = PyNumber_Index(o);
    } else if (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_int) {
        as_int = PyNumber_Long(o);
    } else {
        type_error(obj);
    }
    if (!as_int)
        raise_current();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_int, &overflow);
    // Released before the checks, so no raise below leaks it.
    Py_DECREF(as_int);
    // -1 is also a valid result, so the error state decides.
    if (v == -1 && PyErr_Occurred())
        raise_current();
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        raise_current();
    }
    return static_cast<int64_t>(v);
}

int64_t to_index64(nb::handle obj) {
    if (!PyLong_Check(obj.ptr()) && !PyIndex_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "an integer is required (got type %s)",
                     Py_TYPE(obj.ptr())->tp_name);
        raise_current();
    }
    return to_int64(obj);
}

int32_t to_int32(nb::handle obj) {
    int64_t v = to_int64(obj);
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, v < INT32_MIN ? "signed integer is less than minimum"
                                                           : "signed integer is greater than maximum");
        raise_current();
    }
    return static_cast<int32_t>(v);
}

uint64_t to_size(nb::handle obj) {
    int64_t v = to_int64(obj);
    if (v < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        raise_current();
    }
    return static_cast<uint64_t>(v);
}

double to_double(nb::handle obj) {
    double d = PyFloat_AsDouble(obj.ptr());
    if (d == -1.0 && PyErr_Occurred())
        raise_current();
    return d;
}

// The interface's data entry is a pair of address and read-only flag; the address is taken.
int64_t data_address(nb::handle array) {
    return nb::cast<int64_t>(nb::tuple(array.attr("__array_interface__")["data"])[0]);
}

bool truthy(nb::handle obj) {
    int t = PyObject_IsTrue(obj.ptr());
    if (t < 0)
        raise_current();
    return t != 0;
}

bool assertions_enabled() {
    // Read once and kept, as the flag is fixed when the interpreter starts.
    static const bool enabled = [] {
        nb::object flags = nb::module_::import_("sys").attr("flags");
        return nb::cast<int>(flags.attr("optimize")) == 0;
    }();
    return enabled;
}

void raise_check(PyObject *fallback, const std::string &message) {
    PyErr_SetString(assertions_enabled() ? PyExc_AssertionError : fallback, message.c_str());
    raise_current();
}


float check_sample_rate(nb::handle sample_rate) {
    const double rate = to_double(sample_rate);
    const float narrow = static_cast<float>(rate);
    // Tests the narrowed value, the one passed on: 1536000.01 rounds to 1536000 and is accepted.
    // NaN fails the comparisons.
    if (!(std::isfinite(narrow) && narrow >= kMinSampleRate && narrow <= kMaxSampleRate)) {
        // Held in a variable because the text pointer below belongs to it.
        nb::object shown = nb::repr(sample_rate);
        PyErr_Format(PyExc_ValueError,
                     "sample_rate must be a finite number of Hz from %d to %d (such as 44100 or 48000), "
                     "not %s",
                     static_cast<int>(kMinSampleRate), static_cast<int>(kMaxSampleRate),
                     PyUnicode_AsUTF8(shown.ptr()));
        raise_current();
    }
    return narrow;
}

int32_t check_block_size(nb::handle block_size) {
    // Read as 64 bits first, so 2**31 gets this function's ValueError. A float is truncated: 512.9
    // gives 512.
    const int64_t n = to_int64(block_size);
    if (n < 1 || n > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "block_size must lie in 1..%d frames, not %lld", INT32_MAX,
                     static_cast<long long>(n));
        raise_current();
    }
    return static_cast<int32_t>(n);
}

} // namespace orvo::py
