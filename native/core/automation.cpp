/*
 * Turns envelopes and per-frame arrays into parameter calls placed at exact frames of a render.
 * Each lane remembers the next position it has to send at. For a block, limit() shortens the
 * length so that no send falls inside it, and before_block() then sends what is due at its first
 * frame and moves the lane on. Both work through prepare(), which keeps its result per lane, so
 * calling limit() first costs no second evaluation.
 */
#include "automation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvo::automation {

double interpolate(Curve curve, double a, double b, double t) {
    switch (curve) {
    case Curve::Step:
        return a;
    case Curve::Exponential:
        // A ratio of two values of one sign is positive, so pow is defined; from 100 to 400 the
        // middle is 100 * 4^0.5 = 200, where the linear path gives 250.
        if ((a > 0 && b > 0) || (a < 0 && b < 0))
            return a * std::pow(b / a, t);
        break;
    case Curve::Linear:
        break;
    }
    return a + (b - a) * t;
}

AutomationHook::AutomationHook(unit::UnitCore &unit, int32_t control_interval, bool record)
    : unit_(unit), interval_(control_interval), record_(record) {
    if (control_interval < 1)
        throw std::invalid_argument("control_interval must be at least 1 frame, not " +
                                    std::to_string(control_interval));
}

void AutomationHook::add_envelope(int32_t index, std::vector<int64_t> positions, std::vector<double> values,
                                  Curve curve) {
    if (positions.empty() || positions.size() != values.size())
        throw std::invalid_argument("parameter " + std::to_string(index) +
                                    ": an envelope needs one value per breakpoint, and at least one");
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (positions[i] < 0 || (i > 0 && positions[i] < positions[i - 1]))
            throw std::invalid_argument("parameter " + std::to_string(index) + ", breakpoint " + std::to_string(i) +
                                        ": positions start at 0 and never decrease");
    }
    Lane lane;
    lane.index = index;
    lane.curve = curve;
    lane.positions = std::move(positions);
    lane.values = std::move(values);
    lanes_.push_back(std::move(lane));
}

void AutomationHook::add_samples(int32_t index, const float *values, int64_t count) {
    Lane lane;
    lane.index = index;
    lane.samples = values;
    lane.count = count;
    // An empty array never becomes due, so value_at() is not asked for a sample that does not
    // exist.
    lane.next = count > 0 ? 0 : INT64_MAX;
    lanes_.push_back(std::move(lane));
}

double AutomationHook::value_at(Lane &lane, int64_t position) {
    if (lane.samples)
        return lane.samples[position];
    const std::vector<int64_t> &p = lane.positions;
    // The cursor otherwise moves forward only; a position before the last counted breakpoint needs
    // a fresh search.
    if (lane.cursor > 0 && p[lane.cursor - 1] > position)
        lane.cursor = static_cast<std::size_t>(std::upper_bound(p.begin(), p.end(), position) - p.begin());
    while (lane.cursor < p.size() && p[lane.cursor] <= position)
        ++lane.cursor;
    const std::size_t k = lane.cursor; // breakpoints at or before `position`
    if (k == 0)
        return lane.values.front();
    if (k == p.size())
        return lane.values.back();
    // Here p[k - 1] <= position < p[k], so the divisor is above 0 even where breakpoints share a
    // position.
    const double t = static_cast<double>(position - p[k - 1]) / static_cast<double>(p[k] - p[k - 1]);
    return interpolate(lane.curve, lane.values[k - 1], lane.values[k], t);
}

// The first position after `position` at which the lane sends, `sent`
// being the value sent at `position` (value_at has been asked for
// `position` just before).
int64_t AutomationHook::next_after(Lane &lane, int64_t position, float sent) {
    if (lane.samples) {
        // The grid counts from frame 0 of the render; samples equal to the value sent are passed
        // over, so a constant array is sent once.
        for (int64_t g = (position / interval_ + 1) * interval_; g < lane.count; g += interval_)
            if (lane.samples[g] != sent)
                return g;
        return INT64_MAX;
    }
    const std::vector<int64_t> &p = lane.positions;
    const std::size_t k = lane.cursor;
    if (k == p.size())
        return INT64_MAX;
    if (k == 0)
        return p[0];
    const int64_t a = p[k - 1], b = p[k];
    // The grid counts from the breakpoint at a: with interval 64, a = 100 and b = 200, the sends
    // after 100 are 164 and 200, as 228 is cut to b.
    if (lane.curve != Curve::Step && lane.values[k - 1] != lane.values[k])
        return std::min(b, a + ((position - a) / interval_ + 1) * interval_);
    return b;
}

// The value due at `start` (lane.next <= start) and the send after it,
// worked out once for limit() and before_block() of the same block.
void AutomationHook::prepare(Lane &lane, int64_t start) {
    if (lane.prepared_at == start)
        return;
    lane.value = static_cast<float>(value_at(lane, start));
    lane.following = next_after(lane, start, lane.value);
    lane.prepared_at = start;
}

int32_t AutomationHook::limit(int64_t start, int32_t frames) {
    for (Lane &lane : lanes_) {
        int64_t due = lane.next;
        if (due <= start) { // sent before this block: the block ends at the send after it
            prepare(lane, start);
            due = lane.following;
        }
        // The send after start lies beyond start in both kinds of lane, so the length stays at
        // least 1.
        if (due - start < frames)
            frames = static_cast<int32_t>(due - start);
    }
    return frames;
}

void AutomationHook::before_block(int64_t start, int32_t) {
    for (Lane &lane : lanes_) {
        if (lane.next > start)
            continue;
        prepare(lane, start);
        const float value = lane.value;
        unit_.call([&] { unit_.set_parameter(lane.index, value); });
        if (record_)
            sent_.push_back(Sent{start, lane.index, value});
        lane.next = lane.following;
    }
}

} // namespace orvo::automation
