#include "events_api.h"

#include "convert.h"

#include <stdexcept>

namespace orvo::py::events {

// The tempo map given as (position, ppq, bpm, numerator, denominator, bar_ppq) rows.
std::vector<orvo::render::TempoPoint> tempo_points(nb::handle rows) {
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

void fill_schedule(orvo::events::Schedule &schedule, nb::handle events) {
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
        position = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        data = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        if (!PyBytes_Check(data.ptr())) {
            PyErr_Format(PyExc_TypeError, "event %zu: its message must be bytes, not %s", index,
                         Py_TYPE(data.ptr())->tp_name);
            raise_current();
        }
        try {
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
