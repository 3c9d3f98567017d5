// Block hooks: what a render applies before each block it sends through the chain.
#pragma once

#include <cstdint>

namespace orvo::render {

// Something time-dependent that a render applies before each block: the
// transport, a unit's MIDI events, parameter changes, channel routes.
// Called on the render's thread, in the order the hooks were added, with the
// block's first frame (counted from the start of the render, tail included)
// and its length (never zero).
class BlockHook {
public:
    virtual ~BlockHook() = default;
    // The most frames (1..frames) that may be processed from `start` before
    // this hook must act again: a hook splits a block where something changes.
    virtual int32_t limit(int64_t start, int32_t frames) {
        (void)start;
        return frames;
    }
    // Runs before the block [start, start + frames) goes through the chain.
    // What it hands a plug-in stays alive until its next call or its end.
    virtual void before_block(int64_t start, int32_t frames) = 0;
};

} // namespace orvo::render
