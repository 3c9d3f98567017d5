// EffectUnit parameters: normalised access by index or name, texts, the
// properties record, setting by displayed value, and the summary text.
#include "unit_api.h"

#include <display_search.h>

#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace orvo::py::unit {

namespace {

using orvo::vst2::AEffect;

nb::str parameter_text(Unit &u, int32_t opcode, nb::handle index) {
    u.require_open();
    const int32_t i = parameter_index(u, index);
    std::string text = request_text(u, opcode, i);
    return nb::str(text.data(), text.size());
}

// Asks the plug-in for each name anew, so a call costs one text request per parameter. A repeated
// name overwrites the index while its key keeps its first place: the names Gain, Mix, Gain give
// {Gain: 2, Mix: 1}. Without parameters the dict is empty.
nb::dict indexes_dict(Unit &u) {
    u.require_open();
    nb::dict out;
    const int32_t count = record_of(u).num_params;
    for (int32_t p = 0; p < count; ++p) {
        std::string name = request_text(u, orvo::vst2::effGetParamName, p);
        out[nb::str(name.data(), name.size())] = p;
    }
    return out;
}

// A fixed-size text field of the properties record.
nb::str field_text(const char *field, std::size_t size) {
    // The field's size bounds the search for the end of the text, since a plug-in may fill the
    // field without a closing zero.
    std::string text = orvo::text::plugin_text(field, orvo::text::bounded_length(field, size));
    return nb::str(text.data(), text.size());
}

nb::object parameter_properties(Unit &u, nb::handle index) {
    u.require_open();
    const int32_t i = parameter_index(u, index);
    orvo::vst2::VstParameterProperties p;
    // Clearing, request and copy share one pass through with_plugin because text_area belongs to
    // the unit and other requests write to it too; only the local copy is used afterwards.
    const bool answered = with_plugin(u, [&] {
        // Zeroed first so that fields the plug-in leaves unwritten read as 0 or empty text instead
        // of remnants of an earlier reply.
        std::memset(u.core.text_area, 0, orvo::text::kTextAreaSize);
        if (u.core.dispatch(orvo::vst2::effGetParameterProperties, i, 0, u.core.text_area, 0.0f) == 0)
            return false;
        std::memcpy(&p, u.core.text_area, sizeof p);
        return true;
    });
    if (!answered)
        return nb::none();
    using namespace orvo::vst2;
    nb::dict d;
    d["step_float"] = p.stepFloat;
    d["small_step_float"] = p.smallStepFloat;
    d["large_step_float"] = p.largeStepFloat;
    d["label"] = field_text(p.label, sizeof p.label);
    d["flags"] = p.flags;
    d["min_integer"] = p.minInteger;
    d["max_integer"] = p.maxInteger;
    d["step_integer"] = p.stepInteger;
    d["large_step_integer"] = p.largeStepInteger;
    d["short_label"] = field_text(p.shortLabel, sizeof p.shortLabel);
    d["display_index"] = p.displayIndex;
    d["category"] = p.category;
    d["num_parameters_in_category"] = p.numParametersInCategory;
    d["category_label"] = field_text(p.categoryLabel, sizeof p.categoryLabel);
    d["is_switch"] = (p.flags & kParamIsSwitch) != 0;
    d["uses_integer_min_max"] = (p.flags & kParamUsesIntegerMinMax) != 0;
    d["uses_float_step"] = (p.flags & kParamUsesFloatStep) != 0;
    d["uses_int_step"] = (p.flags & kParamUsesIntStep) != 0;
    d["supports_display_index"] = (p.flags & kParamSupportsDisplayIndex) != 0;
    d["supports_display_category"] = (p.flags & kParamSupportsDisplayCategory) != 0;
    d["can_ramp"] = (p.flags & kParamCanRamp) != 0;
    return d;
}

// The parameter of one display-value search, read through the plug-in's
// display text and the number rule [-+]?\d*\.\d+|\d+ (first match).
class DisplayedParameter final : public orvo::display::Parameter {
public:
    // Keeps a reference to the unit and a borrowed handle, so the object must not outlive the call
    // that made it. The index is expected to have gone through parameter_index already, as in
    // set_not_normalized.
    DisplayedParameter(Unit &u, nb::handle self, int32_t index) : u_(u), self_(self), index_(index) {}

