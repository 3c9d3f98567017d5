// EffectUnit state: programs and their names, chunks, and get_state /
// set_state, the whole state of a plug-in as bytes.
#include "unit_api.h"

#include <unit_state.h>

#include <nanobind/stl/string.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orvo::py::unit {

namespace {

using orvo::unit_state::ChunkStatus;
using orvo::unit_state::State;
using orvo::unit_state::StateKind;
namespace vst2 = orvo::vst2;

// PyCapsule_IsValid compares this name, so another object stored under the attribute is not
// mistaken for the chunk copy. The capsule keeps only the pointer, hence a text with static
// lifetime.
constexpr const char *kChunkCopyName = "orvo_vst.effect_unit.chunk_copy";

[[noreturn]] void raise_error(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    raise_current();
}

// "plug-in 'Name' (path)", for messages.
std::string plugin_label(Unit &u) {
    const std::string name = request_text(u, vst2::effGetEffectName, 0);
    nb::object path = nb::str(nb::object(nb::find(&u).attr("_path_to_lib")));
    return "plug-in '" + name + "' (" + nb::cast<std::string>(path) + ")";
}

void warn(Unit &u, const std::string &message) {
    nb::find(&u).attr("logger").attr("warning")(nb::str(message.data(), message.size()));
}

void require_chunks(Unit &u, const char *what) {
    u.require_open();
    if (!with_plugin(u, [&] { return orvo::unit_state::has_chunks(u.core); }))
        raise_error(PyExc_RuntimeError,
                    std::string(what) + ": " + plugin_label(u) +
                        " keeps no chunk (its flags lack effFlagsProgramChunks, 32): use "
                        "get_state()/set_state() or its parameters instead");
}

// The bytes of a bytes-like object of at most `limit` bytes (larger ones are
// refused before anything is copied).
std::vector<char> bytes_of(nb::handle data, const char *what, uint64_t limit) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s takes bytes (or another contiguous bytes-like object), not %s",
                     what, Py_TYPE(data.ptr())->tp_name);
        raise_current();
    }
    const uint64_t size = static_cast<uint64_t>(view.len);
    // A size equal to the limit is still accepted. The view is released before raising, since an
    // unreleased one would keep the object locked, for instance a bytearray from being resized.
    if (size > limit) {
        PyBuffer_Release(&view);
        raise_error(PyExc_ValueError, std::string(what) + ": " + std::to_string(size) +
                                          " bytes are more than the 256 MB a chunk may have");
    }
    const char *p = static_cast<const char *>(view.buf);
    std::vector<char> out;
    try {
        out.assign(p, p + size);
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return out;
}

// The host-owned copy of the last chunk given to the plug-in. It lives in a
// capsule that the unit keeps alive until after its destructor has closed
// the plug-in (the instance dictionary is cleared before that).
std::vector<char> &held_chunk(Unit &u) {
    nb::handle self = nb::find(&u);
    // On the first call the attribute is missing and None stands in, which is no valid capsule, so
    // a vector is created; later calls find the same one.
    nb::object existing = nb::getattr(self, "_chunk_copy", nb::none());
    if (PyCapsule_IsValid(existing.ptr(), kChunkCopyName))
        return *static_cast<std::vector<char> *>(PyCapsule_GetPointer(existing.ptr(), kChunkCopyName));
    // The unique_ptr frees the vector if no capsule can be made; release() hands it over only once
    // the capsule, with its deleter, exists. There is thus one owner at each point.
    auto copy = std::make_unique<std::vector<char>>();
    nb::object capsule = nb::steal(PyCapsule_New(copy.get(), kChunkCopyName, [](PyObject *c) {
        delete static_cast<std::vector<char> *>(PyCapsule_GetPointer(c, kChunkCopyName));
    }));
    if (!capsule)
        raise_current();
    std::vector<char> *held = copy.release();
    // _keep_alive gives the lifetime; the attribute on the next line only lets later calls find
    // the capsule, and may vanish earlier without freeing the bytes.
    self.attr("_keep_alive")(capsule); // lives until the unit is gone
    self.attr("_chunk_copy") = capsule;
    return *held;
}

// Gives `bytes` to the plug-in and keeps them as the held copy.
// Sizes are checked by the caller (at most kMaxChunkBytes).
void give_chunk(Unit &u, std::vector<char> bytes, bool program) {
    std::vector<char> &held = held_chunk(u);
    with_plugin(u, [&] { orvo::unit_state::write_chunk(u.core, program, bytes); });
    // Swapping vectors exchanges their storage without moving the elements, so the bytes just
    // written keep their address inside the held copy. The old bytes outlive the write and go when
    // the parameter is destroyed. Bank and program chunks share this one holder, so either
    // replaces the other.
    held.swap(bytes); // the previous copy is released now
}

