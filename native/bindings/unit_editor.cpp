// EffectUnit editor: open a plug-in's editor inside the caller's window.
#include "unit_api.h"

#include <cstring>

namespace orvo::py::unit {

namespace {

void log_debug(nb::handle self, nb::handle text) { self.attr("logger").attr("debug")(text); }

void edit_open(Unit &u, nb::handle window, nb::handle gui_callback) {
    nb::handle self = nb::find(&u);
    log_debug(self, nb::str("EDIT OPEN..."));
    u.require_open();
    nb::object host = bound_host(u);
    host.attr("gui_callback") = gui_callback;
    const int64_t parent = to_int64(window);
    dispatch(u, orvo::vst2::effEditOpen, 0, 0,
                    reinterpret_cast<void *>(static_cast<intptr_t>(parent)), 0.0f);
}

nb::dict edit_get_rect(Unit &u) {
    u.require_open();
    const orvo::vst2::ERect r = with_plugin(u, [&] {
        std::memset(u.core.rect_area, 0, 16);
        void *rect = u.core.rect_area;
        u.core.dispatch(orvo::vst2::effEditGetRect, 0, 0, &rect, 0.0f);
        orvo::vst2::ERect answer{};
        if (rect)
            std::memcpy(&answer, rect, sizeof answer);
        return answer;
    });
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
    u.require_open();
    nb::object host = bound_host(u);
    host.attr("gui_callback") = nb::none();
    dispatch(u, orvo::vst2::effEditClose, 0, 0, nullptr, 0.0f);
}

void edit_idle(Unit &u) {
    u.require_open();
    dispatch(u, orvo::vst2::effEditIdle, 0, 0, nullptr, 0.0f);
}

} // namespace

void bind_editor(nb::class_<Unit> &cls) {
    using namespace nb::literals;
    cls.def("edit_open", &edit_open, "window_pointer"_a, "gui_callback"_a = nb::none(),
            "Open the plug-in's editor inside the native window `window_pointer` (an X11\n"
            "window id on Linux, an HWND on Windows). gui_callback(name, plugin, index,\n"
            "value, ptr, opt) is told about size requests and display updates.");
    cls.def("edit_get_rect", &edit_get_rect,
            "The editor's rectangle as {'top', 'left', 'bottom', 'right'}; zeros when the\n"
            "plug-in gives none.");
    cls.def("edit_close", &edit_close, "window_pointer"_a, "Close the plug-in's editor.");
    cls.def("edit_idle", &edit_idle,
            "Give the editor idle time (effEditIdle); call it from the window's event loop.");
}

} // namespace orvo::py::unit
