#include "render_core.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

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
}

ChainRenderer::~ChainRenderer() {
    for (float *b : staging_)
        std::free(b);
}

const std::vector<void *> &ChainRenderer::process_block(int32_t frames) {
    current_.assign(staging_.begin(), staging_.end());
    for (unit::UnitCore *u : units_) {
        const int32_t ins = u->num_inputs() > 0 ? u->num_inputs() : 0;
        const int32_t outs = u->num_outputs() > 0 ? u->num_outputs() : 0;
        if (static_cast<uint64_t>(ins) > u->max_channels ||
            static_cast<uint64_t>(outs) > u->max_channels)
            throw std::invalid_argument(
                "plug-in reports " + std::to_string(ins) + " inputs and " + std::to_string(outs) +
                " outputs, more than its max_channels of " + std::to_string(u->max_channels) +
                ": create it with a larger max_channels");
        if (static_cast<std::size_t>(outs) > u->own_outputs.size())
            throw std::out_of_range("plug-in reports " + std::to_string(outs) +
                                    " outputs but owns " + std::to_string(u->own_outputs.size()) +
                                    " output blocks (its channel count changed after loading)");
        if (static_cast<std::size_t>(ins) > current_.size()) {
            if (current_.empty())
                throw std::out_of_range("plug-in has inputs but is given no input blocks");
            const std::size_t missing = static_cast<std::size_t>(ins) - current_.size();
            for (std::size_t k = 0; k < missing; ++k)
                current_.push_back(current_[k]);
        }
        u->process(current_.data(), static_cast<std::size_t>(ins),
                   reinterpret_cast<void *const *>(u->own_outputs.data()),
                   static_cast<std::size_t>(outs), frames, false);
        current_.assign(u->own_outputs.begin(), u->own_outputs.end());
    }
    if (current_.size() < static_cast<std::size_t>(channels_))
        throw std::out_of_range("the last plug-in has fewer outputs than the audio has channels");
    return current_;
}

void ChainRenderer::render(const double *in, float *out, std::size_t frames, std::size_t &done) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    done = 0;
    while (done < frames) {
        const std::size_t n = std::min<std::size_t>(frames - done, static_cast<std::size_t>(block_size_));
        const double *src = in + done * ch;
        for (std::size_t c = 0; c < ch; ++c) {
            float *dst = staging_[c];
            for (std::size_t f = 0; f < n; ++f)
                dst[f] = static_cast<float>(src[f * ch + c]);
        }
        const std::vector<void *> &result = process_block(static_cast<int32_t>(n));
        float *dst = out + done * ch;
        for (std::size_t c = 0; c < ch; ++c) {
            const float *block = static_cast<const float *>(result[c]);
            for (std::size_t f = 0; f < n; ++f)
                dst[f * ch + c] = block[f];
        }
        done += n;
    }
}

} // namespace orvo::render
