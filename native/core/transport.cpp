/*
 * Keeps the host's time records in step with a render by way of a tempo map. The limit step
 * shortens a block so that it ends where the next map point begins; the records are then filled
 * with the values at the block's first frame. Both look the point up through one shared cursor,
 * which even const calls move, so calls on one object must not overlap.
 */
#include "transport.h"

#include <algorithm>
#include <cmath>

namespace orvo::render {

TransportHook::TransportHook(std::vector<vst2::VstTimeInfo *> records, double sample_rate,
                             std::vector<TempoPoint> map)
    : records_(std::move(records)), rate_(sample_rate), map_(std::move(map)) {
    // Guarantees a first point at or before 0, so that map_ is never empty when point_at indexes
    // it.
    if (map_.empty() || map_.front().position > 0)
        map_.insert(map_.begin(), TempoPoint{});
}

const TempoPoint &TransportHook::point_at(int64_t position) const {
    // A jump backwards restarts the search at the first point; otherwise it goes on from the last
    // one found.
    if (cursor_ >= map_.size() || map_[cursor_].position > position)
        cursor_ = 0;
    while (cursor_ + 1 < map_.size() && map_[cursor_ + 1].position <= position)
        ++cursor_;
    return map_[cursor_];
}

int32_t TransportHook::limit(int64_t start, int32_t frames) {
    point_at(start);
    if (cursor_ + 1 < map_.size()) {
        const int64_t next = map_[cursor_ + 1].position;
        // With a point at 1000, a block of 512 frames from 800 is cut to 200, and the next one
        // starts on the point.
        if (next > start && next - start < frames)
            return static_cast<int32_t>(next - start);
    }
    return frames;
}

void TransportHook::write(vst2::VstTimeInfo *info, int64_t position) const {
    const TempoPoint &p = point_at(position);
    const double ppq = p.ppq + static_cast<double>(position - p.position) / rate_ * p.bpm / 60.0;
    const int32_t num = p.numerator > 0 ? p.numerator : 4;
    const int32_t den = p.denominator > 0 ? p.denominator : 4;
    const double bar = 4.0 * num / den;
    info->samplePos = static_cast<double>(position);
    info->sampleRate = rate_;
    info->tempo = p.bpm;
    info->ppqPos = ppq;
    // The small term keeps rounding from losing a bar: in 4/4 a ppq of 7.9999999999 counts as 8
    // and gives bar start 8, not 4.
    info->barStartPos = p.bar_ppq + bar * std::floor((ppq - p.bar_ppq) / bar + 1e-9);
    info->timeSigNumerator = num;
    info->timeSigDenominator = den;
    info->flags = vst2::kVstTransportPlaying | vst2::kVstPpqPosValid | vst2::kVstTempoValid |
                  vst2::kVstTimeSigValid;
}

void TransportHook::before_block(int64_t start, int32_t) {
    for (vst2::VstTimeInfo *record : records_)
        write(record, start);
}

} // namespace orvo::render
