/*
 * Finds the normalised setting at which a parameter's display shows a wanted number, by one linear
 * guess and then by halving the range.
 */
#include "display_search.h"

#include <cmath>

namespace orvo::display {

bool set_by_display(Parameter &param, double value, double fullscale, double steps) {
    // For fullscale -60 and value -15 this gives 60 - 15 = 45, so the guess is 45 / 60 = 0.75.
    const double temp = value < 0 ? -fullscale + value : value;
    const double first_guess = std::fabs(temp) / std::fabs(fullscale);
    const float before = param.get();
    param.set(static_cast<float>(first_guess));
    if (value == param.read())
        return true;
    param.note_not_linear();

    const double scaled = fullscale * steps;
    double val_max = scaled;
    double val_min = 0.0;
    int repeated_bounds = 0;
    for (double step = 0; step < steps; step += 1) {
        const double center = val_min + (val_max - val_min) / 2;
        param.set(static_cast<float>(center / scaled));
        const double shown = param.read();
        if (shown == value || repeated_bounds > 10)
            return true;
        // The halving relies on a display that rises with the setting; the sign of a negative
        // fullscale cancels in center / scaled.
        if (shown < value) {
            if (val_min == center)
                ++repeated_bounds;
            val_min = center;
        } else if (shown > value) {
            if (val_max == center)
                ++repeated_bounds;
            val_max = center;
        }
    }
    param.set(before);
    param.note_failed();
    return false;
}

} // namespace orvo::display
