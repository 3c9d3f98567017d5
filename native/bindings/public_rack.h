// The public rack class, orvo_vst.effect_rack.EffectRack, for the native
// modules other than the rack's own: the class whose host_callback and
// VST_VERSION the hosts use. orvo_vst.effect_rack registers it with
// orvo_vst._effect_rack_native when it is imported; no native module imports
// the Python module over it. Until it is registered, the native class stands
// for it. Called with the interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

namespace orvo::py::rack {

inline nanobind::object public_class() {
    static nanobind::handle found; // once registered, kept for the life of the process
    if (!found.is_valid()) {
        nanobind::module_ native = nanobind::module_::import_("orvo_vst._effect_rack_native");
        nanobind::object registered = native.attr("public_class")();
        if (registered.is_none())
            return native.attr("EffectRack");
        found = registered.release();
    }
    return nanobind::borrow(found);
}

} // namespace orvo::py::rack
