// EffectUnit editor: open a plug-in's editor inside the caller's window.
//
// Every editor call runs with our X error handler installed (x_errors.h): an
// X request of the plug-in that fails is logged on the unit's logger instead
// of ending the process. With x_errors="log" the handler stays installed while
// the editor is open, for errors raised by the plug-in's own threads.
#include "unit_api.h"

#include <platform/x_errors.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace orvo::py::unit {

namespace {

void log_debug(nb::handle self, nb::handle text) { self.attr("logger").attr("debug")(text); }

// The unit's X error record lives until the unit goes away: its instance
// dictionary holds a capsule that drops the record when it is cleared, which
// happens before the unit's memory can hold another unit.
void track_x_errors(Unit &u) {
    if (orvo::xerrors::tracked(&u))
        return;
    nb::find(&u).attr("_editor_x_errors") =
        nb::capsule(&u, [](void *owner) noexcept { orvo::xerrors::forget(owner); });
    orvo::xerrors::track(&u);
}

// Logs the kinds of X errors the unit's editor raised that were not logged before.
void log_x_errors(Unit &u) {
    const std::vector<orvo::xerrors::Error> errors = orvo::xerrors::take_new(&u);
    if (errors.empty())
        return;
    nb::object warning = nb::find(&u).attr("logger").attr("warning");
    for (const orvo::xerrors::Error &e : errors) {
        const char *name = orvo::xerrors::error_name(e.error_code);
        char text[256];
        std::snprintf(text, sizeof text,
                      "X error in the plug-in's editor, caught and ignored: request code %u "
                      "(minor %u), error code %u (%s), resource id 0x%" PRIx64
                      "; further errors of this kind are not logged",
                      e.request_code, e.minor_code, e.error_code, name ? name : "extension error",
                      e.resource);
        warning(nb::str(text));
    }
}

// Checks an editor call before the plug-in sees it: the unit's own thread,
// an X display to draw on.
void check_editor_call(Unit &u, int32_t opcode) {
    u.require_open();
    require_owner_thread(u, opcode);
    require_display(opcode);
}

// Runs f() (an editor opcode) on the plug-in thread inside the unit's door,
// with our X error handler installed there for the call.
template <class F> auto editor_scope(Unit &u, F &&f) -> decltype(f()) {
    track_x_errors(u);
    orvo::xerrors::note_caller(); // this thread's X errors stay its toolkit's
    return with_plugin_on_thread(u, [&] {
        orvo::xerrors::CallScope x_errors(&u);
        return f();
    });
}

// Sends an editor opcode with our X error handler installed for the call.
int64_t editor_call(Unit &u, int32_t opcode, void *ptr) {
    check_editor_call(u, opcode);
    const int64_t answer = editor_scope(u, [&] { return u.core.dispatch(opcode, 0, 0, ptr, 0.0f); });
    log_x_errors(u);
    return answer;
}

// x_errors="log" keeps our handler while the editor is open; "calls" only
// during editor calls.
bool keeps_handler(nb::handle x_errors) {
    if (PyUnicode_Check(x_errors.ptr())) {
        if (PyUnicode_CompareWithASCIIString(x_errors.ptr(), "log") == 0)
            return true;
        if (PyUnicode_CompareWithASCIIString(x_errors.ptr(), "calls") == 0)
            return false;
    }
    PyErr_Format(PyExc_ValueError,
                 "edit_open: x_errors must be 'log' (catch the editor's X errors while it is open) or "
                 "'calls' (only during editor calls), got %R", x_errors.ptr());
    raise_current();
}

void edit_open(Unit &u, nb::handle window, nb::handle gui_callback, nb::handle x_errors) {
    nb::handle self = nb::find(&u);
    log_debug(self, nb::str("EDIT OPEN..."));
    u.require_open();
    const bool keep_handler = keeps_handler(x_errors);
    check_editor_call(u, orvo::vst2::effEditOpen);
    nb::object host = bound_host(u);
    host.attr("gui_callback") = gui_callback;
    const int64_t parent = to_int64(window);
    track_x_errors(u);
    orvo::xerrors::open_editor(&u, keep_handler);
    editor_call(u, orvo::vst2::effEditOpen, reinterpret_cast<void *>(static_cast<intptr_t>(parent)));
}

nb::dict edit_get_rect(Unit &u) {
    check_editor_call(u, orvo::vst2::effEditGetRect);
    const orvo::vst2::ERect r = editor_scope(u, [&] {
        std::memset(u.core.rect_area, 0, 16);
        void *rect = u.core.rect_area;
        u.core.dispatch(orvo::vst2::effEditGetRect, 0, 0, &rect, 0.0f);
        orvo::vst2::ERect answer{};
        if (rect)
            std::memcpy(&answer, rect, sizeof answer);
        return answer;
    });
    log_x_errors(u);
    nb::dict d;
    d["top"] = r.top;
    d["left"] = r.left;
    d["bottom"] = r.bottom;
    d["right"] = r.right;
    nb::object text = nb::steal(PyUnicode_Format(nb::str("EDIT GET RECT: %s").ptr(),
                                                 nb::make_tuple(d).ptr()));
    if (!text)
        raise_current();
    log_debug(nb::find(&u), text);
    return d;
}

void edit_close(Unit &u, nb::handle /*window, not used*/) {
    nb::handle self = nb::find(&u);
    log_debug(self, nb::str("EDIT CLOSE..."));
    check_editor_call(u, orvo::vst2::effEditClose);
    nb::object host = bound_host(u);
    host.attr("gui_callback") = nb::none();
    editor_call(u, orvo::vst2::effEditClose, nullptr);
    orvo::xerrors::close_editor(&u);
}

void edit_idle(Unit &u) { editor_call(u, orvo::vst2::effEditIdle, nullptr); }

} // namespace

void bind_editor(nb::class_<Unit> &cls) {
    using namespace nb::literals;
    cls.def("edit_open", &edit_open,
            nb::sig("def edit_open(self, window_pointer: int, gui_callback: collections.abc.Callable[..., object] "
                    "| None = None, *, x_errors: str | None = 'log') -> None"),
            "window_pointer"_a, "gui_callback"_a = nb::none(), nb::kw_only(),
            "x_errors"_a.none() = "log",
            "Open the plug-in's editor inside the native window `window_pointer` (an X11\n"
            "window id on Linux, an HWND on Windows). gui_callback(name, plugin, index,\n"
            "value, ptr, opt) is told about size requests and display updates.\n\n"
            "X protocol errors of the editor are logged (once per kind, at WARNING) instead\n"
            "of ending the process: during every editor call, and with x_errors='log'\n"
            "(the default) as long as the editor is open, also for errors its own threads\n"
            "raise; errors on display connections that no open editor uses go to the\n"
            "handler installed before (the caller's toolkit). x_errors='calls' catches\n"
            "them during editor calls only.\n\n"
            "Every editor call raises RuntimeError, before the plug-in is called, where no X\n"
            "display can be opened (DISPLAY unset or no server answering). Editor calls run\n"
            "on the host's plug-in thread, the one that also loads, opens and closes every\n"
            "plug-in; the caller waits for them.");
    cls.def("edit_get_rect", &edit_get_rect,
            "The editor's rectangle as {'top', 'left', 'bottom', 'right'}; zeros when the\n"
            "plug-in gives none.");
    cls.def("edit_close", &edit_close, nb::sig("def edit_close(self, window_pointer: int) -> None"),
            "window_pointer"_a, "Close the plug-in's editor.");
    cls.def("edit_idle", &edit_idle,
            "Give the editor idle time (effEditIdle); call it from the window's event loop.");
}

} // namespace orvo::py::unit
