// Parameter automation in a render: envelopes and audio-rate arrays turned
// into setParameter calls between sub-blocks, at absolute sample positions.
// Python-free.
#pragma once

#include "block_hook.h"
#include "platform/export.h"
#include "unit_core.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvo::automation {

// How an envelope moves from one breakpoint to the next.
//   Step:        the earlier breakpoint's value holds until the next breakpoint.
//   Linear:      a + (b - a) * t, t = (position - earlier) / (later - earlier).
//   Exponential: geometric, a * (b / a)^t, when a and b are both above 0 or
//                both below 0; linear when either is 0 (or their signs differ).
enum class Curve : uint8_t { Linear, Step, Exponential };

// The value an envelope segment from (a at t = 0) to (b at t = 1) has at t.
ORVO_API double interpolate(Curve curve, double a, double b, double t);

// One setParameter the hook made: before the frame at `position`.
struct Sent {
    int64_t position;
    int32_t index;
    float value;
};

// Sets a unit's parameters before the sub-blocks of a render: a BlockHook
// added to the chain renderer (or driven by EffectUnit.process), on the
// render's thread. Each lane is one parameter:
//  - an envelope: breakpoints at absolute positions (from the render's first
//    frame, non-decreasing; at equal positions the last one counts). Sends
//    happen at the render's start (the value there: the first breakpoint's
//    before it), at every breakpoint, and along a ramp (Linear, Exponential
//    between different values) every `control_interval` frames from the
//    breakpoint that starts it. After the last breakpoint its value holds.
//  - samples: one value per frame (an array at audio rate), sent every
//    `control_interval` frames from the start when it differs from the value
//    sent before; after its end the last value sent holds.
// The hook splits blocks at every send position, so what a plug-in receives
// depends only on the positions, never on the outer block size. Every
// setParameter goes through the unit's door.
class ORVO_API AutomationHook final : public render::BlockHook {
public:
    // `control_interval` >= 1 frames; `record`: keep every send (sent()).
    AutomationHook(unit::UnitCore &unit, int32_t control_interval, bool record);
    // std::invalid_argument for positions that are negative or decrease, or
    // a count that differs from the values'.
    void add_envelope(int32_t index, std::vector<int64_t> positions, std::vector<double> values, Curve curve);
    // `values` (not owned) stay alive and unchanged until the render ends.
    void add_samples(int32_t index, const float *values, int64_t count);

    int32_t limit(int64_t start, int32_t frames) override;
    void before_block(int64_t start, int32_t frames) override;

    // Every send so far, in the order made (when recording).
    const std::vector<Sent> &sent() const { return sent_; }
    bool empty() const { return lanes_.empty(); }

private:
    struct Lane {
        int32_t index = 0;
        Curve curve = Curve::Linear;
        std::vector<int64_t> positions;
        std::vector<double> values;
        const float *samples = nullptr; // an audio-rate lane when set
        int64_t count = 0;
        int64_t next = 0;               // the next position this lane sends at (INT64_MAX: none)
        std::size_t cursor = 0;         // breakpoints at or before the last position asked for
        int64_t prepared_at = -1;       // prepare(): the position worked out last,
        float value = 0.0f;             // the value due there
        int64_t following = INT64_MAX;  // and the send after it
    };
    double value_at(Lane &lane, int64_t position);
    int64_t next_after(Lane &lane, int64_t position, float sent);
    void prepare(Lane &lane, int64_t start);

    unit::UnitCore &unit_;
    int64_t interval_;
    bool record_;
    std::vector<Lane> lanes_;
    std::vector<Sent> sent_;
};

} // namespace orvo::automation