// Returns the chunk on Ok; any other status becomes a RuntimeError naming the plug-in and the
// reported size. The message is composed after with_plugin has ended, because plugin_label makes a
// request of its own.
std::vector<char> take_chunk(Unit &u, bool program) {
    std::vector<char> out;
    int64_t size = 0;
    const ChunkStatus status =
        with_plugin(u, [&] { return orvo::unit_state::read_chunk(u.core, program, out, size); });
    if (status == ChunkStatus::Ok)
        return out;
    std::string answer = plugin_label(u) + " answered effGetChunk (" + (program ? "program" : "bank") + ") ";
    switch (status) {
    case ChunkStatus::NullPointer:
        answer += "with no memory (a null pointer) for " + std::to_string(size) + " bytes: it gave no chunk";
        break;
    case ChunkStatus::NegativeSize:
        answer += "with the negative size " + std::to_string(size) + ": it gave no chunk";
        break;
    default:
        answer += "with a chunk of " + std::to_string(size) +
                  " bytes, larger than the 256 MB the host accepts: nothing was copied";
        break;
    }
    raise_error(PyExc_RuntimeError, answer);
}

nb::bytes get_chunk(Unit &u, bool program) {
    require_chunks(u, "get_chunk");
    std::vector<char> chunk = take_chunk(u, program);
    return nb::bytes(chunk.data(), chunk.size());
}

void set_chunk(Unit &u, nb::handle data, bool program) {
    require_chunks(u, "set_chunk");
    // bytes_of is evaluated before give_chunk runs, so wrong types and oversized data are refused
    // first; this is the size check give_chunk relies on.
    give_chunk(u, bytes_of(data, "set_chunk", orvo::unit_state::kMaxChunkBytes), program);
}

int32_t get_program(Unit &u) {
    u.require_open();
    return static_cast<int32_t>(dispatch(u, vst2::effGetProgram, 0, 0, nullptr, 0.0f));
}

void set_program(Unit &u, nb::handle value) {
    u.require_open();
    // Kept in 64 bits until the range check: 4294967296 cut to 32 bits would be 0 and select the
    // first program.
    const int64_t wanted = to_index64(value);
    const int32_t count = record_of(u).num_programs;
    // Handled apart because the range message below would otherwise read [0..-1]. With 8 programs,
    // 0 to 7 pass.
    if (count <= 0)
        raise_error(PyExc_ValueError, plugin_label(u) + " has no programs (programs_num is " +
                                          std::to_string(count) + ")");
    if (wanted < 0 || wanted >= count)
        raise_error(PyExc_ValueError, "program " + std::to_string(wanted) + " is out of range - [0.." +
                                          std::to_string(count - 1) + "] of " + plugin_label(u));
    const int32_t now = with_plugin(
        u, [&] { return orvo::unit_state::switch_program(u.core, static_cast<int32_t>(wanted)); });
    // switch_program returns the number the plug-in reports afterwards; a plug-in that ignored the
    // switch is caught here, and no switch back is tried.
    if (now != wanted)
        raise_error(PyExc_RuntimeError, plugin_label(u) + " reports program " + std::to_string(now) +
                                            " after being switched to program " + std::to_string(wanted));
}

nb::list program_names(Unit &u) {
    u.require_open();
    // All names are collected in one pass, so no other call gets in between while a plug-in that
    // needs its programs selected one by one is stepped through them; the Python strings are made
    // afterwards.
    const std::vector<std::string> names =
        with_plugin(u, [&] { return orvo::unit_state::program_names(u.core); });
    nb::list out;
    for (const std::string &name : names)
        out.append(nb::str(name.data(), name.size()));
    return out;
}

nb::str get_program_name(Unit &u) {
    u.require_open();
    const std::string name = request_text(u, vst2::effGetProgramName, 0);
    return nb::str(name.data(), name.size());
}

void set_program_name(Unit &u, const std::string &name) {
    u.require_open();
    // Counts bytes, not characters: an 'é' takes two, so twelve of them already make 24. The check
    // also guards the memcpy below, which copies name.size() bytes into the text area.
    if (name.size() > orvo::unit_state::kMaxProgramName)
        raise_error(PyExc_ValueError, "program name '" + name + "' is " + std::to_string(name.size()) +
                                          " bytes long in UTF-8: a plug-in keeps at most 24 characters");
    with_plugin(u, [&] {
        // Zeroing first supplies the closing zero, as the copy brings only the name's own bytes.
        std::memset(u.core.text_area, 0, orvo::text::kTextAreaSize);
        std::memcpy(u.core.text_area, name.data(), name.size());
        u.core.dispatch(vst2::effSetProgramName, 0, 0, u.core.text_area, 0.0f);
    });
}

