// Sidechain sources: a second input read in step with the main one and fed
// to some inputs of one chain position.
#pragma once

#include "platform/export.h"
#include "file_render.h"
#include "render_core.h"

#include <cstdint>
#include <vector>

namespace orvo::render {

// Fills the key blocks of one chain position before it processes each block:
// frames of `source` (float32 rows of `channels` channels, read in chunks of
// `capacity` frames as the render advances), delayed (when `compensate`) by
// the latency the positions before `stage` report once they have processed
// that block: the latency a file render compensates, also in the first block
// of a plug-in that reports it only after processing one. The key so lines
// up with the main signal that reaches the position. Frames from `length` on
// (the main input's length; -1: unknown) and past the key's end are silence.
// Runs on the render's thread.
class ORVO_API KeyFeed : public KeyFill {
public:
    KeyFeed(const ChainRenderer &chain, std::size_t stage, Source &source, int channels, int64_t capacity,
            int64_t length, bool compensate, int64_t max_latency);
    ~KeyFeed() override;
    KeyFeed(const KeyFeed &) = delete;
    KeyFeed &operator=(const KeyFeed &) = delete;

    // False when the blocks could not be allocated.
    bool ok() const { return ok_; }
    // One block of block_size frames per key channel: Route::key of the position.
    const std::vector<float *> &blocks() const { return blocks_; }
    void fill(int64_t start, int32_t frames) override;

private:
    void read_until(int64_t end);

    const ChainRenderer &chain_;
    std::size_t stage_;
    Source &source_;
    std::size_t channels_;
    int64_t capacity_, length_, max_latency_;
    bool compensate_, ended_ = false, ok_ = true;
    std::vector<float *> blocks_;
    std::vector<std::vector<float>> history_; // key frames [first_, read_) per channel
    int64_t first_ = 0, read_ = 0;
};

} // namespace orvo::render
