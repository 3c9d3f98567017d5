/*
 * Runs interleaved audio through a chain of plug-in units, one block at a time. A render call
 * settles the block length with the hooks, splits the input into staging blocks, sends the block
 * through the stages and joins the last signal into output rows. Between stages only block
 * pointers move: the current list names the signal's channels, and a stage replaces it with its
 * units' own output blocks. Those blocks stay pinned from construction to destruction, so the
 * units must outlive the renderer.
 */
#include "render_core.h"

#include "host_core.h"
#include "sample_io.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace orvo::render {

namespace {

// Leaves every route at its default, so process_block takes the plain path for these stages: all
// output blocks of one unit go to the next.
std::vector<Stage> one_stage_each(const std::vector<unit::UnitCore *> &units) {
    std::vector<Stage> stages(units.size());
    for (std::size_t i = 0; i < units.size(); ++i)
        stages[i].units.push_back(units[i]);
    return stages;
}

} // namespace

ChainRenderer::ChainRenderer(std::vector<unit::UnitCore *> units, int channels, int32_t block_size)
    : ChainRenderer(one_stage_each(units), channels, channels, block_size) {}

ChainRenderer::ChainRenderer(std::vector<Stage> stages, int channels, int out_channels, int32_t block_size)
    : stages_(std::move(stages)), channels_(channels), out_channels_(out_channels), block_size_(block_size) {
    for (const Stage &stage : stages_)
        units_.insert(units_.end(), stage.units.begin(), stage.units.end());
    // At least one sample is asked for even when the block size is zero or negative, so a null
    // from calloc means that memory ran out and not that the size was zero.
    std::size_t samples = block_size > 0 ? static_cast<std::size_t>(block_size) : 1;
    for (int c = 0; c < channels; ++c) {
        auto *b = static_cast<float *>(std::calloc(samples, sizeof(float)));
        if (!b)
            ok_ = false;
        // A failed block is pushed as null too: the list keeps one entry per channel, and the
        // destructor can free it without a check. The constructor does not throw for this, so ok()
        // has to be asked before rendering.
        staging_.push_back(b);
    }
    silence_ = static_cast<float *>(std::calloc(samples, sizeof(float)));
    if (!silence_)
        ok_ = false;
    current_.reserve(64);
    next_.reserve(64);
    results_.reserve(static_cast<std::size_t>(out_channels > 0 ? out_channels : 0));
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
    std::free(silence_);
}

const std::vector<void *> &ChainRenderer::process_block(int32_t frames) {
    current_.assign(staging_.begin(), staging_.end());
    for (const Stage &stage : stages_) {
        const bool routed = stage.per_channel || !stage.route.inputs.empty() || !stage.route.outputs.empty() ||
                            !stage.route.key.empty();
        if (!routed) {
            unit::UnitCore *u = stage.units.front();
            // Each unit's block runs inside its door: a unit closed meanwhile
            // stops the render here (UnitClosed) instead of calling a dead record.
            u->call([&] {
                // process_unit may lengthen current_ while feeding the unit, which does no harm
                // because the next line replaces the whole list.
                process_unit(*u, frames);
                current_.assign(u->own_outputs.begin(), u->own_outputs.end());
            });
            continue;
        }
        if (stage.route.key_fill)
            stage.route.key_fill->fill(position_, frames);
        // All lanes of a stage read the same incoming signal, so their outputs gather in next_ and
        // become current only after the last lane has run. Writing into current_ directly would
        // feed lane 1 from a list that lane 0 had changed.
        next_.clear();
        for (std::size_t lane = 0; lane < stage.units.size(); ++lane)
            stage.units[lane]->call([&] { process_routed(stage, lane, frames); });
        current_.swap(next_);
    }
    // A wider signal is fine and its extra channels are dropped by store, but a narrower one would
    // make store read past the list: one block for a stereo output throws here.
    if (current_.size() < static_cast<std::size_t>(out_channels_))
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
    // hooks_ holds a plain pointer to the old transport hook, so it has to go before the
    // assignment below destroys that hook.
    if (transport_)
        hooks_.erase(std::find(hooks_.begin(), hooks_.end(), transport_.get()));
    transport_ = std::make_unique<TransportHook>(std::move(records), sample_rate, std::move(map));
    hooks_.insert(hooks_.begin(), transport_.get());
}