// Widening to a Python float exposes the float32 rounding: 0.1f comes out as 0.10000000149011612.
nb::list floats(const std::vector<float> &values) {
    nb::list out;
    for (float v : values)
        out.append(nb::float_(v));
    return out;
}

// Fills a State either with the bank chunk or with program number and parameter values, depending
// on the chunk flag, then encodes it. The unique id and version go in both times, because
// set_state compares them.
nb::bytes get_state(Unit &u) {
    u.require_open();
    State state;
    const orvo::unit::RecordFields record = record_of(u);
    state.unique_id = record.unique_id;
    state.plugin_version = record.version;
    if (record.flags & vst2::effFlagsProgramChunks) {
        state.kind = StateKind::Chunk;
        state.chunk = take_chunk(u, false);
    } else {
        state.kind = StateKind::Parameters;
        // Program number and values are read in one pass so that they belong to the same moment.
        // Without programs the request is skipped and state.program keeps its default.
        with_plugin(u, [&] {
            if (u.core.effect->numPrograms > 0)
                state.program = static_cast<int32_t>(u.core.dispatch(vst2::effGetProgram, 0, 0, nullptr, 0.0f));
            state.values = orvo::unit_state::read_parameters(u.core);
        });
    }
    const std::vector<char> bytes = orvo::unit_state::encode_state(state);
    return nb::bytes(bytes.data(), bytes.size());
}

// Runs every refusal before the first write, so a rejected state is not loaded even in part. force
// lifts the checks on unique id, parameter count and value range, but not the decoding nor the
// chunk flag.
nb::list set_state(Unit &u, nb::handle data, bool force) {
    u.require_open();
    State state;
    {
        // The header's size is added to the chunk limit so that a state holding the largest
        // allowed chunk still loads. The enclosing block frees these raw bytes before the plug-in
        // is given the decoded state.
        const std::vector<char> bytes = bytes_of(
            data, "set_state", orvo::unit_state::kMaxChunkBytes + orvo::unit_state::kStateHeaderBytes);
        const std::string wrong = orvo::unit_state::decode_state(bytes.data(), bytes.size(), state);
        if (!wrong.empty())
            raise_error(PyExc_ValueError, "set_state: the data cannot be loaded: " + wrong);
    }
    const orvo::unit::RecordFields effect = record_of(u);
    if (state.unique_id != effect.unique_id && !force)
        raise_error(PyExc_ValueError,
                    "set_state: the state belongs to the plug-in with unique id " + std::to_string(state.unique_id) +
                        ", not to " + plugin_label(u) + " (unique id " + std::to_string(effect.unique_id) +
                        "): pass force=True to load it anyway");
    // Not open to force: a plug-in without chunks has nothing to take it. The reverse case, a
    // parameter state for a plug-in with chunks, is let through.
    if (state.kind == StateKind::Chunk && !(effect.flags & vst2::effFlagsProgramChunks))
        raise_error(PyExc_ValueError, "set_state: the state holds a chunk, but " + plugin_label(u) +
                                          " keeps no chunk: it is the state of another plug-in");
    if (state.kind == StateKind::Parameters && state.values.size() != static_cast<std::size_t>(effect.num_params) &&
        !force)
        raise_error(PyExc_ValueError, "set_state: the state holds " + std::to_string(state.values.size()) +
                                          " parameters, " + plugin_label(u) + " has " +
                                          std::to_string(effect.num_params) +
                                          ": pass force=True to set the ones both have");
    if (state.kind == StateKind::Parameters && !force) {
        // A normalised value outside 0..1 (or NaN) is a damaged state: no plug-in
        // is asked to take it unless the caller insists.
        for (std::size_t i = 0; i < state.values.size(); ++i) {
            const float v = state.values[i];
            // Written as the accepted range rather than as two tests for being outside it, because
            // NaN fails both comparisons and must reach the error.
            if (v >= 0.0f && v <= 1.0f)
                continue;
            char shown[48];
            std::snprintf(shown, sizeof shown, "%g", static_cast<double>(v));
            const bool known = i < static_cast<std::size_t>(u.core.num_params());
            const std::string name =
                known ? " ('" + request_text(u, vst2::effGetParamName, static_cast<int32_t>(i)) + "')" : "";
            raise_error(PyExc_ValueError, "set_state: parameter " + std::to_string(i) + name + " of the state holds " +
                                              shown + ", outside the normalised range 0..1 (the state is damaged): "
                                              "pass force=True to load it anyway");
        }
    }
    // Comes after the checks, so a refused state logs no version warning; a different version
    // alone does not stop the load.
    if (state.plugin_version != effect.version)
        warn(u, "set_state: the state was saved by version " + std::to_string(state.plugin_version) + " of " +
                    plugin_label(u) + ", which is now version " + std::to_string(effect.version));
    if (state.kind == StateKind::Chunk) {
        give_chunk(u, std::move(state.chunk), false);
    } else {
        with_plugin(u, [&] {
            // The program is switched first because selecting one brings in its own parameter
            // values, which would overwrite those written before. A stored number outside the
            // plug-in's range is skipped, and the values then go to the current program.
            if (state.program >= 0 && state.program < u.core.effect->numPrograms)
                orvo::unit_state::switch_program(u.core, state.program);
            orvo::unit_state::write_parameters(u.core, state.values);
        });
    }
    // Read back on both paths, since a plug-in may round or limit what it was given; the list can
    // thus differ from the stored values.
    return floats(with_plugin(u, [&] { return orvo::unit_state::read_parameters(u.core); }));
}