    float get() override { return with_plugin(u_, [&] { return u_.core.get_parameter(index_); }); }
    // The interface takes normalised values only: the search's guesses
    // beyond the range reach the plug-in as its bounds.
    void set(float v) override {
        // A guess of 1.2 is sent as 1.0 and one of -0.1 as 0.0; the search is not told about the
        // change.
        const float sent = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
        with_plugin(u_, [&] { u_.core.set_parameter(index_, sent); });
    }

    // Turns the current display text into a number in up to three steps: the quick scan, the
    // interpreter's expression when the scan is not exact, and failed_reading() when neither
    // yields a number. By the number rule a sign counts only before a number with a decimal point,
    // so '-6.5 dB' reads as -6.5 and '-6 dB' as 6.
    double read() override {
        std::string text = request_text(u_, orvo::vst2::effGetParamDisplay, index_);
        double number = 0.0;
        bool exact = true;
        if (orvo::text::first_number(text.data(), text.size(), number, exact) && exact)
            return number;
        if (!exact) {
            // Non-ASCII digits or a number beyond the double range: read it
            // with the interpreter's own expression and float().
            nb::list found = nb::borrow<nb::list>(
                g.re_findall(nb::str(R"([-+]?\d*\.\d+|\d+)"), nb::str(text.data(), text.size())));
            // The expression has no groups, so findall gives plain strings and the first item is
            // the leftmost match. float() reads non-ASCII decimal digits and turns a number too
            // large for a double into infinity.
            if (nb::len(found) > 0)
                return to_double(nb::float_(found[0]));
        }
        return failed_reading();
    }

    void note_not_linear() override {
        self_.attr("logger").attr("debug")(
            "Parameter scale are is not linear type, try set correct value...");
    }
    void note_failed() override {
        self_.attr("logger").attr("warning")("Parameter set procedure invalid, value not changed");
    }

private:
    // No number on the display: log what the plug-in showed and read 0.
    double failed_reading() {
        nb::str name = nb::str(nb::object(self_.attr("name")));
        std::string pname = request_text(u_, orvo::vst2::effGetParamName, index_);
        std::string display = request_text(u_, orvo::vst2::effGetParamDisplay, index_);
        nb::tuple entry = nb::make_tuple(nb::str("list index out of range"), name,
                                         nb::str(pname.data(), pname.size()),
                                         nb::str(display.data(), display.size()));
        self_.attr("logger").attr("error")(entry);
        // Returning 0 instead of raising lets the search go on with an unreadable display.
        return 0.0;
    }

