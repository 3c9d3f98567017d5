#include "render_core.h"

#include "host_core.h"
#include "sample_io.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace orvo::render {

ChainRenderer::ChainRenderer(std::vector<unit::UnitCore *> units, int channels,
                             int32_t block_size)
    : units_(std::move(units)), channels_(channels), block_size_(block_size) {
    std::size_t samples = block_size > 0 ? static_cast<std::size_t>(block_size) : 1;
    for (int c = 0; c < channels; ++c) {
        auto *b = static_cast<float *>(std::calloc(samples, sizeof(float)));
        if (!b)
            ok_ = false;
        staging_.push_back(b);
    }
    current_.reserve(64);
    next_.reserve(64);
    results_.reserve(static_cast<std::size_t>(channels > 0 ? channels : 0));
    // Each unit's output blocks are the next unit's input and, for the last,
    // the render's result, read outside the unit's door: they must not be
    // released (_create_buffers, _free_buffers on another thread, or from a
    // host callback) while the render runs.
    for (unit::UnitCore *u : units_)
        u->locked([&] { u->pin_own_blocks(); });
}

ChainRenderer::~ChainRenderer() {
    for (unit::UnitCore *u : units_)
        u->locked([&] { u->unpin_own_blocks(); });
    for (float *b : staging_)
        std::free(b);
}

const std::vector<void *> &ChainRenderer::process_block(int32_t frames) {
    current_.assign(staging_.begin(), staging_.end());
    for (unit::UnitCore *u : units_) {
        // Each unit's block runs inside its door: a unit closed meanwhile
        // stops the render here (UnitClosed) instead of calling a dead record.
        u->call([&] {
            process_unit(*u, frames);
            current_.assign(u->own_outputs.begin(), u->own_outputs.end());
        });
    }
    if (current_.size() < static_cast<std::size_t>(channels_))
        throw std::out_of_range("the last plug-in has fewer outputs than the audio has channels");
    return current_;
}

void ChainRenderer::add_hook(BlockHook *hook) {
    if (hook)
        hooks_.push_back(hook);
}

void ChainRenderer::drive_transport(std::vector<vst2::VstTimeInfo *> records, double sample_rate,
                                    double bpm) {
    TempoPoint point;
    point.bpm = bpm;
    drive_transport(std::move(records), sample_rate, std::vector<TempoPoint>{point});
}

void ChainRenderer::drive_transport(std::vector<vst2::VstTimeInfo *> records, double sample_rate,
                                    std::vector<TempoPoint> map) {
    if (transport_)
        hooks_.erase(std::find(hooks_.begin(), hooks_.end(), transport_.get()));
    transport_ = std::make_unique<TransportHook>(std::move(records), sample_rate, std::move(map));
    hooks_.insert(hooks_.begin(), transport_.get());
}

std::vector<int32_t> ChainRenderer::latencies() const {
    std::vector<int32_t> each;
    for (unit::UnitCore *u : units_)
        each.push_back(u->call([&] { return u->effect->initialDelay; }));
    return each;
}

void ChainRenderer::process_unit(unit::UnitCore &unit, int32_t frames) {
    unit::UnitCore *u = &unit;
    const int32_t ins = u->num_inputs() > 0 ? u->num_inputs() : 0;
    const int32_t outs = u->num_outputs() > 0 ? u->num_outputs() : 0;
    if (static_cast<uint64_t>(ins) > u->max_channels || static_cast<uint64_t>(outs) > u->max_channels)
        throw std::invalid_argument(
            "plug-in reports " + std::to_string(ins) + " inputs and " + std::to_string(outs) +
            " outputs, more than its max_channels of " + std::to_string(u->max_channels) +
            ": create it with a larger max_channels");
    if (static_cast<std::size_t>(outs) > u->own_outputs.size())
        throw std::out_of_range("plug-in reports " + std::to_string(outs) + " outputs but owns " +
                                std::to_string(u->own_outputs.size()) +
                                " output blocks (its channel count changed after loading)");
    if (static_cast<std::size_t>(ins) > current_.size()) {
        if (current_.empty())
            throw std::out_of_range("plug-in has inputs but is given no input blocks");
        const std::size_t missing = static_cast<std::size_t>(ins) - current_.size();
        for (std::size_t k = 0; k < missing; ++k)
            current_.push_back(current_[k]);
    }
    auto *const *outputs = reinterpret_cast<void *const *>(u->own_outputs.data());
    // The blocks are the renderer's staging blocks and the units' current own
    // blocks: never released ones (fresh).
    u->check_block(current_.data(), static_cast<std::size_t>(ins), outputs, static_cast<std::size_t>(outs),
                   frames, false, true);
    u->process(current_.data(), static_cast<std::size_t>(ins), outputs, static_cast<std::size_t>(outs), frames,
               false);
}

template <class In> void ChainRenderer::load(const In *src, std::size_t n) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    if constexpr (std::is_same_v<In, double>) {
        for (std::size_t c = 0; c < ch; ++c) {
            float *dst = staging_[c];
            for (std::size_t f = 0; f < n; ++f)
                dst[f] = static_cast<float>(src[f * ch + c]);
        }
    } else {
        sample_io::deinterleave(src, ch, staging_.data(), n);
    }
}

template <class Out> void ChainRenderer::store(const std::vector<void *> &result, Out *dst, std::size_t n) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    results_.clear();
    for (std::size_t c = 0; c < ch; ++c)
        results_.push_back(static_cast<const float *>(result[c]));
    sample_io::interleave(results_.data(), ch, dst, n);
}

template <class In, class Out>
void ChainRenderer::render(const In *in, Out *out, std::size_t frames, std::size_t &done) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    done = 0;
    while (done < frames) {
        int32_t frames_now = static_cast<int32_t>(
            std::min<std::size_t>(frames - done, static_cast<std::size_t>(block_size_)));
        for (BlockHook *hook : hooks_)
            frames_now = std::clamp<int32_t>(hook->limit(position_, frames_now), 1, frames_now);
        for (BlockHook *hook : hooks_)
            hook->before_block(position_, frames_now);
        const std::size_t n = static_cast<std::size_t>(frames_now);
        load(in + done * ch, n);
        const std::vector<void *> &result = process_block(static_cast<int32_t>(n));
        store(result, out + done * ch, n);
        done += n;
        position_ += static_cast<int64_t>(n);
    }
}

template void ChainRenderer::render(const double *, float *, std::size_t, std::size_t &);
template void ChainRenderer::render(const double *, int16_t *, std::size_t, std::size_t &);
template void ChainRenderer::render(const double *, int32_t *, std::size_t, std::size_t &);
template void ChainRenderer::render(const float *, float *, std::size_t, std::size_t &);
template void ChainRenderer::render(const float *, int16_t *, std::size_t, std::size_t &);
template void ChainRenderer::render(const float *, int32_t *, std::size_t, std::size_t &);
template void ChainRenderer::render(const int32_t *, float *, std::size_t, std::size_t &);
template void ChainRenderer::render(const int32_t *, int16_t *, std::size_t, std::size_t &);
template void ChainRenderer::render(const int32_t *, int32_t *, std::size_t, std::size_t &);
template void ChainRenderer::render(const int16_t *, float *, std::size_t, std::size_t &);
template void ChainRenderer::render(const int16_t *, int16_t *, std::size_t, std::size_t &);
template void ChainRenderer::render(const int16_t *, int32_t *, std::size_t, std::size_t &);

} // namespace orvo::render
