// Setting a parameter so that the plug-in's display shows a wanted number.
#pragma once

namespace orvo::display {

// What the search needs of a parameter. read() returns the number the
// display shows now; it may throw to abort the search.
class Parameter {
public:
    virtual ~Parameter() = default;
    virtual float get() = 0;
    virtual void set(float normalised) = 0;
    virtual double read() = 0;
    virtual void note_not_linear() = 0; // the first guess missed
    virtual void note_failed() = 0;     // the budget ran out; value restored
};

// A first guess that assumes a linear display over the range `fullscale`
// describes (0..fullscale, or fullscale..0 when negative), then a bisection
// over the normalised range scaled by `steps`, which is also the iteration
// budget. True when the display shows `value` or the bisection can move no
// further (more than 10 repeated bounds); false when the budget ran out, in
// which case the parameter gets back the value it had before the call.
// `fullscale` must not be 0.
bool set_by_display(Parameter &param, double value, double fullscale, double steps);

} // namespace orvo::display