    Unit &u_;
    nb::handle self_;
    int32_t index_;
};

// After a display search: when the parameter sits at an end of its range
// and the display there shows a number smaller in size than `wanted`, the
// wanted value lay beyond the range (45 for a gain of 0..30 dB, -200 for a
// level of -30..0 dB): say so at WARNING with what the display shows instead.
// A display without a number says nothing about the range: no warning.
void warn_if_beyond_range(Unit &u, nb::handle self, int32_t i, nb::handle wanted) {
    const float v = with_plugin(u, [&] { return u.core.get_parameter(i); });
    // A parameter counts as being at an end within 1e-6: 0.9999995 goes on to the display check,
    // 0.5 returns here.
    if (v > 1e-6f && v < 1.0f - 1e-6f)
        return;
    const std::string shown = request_text(u, orvo::vst2::effGetParamDisplay, i);
    double number = 0.0;
    bool exact = true;
    const double value = to_double(wanted);
    // With a display of 30.0, a wanted 45 is larger in size and is warned about; 30 is dropped by
    // the 1e-9 test and 10 by the size test. Sizes are compared without sign, so -200 against
    // -30.0 is warned about too.
    if (!orvo::text::first_number(shown.data(), shown.size(), number, exact) ||
        std::fabs(number - value) < 1e-9 || !(std::fabs(value) > std::fabs(number)))
        return;
    const std::string name = request_text(u, orvo::vst2::effGetParamName, i);
    nb::str text = nb::str("VST [{}] parameter {!r}: the display value {} lies beyond its range; set to the end "
                           "of the range instead, which shows {!r}")
                       .format(nb::str(nb::object(self.attr("name"))), nb::str(name.data(), name.size()),
                               nb::str(wanted), nb::str(shown.data(), shown.size()).attr("strip")());
    self.attr("logger").attr("warning")(text);
}

bool set_not_normalized(Unit &u, nb::handle index, nb::handle value, nb::handle fullscale,
                        nb::handle steps, nb::handle /*unit label, unused*/) {
    u.require_open();
    const double wanted = to_double(value);
    const double scale = to_double(fullscale);
    const double budget = to_double(steps);
    const int32_t i = parameter_index(u, index);
    if (scale == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        raise_current();
    }
    nb::handle self = nb::find(&u);
    DisplayedParameter param(u, self, i);
    const bool done = orvo::display::set_by_display(param, wanted, scale, budget);
    warn_if_beyond_range(u, self, i, value);
    return done;
}

// Resolves a name to an index first, then takes one of three paths: a read when value is None, a
// direct write when normalized is true, otherwise a search by displayed value. A direct write
// returns None, the search its success.
nb::object parameter_value(Unit &u, nb::handle index, nb::handle name, nb::handle normalized,
                           nb::handle value, nb::handle fullscale, nb::handle steps, nb::handle l) {
    u.require_open();
    nb::handle self = nb::find(&u);
    nb::object idx = nb::borrow(index);
    // Follows Python's assert: the check is dropped when assertions are disabled. Index -1 with
    // name None then goes on to the name lookup and fails there as an unknown parameter.
    if (assertions_enabled() && !truthy(name)) {
        int non_negative = PyObject_RichCompareBool(index.ptr(), nb::int_(0).ptr(), Py_GE);
        if (non_negative < 0)
            raise_current();
        if (!non_negative)
            raise_check(PyExc_AssertionError, "not provided parameter name or index");
    }
    // Only -1 selects the lookup by name; with index 3 and a name, the index wins and the name is
    // ignored. The comparison goes through Python, so it can raise, which a negative result
    // signals.
    int by_name = PyObject_RichCompareBool(index.ptr(), nb::int_(-1).ptr(), Py_EQ);
    if (by_name < 0)
        raise_current();
    if (by_name) {
        nb::dict names = indexes_dict(u);
        idx = nb::steal(PyObject_GetItem(names.ptr(), name.ptr()));
        if (!idx.is_valid()) {
            // Only a missing key becomes parameter_not_found; an unhashable name, for one, keeps
            // its own TypeError.
            if (!PyErr_ExceptionMatches(PyExc_KeyError))
                raise_current();
            // Python code must not be called with an exception pending, and building the new error
            // calls it.
            PyErr_Clear();
            nb::object error = g.parameter_not_found(name, nb::str(nb::object(self.attr("name"))),
                                                     nb::list(names.attr("keys")()));
            PyErr_SetObject(g.parameter_not_found.ptr(), error.ptr());
            raise_current();
        }
    }
    // Tested against None, not for truth, so a value of 0.0 is a write.
    if (value.is_none()) {
        const int32_t i = parameter_index(u, idx);
        return nb::float_(with_plugin(u, [&] { return u.core.get_parameter(i); }));
    }
    if (truthy(normalized)) {
        const int32_t i = parameter_index(u, idx);
        // Converted before entering with_plugin, so a value that is not a number raises without
        // reaching the plug-in. No clamping to 0..1 happens here, unlike in
        // DisplayedParameter::set.
        const float v = static_cast<float>(to_double(value));
        with_plugin(u, [&] { u.core.set_parameter(i, v); });
        return nb::none();
    }
    // Called through the Python attribute rather than directly, so an override in a subclass takes
    // effect.
    return self.attr("_set_not_normilized_value")(idx, value, fullscale, steps, l);
}

std::string fixed6(double v) {
    // Large enough for any double: the longest finite one prints as a sign, 309 digits, a point
    // and 6 decimals, 317 characters plus the closing zero.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

nb::str info(Unit &u) {
    u.require_open();
    nb::handle self = nb::find(&u);
    auto text_of = [&](const char *property) {
        return nb::cast<std::string>(nb::str(nb::object(self.attr(property))));
    };
    std::string out;
    out += "name: " + text_of("name");
    out += "\nvendor: " + text_of("vendor");
    out += "\nproduct: " + text_of("product");
    out += "\nunique plugin ID: " + text_of("unique_id");
    out += "\nversion: " + text_of("version");
    out += "\nis synth: " + text_of("is_synth");
    out += "\ndouble precision (64 bit): " + text_of("allows_double_precision");
    out += "\ninput channels: " + text_of("input_channels");
    out += "\noutput channels: " + text_of("output_channels");
    out += "\nprograms num: " + text_of("programs_num");
    out += "\nparameters num: " + text_of("parameters_num");
    out += "\n";
    nb::dict names = indexes_dict(u);
    // Walks the name dict, so parameters sharing a name appear once, under the last index. A line
    // looks like '0 - Gain - 0.500000; [display] - 15.0 dB'.
    for (auto [key, v] : names) {
        const int32_t i = parameter_index(u, v);
        out += std::to_string(i) + " - " + nb::cast<std::string>(nb::str(key)) + " - ";
        // Value, display and label are separate requests, so a parameter changing meanwhile can
        // show a value and a display that do not match.
        out += fixed6(with_plugin(u, [&] { return u.core.get_parameter(i); }));
        out += "; [display] - " + request_text(u, orvo::vst2::effGetParamDisplay, i);
        out += " " + request_text(u, orvo::vst2::effGetParamLabel, i) + "\n";
    }
    return nb::str(out.data(), out.size());
}

} // namespace

void bind_parameters(nb::class_<Unit> &cls) {
    using namespace nb::literals;
    // The signature text is only what help shows; the values given with _a are the defaults that
    // take effect, so both must be changed together. The default index -1 leads to the lookup by
    // name.
    cls.def("parameter_value", &parameter_value,
            nb::sig("def parameter_value(self, index: int = -1, name: str | None = None, normalized: bool = True, "
                    "value: float | None = None, fullscale: float = 1.0, steps: int = 100000, l: str = 'dB') "
                    "-> float | bool | None"),
            "index"_a = -1, "name"_a = nb::none(),
            "normalized"_a = true, "value"_a = nb::none(), "fullscale"_a = 1.0,
            "steps"_a = 100000, "l"_a = "dB",
            "Read (value=None) or write one parameter, found by index or, with index -1,\n"
            "by name. normalized=True writes value as the normalised value; False sets\n"
            "the parameter so that its display shows value (fullscale: display value at\n"
            "the far end of the range from zero; a value beyond the parameter's range\n"
            "leaves it at the end of the range, with a warning on the unit's logger).\n"
            "Returns the value read, None, or whether the display search succeeded.");
    // parameter_value finds this method by its name, so renaming one side alone breaks writing by
    // displayed value.
    cls.def("_set_not_normilized_value", &set_not_normalized, "index"_a, "value"_a, "fullscale"_a,
            "steps"_a, "l"_a,
            "Set a parameter so that its display shows `value`; True on success. A value\n"
            "beyond the parameter's range is warned about on the unit's logger.");
    cls.def("parameter_name", [](Unit &u, nb::handle i) { return parameter_text(u, orvo::vst2::effGetParamName, i); },
            nb::sig("def parameter_name(self, index: int) -> str"), "index"_a, "The parameter's name.");
    cls.def("parameter_display", [](Unit &u, nb::handle i) { return parameter_text(u, orvo::vst2::effGetParamDisplay, i); },
            nb::sig("def parameter_display(self, index: int) -> str"), "index"_a, "The parameter's value as the plug-in displays it.");
    cls.def("parameter_label", [](Unit &u, nb::handle i) { return parameter_text(u, orvo::vst2::effGetParamLabel, i); },
            nb::sig("def parameter_label(self, index: int) -> str"), "index"_a, "The parameter's unit label.");
    cls.def("parameter_properties", &parameter_properties,
            nb::sig("def parameter_properties(self, index: int) -> dict[str, typing.Any] | None"), "index"_a,
            "The plug-in's properties record of the parameter as a dict, or None when\n"
            "the plug-in offers none.");
    // Built on each access: changing the returned dict has no effect on the unit.
    cls.def_prop_ro("parameters_indexes_dict", &indexes_dict,
                    "Parameter name -> index (a repeated name maps to its last index).");
    cls.def("info", &info, "A multi-line summary of the plug-in and its parameters.");
}

} // namespace orvo::py::unit