std::vector<int32_t> ChainRenderer::latencies() const {
    std::vector<int32_t> each;
    for (const Stage &stage : stages_) {
        unit::UnitCore *u = stage.units.front();
        each.push_back(u->call([&] { return u->effect->initialDelay; }));
    }
    return each;
}

int64_t ChainRenderer::latency_before(std::size_t stage, int64_t max_latency) const {
    int64_t total = 0;
    for (std::size_t i = 0; i < stage && i < stages_.size(); ++i) {
        unit::UnitCore *u = stages_[i].units.front();
        const int32_t reported = u->call([&] { return u->effect->initialDelay; });
        // A report outside the range counts as zero and does not end the sum: with a limit of
        // 1000, reports of 100, -5 and 64 give 164.
        if (reported >= 0 && reported <= max_latency)
            total += reported;
    }
    return total;
}

// One block through a unit inside its door, with the renderer's pointer
// arrays (sized to the plug-in, which may be wider than its max_channels).
void ChainRenderer::run_unit(unit::UnitCore &u, const std::vector<void *> &feed, std::size_t ins, int32_t frames) {
    // The output count is read anew for each block and compared with the blocks the unit owns,
    // because the pointer list below is read up to that count.
    const std::size_t outs = static_cast<std::size_t>(u.num_outputs() > 0 ? u.num_outputs() : 0);
    if (outs > u.own_outputs.size())
        throw std::out_of_range("plug-in reports " + std::to_string(outs) + " outputs but owns " +
                                std::to_string(u.own_outputs.size()) +
                                " output blocks (its channel count changed after loading)");
    if (in_array_.size() < ins)
        in_array_.resize(ins);
    if (out_array_.size() < outs)
        out_array_.resize(outs);
    auto *const *outputs = reinterpret_cast<void *const *>(u.own_outputs.data());
    // The blocks are the renderer's staging and silence blocks, the key
    // blocks and the units' current own blocks: never released ones (fresh).
    u.check_block(feed.data(), ins, outputs, outs, frames, false, true);
    u.process(feed.data(), ins, outputs, outs, frames, false, in_array_.data(), out_array_.data());
}

void ChainRenderer::process_unit(unit::UnitCore &unit, int32_t frames) {
    unit::UnitCore *u = &unit;
    const int32_t ins = u->num_inputs() > 0 ? u->num_inputs() : 0;
    if (static_cast<std::size_t>(ins) > current_.size()) {
        if (current_.empty())
            throw std::out_of_range("plug-in has inputs but is given no input blocks");
        const std::size_t missing = static_cast<std::size_t>(ins) - current_.size();
        // Reading by k also reaches entries appended a moment ago, which makes the repeat cyclic:
        // blocks A and B for five inputs become A, B, A, B, A.
        for (std::size_t k = 0; k < missing; ++k)
            current_.push_back(current_[k]);
    }
    run_unit(*u, current_, static_cast<std::size_t>(ins), frames);
}

