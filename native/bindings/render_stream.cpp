// Chunked reads and writes of an open soundfile.SoundFile (see render_stream.h).
#include "render_stream.h"

#include "convert.h"

#include <string>

namespace orvo::py::render_stream {

using namespace nb::literals;

namespace {

// sf_seek's `whence` (stdio's values).
constexpr int kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2;
// Index of each libsndfile function in direct_handle's tuple of addresses.
enum Fn : int { kSfSeek, kSfError, kReadShort, kReadInt, kReadFloat, kReadDouble, kWriteShort };

// The write functions sit in the address tuple in the same order as the read ones, so one offset
// (6 - 2 = 4) turns a read index into a write index. Writing Float32 gives 2 + 2 + 4 = 8. Writing
// Float64 gives 9, so the tuple needs ten entries.
int io_index(render_io::Sample type, bool writing) {
    int i = kReadShort;
    switch (type) {
    case render_io::Sample::Int16:
        break;
    case render_io::Sample::Int32:
        i += 1;
        break;
    case render_io::Sample::Float32:
        i += 2;
        break;
    case render_io::Sample::Float64:
        i += 3;
        break;
    }
    return writing ? i + (kWriteShort - kReadShort) : i;
}

std::size_t bytes_of(render_io::Sample type) {
    switch (type) {
    case render_io::Sample::Int16:
        return 2;
    case render_io::Sample::Int32:
    case render_io::Sample::Float32:
        return 4;
    case render_io::Sample::Float64:
        break;
    }
    return 8;
}

// The exception is built first and then set as the pending Python error with its own type, so the
// caller sees soundfile's own class. The interpreter lock must be held.
[[noreturn]] void raise_soundfile(const char *cls, nb::handle arg) {
    nb::object error = nb::module_::import_("soundfile").attr(cls)(arg);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    raise_current();
}

// A libsndfile error pending after a call: soundfile raises it at that point.
struct Failed {
    // A nonzero sf_error code, or -1 from write_direct for a short write, which write() reports
    // differently.
    int code;
};

} // namespace

Stream::Stream(nb::handle file, nb::handle buffer, int64_t rows, render_io::Sample type, bool writing)
    : file_(nb::borrow(file)), buffer_(nb::borrow(buffer)), rows_(rows) {
    method_ = file.attr(writing ? "write" : "read");
    // SoundFile.write takes the array as a positional argument, read takes it as the keyword
    // `out`. Only calls on the whole buffer can use these prebuilt arguments.
    whole_args_ = writing ? nb::make_tuple(buffer) : nb::tuple();
    nb::dict kwargs;
    if (!writing)
        kwargs["out"] = buffer;
    whole_kwargs_ = std::move(kwargs);
    const int64_t channels = nb::cast<int64_t>(buffer.attr("shape")[1]);
    // Stereo Float32 gives 2 * 4 = 8 bytes per row.
    row_bytes_ = channels * static_cast<int64_t>(bytes_of(type));
    // buffer_ holds a reference to the array, so this address stays valid as long as the array
    // keeps its memory.
    data_ = reinterpret_cast<char *>(static_cast<intptr_t>(data_address(buffer)));

    nb::object direct = nb::module_::import_("orvo_vst._sndfile_bridge").attr("direct_handle")(file);
    if (direct.is_none())
        return;
    // Layout of the tuple: 0 the attribute name, 1 the handle object expected there, 2 the SNDFILE
    // address, 3 the address of the frame count, 4 whether the file can seek, 5 the function
    // addresses.
    nb::tuple parts = nb::borrow<nb::tuple>(direct);
    nb::tuple fns = nb::borrow<nb::tuple>(parts[5]);
    auto address = [](nb::handle h) { return reinterpret_cast<void *>(static_cast<intptr_t>(to_int64(h))); };
    handle_attr_ = nb::borrow(parts[0]);
    handle_ = nb::borrow(parts[1]);
    info_frames_ = static_cast<int64_t *>(address(parts[3]));
    seekable_ = truthy(parts[4]);
    seek_ = reinterpret_cast<Seek>(address(fns[static_cast<int>(kSfSeek)]));
    error_ = reinterpret_cast<Error>(address(fns[static_cast<int>(kSfError)]));
    io_ = reinterpret_cast<Io>(address(fns[io_index(type, writing)]));
    // A non-null sndfile_ is what makes direct() true. After the early return above it stays null,
    // and the Python methods are used.
    sndfile_ = address(parts[2]);
}

// The raw SNDFILE pointer may be used only while the file still holds the same handle object, so
// this must run before each direct chunk. handle_ owns a reference, so no other object can turn up
// at that address and pass the comparison.
void Stream::check_open() {
    PyObject *now = PyObject_GetAttr(file_.ptr(), handle_attr_.ptr());
    if (!now)
        raise_current();
    const bool open = now == handle_.ptr();
    Py_DECREF(now);
    if (!open)
        raise_soundfile("SoundFileRuntimeError", nb::str("I/O operation on closed file"));
}

// Both called without the interpreter lock; a pending error throws Failed.
void Stream::check(int code) {
    // A C++ exception carries the code out because no Python error may be set while the lock is
    // released.
    if (code != 0)
        throw Failed{code};
}

int64_t Stream::seek(int64_t frames, int whence) {
    const int64_t position = seek_(sndfile_, frames, whence);
    check(error_(sndfile_));
    return position;
}

// What SoundFile.read(out=rows) and SoundFile.write(rows) both do: tell,
// readf or writef, seek to the position after the rows moved, each followed
// by sf_error. Returns the rows moved.
int64_t Stream::move_rows(int64_t first, int64_t count) {
    const int64_t position = seekable_ ? seek(0, kSeekCur) : 0;
    // The buffer offset is in bytes: with 8-byte rows, first = 512 starts 4096 bytes in.
    const int64_t n = io_(sndfile_, data_ + first * row_bytes_, count);
    check(error_(sndfile_));
    if (seekable_)
        seek(position + n, kSeekSet);
    return n;
}

// SoundFile.read(out=rows) for a file opened for reading.
int64_t Stream::read_direct(int64_t first, int64_t count) { return move_rows(first, count); }

// SoundFile.write(rows), then its frame count update (tell, seek to the
// end, seek back).
void Stream::write_direct(int64_t first, int64_t count) {
    const int64_t n = move_rows(first, count);
    // Thrown before the frame count is touched, so a short write leaves it as it was.
    if (n != count)
        throw Failed{-1};
    if (seekable_) {
        // Seeking to the end returns the file's length in frames. Writing 256 rows at the end of a
        // 1024-frame file stores 1280, and the last seek puts the position back to where the next
        // write goes on.
        const int64_t now = seek(0, kSeekCur);
        *info_frames_ = seek(0, kSeekEnd);
        seek(now, kSeekSet);
    } else {
        *info_frames_ += n;
    }
}

int64_t Stream::fill() {
    int64_t filled = 0;
    // A short read is not taken as the end; only a read of 0 rows is. With 1024 rows and a first
    // read of 1000, the next turn asks for 24 and a 0 then makes the result 1000.
    while (filled < rows_) {
        int64_t n;
        if (direct()) {
            check_open();
            int failed = 0;
            {
                nb::gil_scoped_release unlocked;
                try {
                    n = read_direct(filled, rows_ - filled);
                } catch (const Failed &f) {
                    // Only the code is kept here: the Python exception has to wait until the block
                    // ends and the lock is held again.
                    failed = f.code;
                }
            }
            if (failed)
                raise_soundfile("LibsndfileError", nb::int_(failed));
        } else {
            // Later turns pass the slice [filled:rows_], a view, so the rows land behind those
            // already read.
            nb::object part = filled == 0 ? buffer_ : nb::object(buffer_[nb::slice(nb::int_(filled), nb::int_(rows_), nb::none())]);
            nb::object got = filled == 0 ? nb::steal(PyObject_Call(method_.ptr(), whole_args_.ptr(),
                                                                   whole_kwargs_.ptr()))
                                         : method_("out"_a = part);
            if (!got.is_valid())
                raise_current();
            // The length of the returned array, not of the part passed in, tells how many rows
            // were read.
            n = static_cast<int64_t>(nb::len(got));
        }
        if (n == 0)
            break;
        filled += n;
    }
    return filled;
}

void Stream::write(int64_t first, int64_t end) {
    if (end <= first)
        return;
    if (direct()) {
        check_open();
        int failed = 0;
        {
            nb::gil_scoped_release unlocked;
            try {
                write_direct(first, end - first);
            } catch (const Failed &f) {
                failed = f.code;
            }
        }
        // -1 is write_direct's mark for a short write, not a libsndfile code, so it is handled
        // before the general case.
        if (failed == -1) {
            PyErr_Format(PyExc_AssertionError, "libsndfile wrote fewer frames than given to %s",
                         nb::str(file_.attr("name")).c_str());
            raise_current();
        }
        if (failed)
            raise_soundfile("LibsndfileError", nb::int_(failed));
        return;
    }
    // Only a write of the full buffer can reuse the prebuilt argument tuple; a partial one, such
    // as a last short chunk, needs a new slice.
    if (first == 0 && end == rows_) {
        nb::object done = nb::steal(PyObject_Call(method_.ptr(), whole_args_.ptr(), nullptr));
        if (!done.is_valid())
            raise_current();
        return;
    }
    method_(buffer_[nb::slice(nb::int_(first), nb::int_(end), nb::none())]);
}

} // namespace orvo::py::render_stream