constexpr const char *kResumeNote =
    "A plug-in that was never resumed (effMainsChanged 1) is resumed and suspended\n"
    "again around the chunk request: JUCE builds serialise uninitialised fields\n"
    "otherwise. The unit still counts as never resumed afterwards.";

} // namespace

void bind_state(nb::class_<Unit> &cls) {
    using namespace nb::literals;
    // The empty body is enough: the keep_alive policy does the work, tying argument 2 to the life
    // of argument 1, the unit. held_chunk relies on it.
    cls.def("_keep_alive", [](nb::handle, nb::handle) {}, "patient"_a, nb::keep_alive<1, 2>(),
            "Keep `patient` alive until the unit itself is gone (after its plug-in is closed).");
    cls.def_prop_rw("program", &get_program, &set_program,
                    nb::for_setter(nb::sig("def program(self, value: int, /) -> None")),
                    "The current program's number (effGetProgram). Setting it switches the\n"
                    "plug-in (effBeginSetProgram, effSetProgram, effEndSetProgram) and checks\n"
                    "the switch; a number outside 0..programs_num-1 is a ValueError.");
    cls.def("program_names", &program_names,
            "The name of every program (effGetProgramNameIndexed; for a plug-in that does\n"
            "not answer it, each program is selected and its name read, and the current\n"
            "program is selected again).");
    cls.def_prop_rw("program_name", &get_program_name, &set_program_name,
                    "The current program's name. A new name has at most 24 characters (UTF-8\n"
                    "bytes); a longer one is a ValueError.");
    std::string chunk_doc =
        "The plug-in's chunk as bytes (effGetChunk): the bank, or with program=True the\n"
        "current program. The plug-in's memory is copied at once. A plug-in without\n"
        "the chunk flag (effFlagsProgramChunks), a null pointer, a negative size or a\n"
        "chunk beyond 256 MB raise RuntimeError.\n";
    // The joined text is a temporary gone after this statement, so this relies on nanobind copying
    // the docstring.
    cls.def("get_chunk", &get_chunk, "program"_a = false, (chunk_doc + kResumeNote).c_str());
    cls.def("set_chunk", &set_chunk, nb::sig("def set_chunk(self, data: bytes | bytearray | memoryview, program: bool = False) -> None"),
            "data"_a, "program"_a = false,
            "Give the plug-in a chunk (effSetChunk between effBeginSetProgram and\n"
            "effEndSetProgram): the bank, or with program=True the current program. The\n"
            "host keeps its copy of the bytes until the next chunk or until the plug-in\n"
            "is closed. RuntimeError for a plug-in without the chunk flag; ValueError for\n"
            "a chunk beyond 256 MB.");
    std::string state_doc =
        "The plug-in's whole state as bytes: its bank chunk when it has the chunk flag,\n"
        "else every parameter's normalised value and the program number. The bytes\n"
        "carry the plug-in's unique id and version; set_state() takes them back.\n";
    cls.def("get_state", &get_state, (state_doc + kResumeNote).c_str());
    cls.def("set_state", &set_state,
            nb::sig("def set_state(self, data: bytes | bytearray | memoryview, force: bool = False) -> list[float]"), "data"_a, "force"_a = false,
            "Load a state made by get_state(). A state of another plug-in (other unique id),\n"
            "with another parameter count, or with a value outside 0..1 (or NaN) is a\n"
            "ValueError naming what is wrong unless force=True; another\n"
            "version of the same plug-in is logged as a warning. Returns every parameter's\n"
            "normalised value read back afterwards: the values the plug-in accepted.");
}

} // namespace orvo::py::unit
