/*
 * Turns Python event lists and tempo rows into the C++ structures the engine plays from.
 * fill_schedule picks between two routes: an object with a `positions` attribute that is neither
 * list nor tuple goes to fill_packed, which borrows three buffers and hands them over in one call,
 * and anything else is walked as pairs. Both routes check Python types and sizes here, leave the
 * checks on values to the schedule, and turn its std::invalid_argument into a ValueError. Buffers
 * stay borrowed until the packed route returns or throws.
 */
#include "events_api.h"

#include "convert.h"

#include <stdexcept>

namespace orvo::py::events {

// The tempo map given as (position, ppq, bpm, numerator, denominator, bar_ppq) rows.
std::vector<orvo::render::TempoPoint> tempo_points(nb::handle rows) {
    // Rows keep the order they arrive in and are neither sorted nor checked against each other.
    // Columns are read by position, so (48000, 2.0, 120.0, 4, 4, 0.0) gives position 48000 and bpm
    // 120; columns after the sixth are ignored.
    std::vector<orvo::render::TempoPoint> map;
    for (nb::handle row : rows) {
        nb::sequence r = nb::borrow<nb::sequence>(row);
        orvo::render::TempoPoint p;
        p.position = to_index64(r[0]);
        p.ppq = to_double(r[1]);
        p.bpm = to_double(r[2]);
        p.numerator = to_int32(r[3]);
        p.denominator = to_int32(r[4]);
        p.bar_ppq = to_double(r[5]);
        map.push_back(p);
    }
    return map;
}

namespace {

// A buffer held for as long as the schedule is filled from it.
struct HeldBuffer {
    Py_buffer view{};
    // Set once the buffer is acquired, so the destructor releases exactly what was taken. Copying
    // is deleted because two owners would release one view twice.
    bool held = false;
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer &) = delete;
    HeldBuffer &operator=(const HeldBuffer &) = delete;
    ~HeldBuffer() {
        if (held)
            PyBuffer_Release(&view);
    }
};

// events.<name> as a contiguous buffer; `int64` asks for 64-bit signed items.
void hold(nb::handle events, const char *name, bool int64, HeldBuffer &out) {
    nb::object obj = events.attr(name);
    if (PyObject_GetBuffer(obj.ptr(), &out.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "events.%s must be a contiguous buffer (%s), not %s", name,
                     int64 ? "array('q')" : "bytes or bytearray", Py_TYPE(obj.ptr())->tp_name);
        raise_current();
    }
    // Must come before the format check, so that a buffer refused there is still released on the
    // way out.
    out.held = true;
    if (!int64)
        return;
    // A null format means unsigned bytes in the buffer protocol. One native or little-endian
    // prefix is skipped, so "<q" passes, while ">q" is refused. The item size is tested as well
    // because 'l' is four bytes wide on some platforms.
    const char *format = out.view.format ? out.view.format : "B";
    if (*format == '@' || *format == '=' || *format == '<')
        ++format;
    if (out.view.itemsize != 8 || (format[0] != 'q' && format[0] != 'l') || format[1] != '\0') {
        PyErr_Format(PyExc_TypeError, "events.%s must hold 64-bit integers (array('q')), not items of format '%s'",
                     name, out.view.format ? out.view.format : "B");
        raise_current();
    }
}

// Events packed in three buffers (an orvo_vst.midi.EventList, or any object
// with these attributes): positions and ends as int64, data as bytes.
void fill_packed(orvo::events::Schedule &schedule, nb::handle events) {
    HeldBuffer positions, ends, data;
    hold(events, "positions", true, positions);
    hold(events, "ends", true, ends);
    hold(events, "data", false, data);
    // view.len counts bytes: 24 bytes of positions are 3 events.
    const std::size_t count = static_cast<std::size_t>(positions.view.len / 8);
    // add_packed takes a single count for both arrays, so with 3 positions and 2 ends it would be
    // told to read an end past its buffer.
    if (static_cast<std::size_t>(ends.view.len / 8) != count) {
        PyErr_Format(PyExc_ValueError, "events.ends holds %zd items for %zu positions: give one end per event",
                     ends.view.len / 8, count);
        raise_current();
    }
    try {
        schedule.add_packed(static_cast<const int64_t *>(positions.view.buf), static_cast<const int64_t *>(ends.view.buf),
                            count, static_cast<const uint8_t *>(data.view.buf),
                            static_cast<std::size_t>(data.view.len));
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        raise_current();
    }
}

} // namespace

void fill_schedule(orvo::events::Schedule &schedule, nb::handle events) {
    // Lists and tuples are ruled out first, so plain sequences skip the attribute lookup.
    if (!PyList_Check(events.ptr()) && !PyTuple_Check(events.ptr()) && nb::hasattr(events, "positions")) {
        fill_packed(schedule, events);
        return;
    }
    // The pair route needs an object with a length; without one Python has already set the error
    // that is raised here.
    const Py_ssize_t count = PyObject_Length(events.ptr());
    if (count < 0)
        raise_current();
    schedule.reserve(static_cast<std::size_t>(count), static_cast<std::size_t>(count) * 3);
    std::size_t index = 0;
    for (nb::handle item : events) {
        nb::object position, data;
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
            PyErr_Format(PyExc_TypeError,
                         "event %zu must be a (sample position, bytes) pair, not %s", index,
                         Py_TYPE(item.ptr())->tp_name);
            raise_current();
        }
        // PyTuple_GET_ITEM lends its reference; borrow takes one of its own, which keeps the bytes
        // alive while add reads them through a raw pointer.
        position = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        data = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        if (!PyBytes_Check(data.ptr())) {
            PyErr_Format(PyExc_TypeError, "event %zu: its message must be bytes, not %s", index,
                         Py_TYPE(data.ptr())->tp_name);
            raise_current();
        }
        try {
            // When event 5 is refused, add has already been called for events 0 to 4. The index is
            // passed along with each message.
            schedule.add(to_index64(position), reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(data.ptr())),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())), index);
        } catch (const std::invalid_argument &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
            raise_current();
        }
        ++index;
    }
}

} // namespace orvo::py::events
