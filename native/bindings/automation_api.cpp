/*
 * Turns Python automation lanes into entries of an AutomationHook, and the hook's record of sent
 * values back into Python arrays. On the way in, a lane is either a block of samples handed over
 * by address or an envelope copied into vectors; its shape and types are checked before the hook
 * sees it. A lane refused here is named by its position in the sequence. Both directions use
 * Python objects throughout and need the interpreter lock.
 */
#include "automation_api.h"

#include "convert.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo::py::automation {

using orvo::automation::Curve;

namespace {

// Never returns, which lets fill_hook leave `kind` unset on the branch that refuses an unknown
// curve.
[[noreturn]] void refuse(PyObject *type, std::size_t lane, const std::string &why) {
    PyErr_Format(type, "automation lane %zu: %s", lane, why.c_str());
    raise_current();
}

// An array.array of `code` holding `bytes`.
nb::object column(nb::handle array_type, const char *code, const void *data, std::size_t bytes) {
    nb::object col = array_type(code);
    col.attr("frombytes")(nb::bytes(static_cast<const char *>(data), bytes));
    return col;
}

} // namespace

// Lanes are added one at a time, so those before a refused lane are already in the hook when the
// error is raised.
void fill_hook(orvo::automation::AutomationHook &hook, nb::handle lanes) {
    std::size_t n = 0;
    for (nb::handle item : lanes) {
        if (!PyTuple_Check(item.ptr()) || (PyTuple_GET_SIZE(item.ptr()) != 4 && PyTuple_GET_SIZE(item.ptr()) != 3))
            refuse(PyExc_TypeError, n, "must be a tuple (index, curve, positions, values) or (index, \"samples\", array)");
        nb::tuple lane = nb::borrow<nb::tuple>(item);
        const int32_t index = to_int32(lane[0]);
        if (!PyUnicode_Check(lane[1].ptr()))
            refuse(PyExc_TypeError, n, "its curve must be a string");
        const std::string curve = nb::cast<std::string>(lane[1]);
        // Four items with "samples" do not match here and are refused below as an unknown curve.
        if (curve == "samples" && lane.size() == 3) {
            nb::handle array = lane[2];
            nb::object dtype = nb::getattr(array, "dtype", nb::none());
            // The data is read as native floats through a bare pointer, so the layout must match
            // exactly. A byte-swapped dtype prints as >f4, not float32, and is refused.
            if (dtype.is_none() || nb::cast<std::string>(nb::str(dtype)) != "float32" ||
                to_int64(array.attr("ndim")) != 1 || !truthy(array.attr("flags").attr("c_contiguous")))
                refuse(PyExc_TypeError, n, "its samples must be a C-contiguous 1-D float32 NumPy array");
            hook.add_samples(index, reinterpret_cast<const float *>(static_cast<intptr_t>(data_address(array))),
                             to_int64(array.attr("shape")[0]));
            ++n;
            continue;
        }
        Curve kind;
        if (curve == "linear")
            kind = Curve::Linear;
        else if (curve == "step")
            kind = Curve::Step;
        else if (curve == "exponential")
            kind = Curve::Exponential;
        else
            refuse(PyExc_ValueError, n, "curve \"" + curve + "\" is none of linear, step, exponential");
        if (lane.size() != 4)
            refuse(PyExc_TypeError, n, "an envelope is (index, curve, positions, values)");
        std::vector<int64_t> positions;
        std::vector<double> values;
        // to_index64 refuses floats, so a position of 1.5 is a TypeError and is not truncated.
        for (nb::handle p : lane[2])
            positions.push_back(to_index64(p));
        for (nb::handle v : lane[3])
            values.push_back(to_double(v));
        // Caught here to add the lane number to the hook's own message.
        try {
            hook.add_envelope(index, std::move(positions), std::move(values), kind);
        } catch (const std::invalid_argument &e) {
            refuse(PyExc_ValueError, n, e.what());
        }
        ++n;
    }
}

nb::tuple sent_columns(const orvo::automation::AutomationHook &hook) {
    const std::vector<orvo::automation::Sent> &sent = hook.sent();
    std::vector<int64_t> positions(sent.size());
    std::vector<int32_t> indexes(sent.size());
    std::vector<float> values(sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        positions[i] = sent[i].position;
        indexes[i] = sent[i].index;
        values[i] = sent[i].value;
    }
    nb::object array_type = nb::module_::import_("array").attr("array");
    // The type codes must match the element sizes of the vectors: 3 records give 24, 12 and 12
    // bytes.
    return nb::make_tuple(column(array_type, "q", positions.data(), positions.size() * sizeof(int64_t)),
                          column(array_type, "i", indexes.data(), indexes.size() * sizeof(int32_t)),
                          column(array_type, "f", values.data(), values.size() * sizeof(float)));
}

} // namespace orvo::py::automation