void ChainRenderer::process_routed(const Stage &stage, std::size_t lane, int32_t frames) {
    unit::UnitCore &u = *stage.units[lane];
    const Route &route = stage.route;
    const std::size_t ins = static_cast<std::size_t>(u.num_inputs() > 0 ? u.num_inputs() : 0);
    const std::size_t outs = static_cast<std::size_t>(u.num_outputs() > 0 ? u.num_outputs() : 0);
    feed_.assign(ins, nullptr);
    bool silent = false;
    for (std::size_t i = 0; i < ins; ++i) {
        int32_t from = kSilentInput;
        if (stage.per_channel)
            from = static_cast<int32_t>(lane);
        else if (route.inputs.empty())
            from = current_.empty() ? kSilentInput : static_cast<int32_t>(i % current_.size());
        else if (i < route.inputs.size())
            from = route.inputs[i];
        if (from >= 0) {
            if (static_cast<std::size_t>(from) >= current_.size())
                throw std::out_of_range("input " + std::to_string(i) + " is routed from signal channel " +
                                        std::to_string(from) + ", but the signal has " +
                                        std::to_string(current_.size()) + " channels");
            feed_[i] = current_[static_cast<std::size_t>(from)];
        } else if (from <= kKeyInput && !route.key.empty()) {
            // Entries count down from kKeyInput: -2 is key block 0 and -3 is block 1. With two key
            // blocks, -4 wraps round to block 0.
            feed_[i] = route.key[static_cast<std::size_t>(kKeyInput - from) % route.key.size()];
        } else {
            // One block serves all silent inputs of the unit. A key entry also lands here when the
            // route has no key blocks.
            feed_[i] = silence_;
            silent = true;
        }
    }
    // A plug-in may write into its inputs: the silence is made anew each time.
    if (silent)
        std::memset(silence_, 0, static_cast<std::size_t>(frames) * sizeof(float));
    run_unit(u, feed_, ins, frames);
    if (stage.per_channel) {
        if (outs == 0)
            throw std::out_of_range("a dual-mono plug-in needs an output");
        // Lanes run in ascending order, so lane i's block becomes channel i of the next signal.
        next_.push_back(u.own_outputs[0]);
        return;
    }
    if (route.outputs.empty()) {
        next_.insert(next_.end(), u.own_outputs.begin(), u.own_outputs.begin() + outs);
        return;
    }
    for (int32_t o : route.outputs) {
        if (o < 0 || static_cast<std::size_t>(o) >= outs)
            throw std::out_of_range("output " + std::to_string(o) + " is routed on, but the plug-in has " +
                                    std::to_string(outs) + " outputs");
        // An output named twice is passed on twice as the same block, not as a copy.
        next_.push_back(u.own_outputs[static_cast<std::size_t>(o)]);
    }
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

template <class Out>
void ChainRenderer::store(const std::vector<void *> &result, Out *dst, std::size_t n, std::size_t row) {
    const std::size_t ch = static_cast<std::size_t>(out_channels_);
    results_.clear();
    for (std::size_t c = 0; c < ch; ++c)
        results_.push_back(static_cast<const float *>(result[c]));
    if constexpr (std::is_same_v<Out, float>)
        if (row_store_ && row_store_->store(results_.data(), ch, row, n))
            return;
    sample_io::interleave(results_.data(), ch, dst, n);
}

template <class In, class Out>
void ChainRenderer::render(const In *in, Out *out, std::size_t frames, std::size_t &done) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    const std::size_t out_ch = static_cast<std::size_t>(out_channels_);
    done = 0;
    while (done < frames) {
        // The last block is short when the length is no multiple of the block size: 1200 frames at
        // 512 go as 512, 512 and 176.
        int32_t frames_now = static_cast<int32_t>(
            std::min<std::size_t>(frames - done, static_cast<std::size_t>(block_size_)));
        // A hook can shorten the block but not lengthen it, and a later hook sees the length the
        // earlier ones left. The floor of one frame keeps the loop moving.
        for (BlockHook *hook : hooks_)
            frames_now = std::clamp<int32_t>(hook->limit(position_, frames_now), 1, frames_now);
        for (BlockHook *hook : hooks_)
            hook->before_block(position_, frames_now);
        const std::size_t n = static_cast<std::size_t>(frames_now);
        load(in + done * ch, n);
        const std::vector<void *> &result = process_block(static_cast<int32_t>(n));
        store(result, out + done * out_ch, n, done);
        // Counted only after the rows are stored, so when a block throws, done covers just the
        // finished ones. done starts again at zero with each call while position_ runs on, so a
        // second call continues the timeline.
        done += n;
        position_ += static_cast<int64_t>(n);
    }
}

// The template bodies are in this source file, so callers elsewhere can link only to the pairs
// instantiated here. A new sample type needs its lines added.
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
