// The transport a render writes into the host's time records before each block.
#pragma once

#include <orvo/vst2_abi.h>

#include "block_hook.h"
#include "platform/export.h"

#include <cstdint>
#include <vector>

namespace orvo::render {

// One point of a tempo map: from sample `position` on (counted from the
// render's musical time 0) the tempo and time signature hold until the next.
struct TempoPoint {
    int64_t position = 0;
    double ppq = 0.0;        // quarter notes at `position`
    double bpm = 120.0;
    int32_t numerator = 4;
    int32_t denominator = 4;
    double bar_ppq = 0.0;    // quarter notes at a bar line at or before `position`
};

// Writes position, tempo, musical position, bar start and time signature
// (transport playing) into each record before every block, following the
// tempo map; a block is split where the tempo or the signature changes, so
// every block sees the values that hold at its first frame.
class ORVO_API TransportHook final : public BlockHook {
public:
    // `map` sorted by position, its first point at 0; an empty map is 120 bpm in 4/4.
    TransportHook(std::vector<vst2::VstTimeInfo *> records, double sample_rate,
                  std::vector<TempoPoint> map);
    int32_t limit(int64_t start, int32_t frames) override;
    void before_block(int64_t start, int32_t frames) override;

    // What the record holds at `position` (the records' common content).
    void write(vst2::VstTimeInfo *info, int64_t position) const;

private:
    const TempoPoint &point_at(int64_t position) const;

    std::vector<vst2::VstTimeInfo *> records_;
    double rate_;
    std::vector<TempoPoint> map_;
    mutable std::size_t cursor_ = 0; // index of the last point found (renders move forward)
};

} // namespace orvo::render
