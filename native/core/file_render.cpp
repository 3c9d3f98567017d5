#include "file_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvo::render {

namespace {

// -96 dBFS, the level below which a tail counts as silent.
constexpr double kQuietLevel = 1.5848931924611134e-05;

// Largest magnitude of a run of interleaved samples, on the float scale.
template <class T> double peak_of(const T *p, std::size_t n) {
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = std::fabs(static_cast<double>(p[i]));
        m = v > m ? v : m;
    }
    if constexpr (std::is_same_v<T, int16_t>)
        return m / 32768.0;
    else if constexpr (std::is_same_v<T, int32_t>)
        return m / 2147483648.0;
    else
        return m;
}

// Counts the quiet frames of `n` interleaved frames into `run` (the quiet
// frames right before them); returns the frames up to and including the one
// that makes the run `need` long, or -1 when none does.
template <class T> int64_t quiet_run_end(const T *p, std::size_t n, std::size_t ch, int64_t &run, int64_t need) {
    for (std::size_t f = 0; f < n; ++f) {
        run = peak_of(p + f * ch, ch) < kQuietLevel ? run + 1 : 0;
        if (run >= need)
            return static_cast<int64_t>(f) + 1;
    }
    return -1;
}

} // namespace

SilenceSource::SilenceSource(int64_t frames, int channels, int64_t capacity, Sample type)
    : left_(std::max<int64_t>(frames, 0)), capacity_(capacity),
      rows_(static_cast<std::size_t>(std::max<int64_t>(capacity, 1)) * static_cast<std::size_t>(std::max(channels, 1)) *
            sample_bytes(type)) {}

int64_t SilenceSource::fill() {
    const int64_t n = std::min(left_, capacity_);
    left_ -= n;
    return n;
}

FileRenderResult FileRender::run() {
    int64_t written = 0;
    for (;;) {
        const int64_t n = next_chunk();
        if (n < 0)
            break;
        if (n > 0)
            render_chunk(n);
        check_latency(n);
        // A quiet tail ends on the frame that completes its quiet run: the
        // rest of the chunk is not kept.
        const int64_t ends = options_.tail == kQuietTail && n > 0 ? quiet_tail_end(n) : -1;
        const int64_t keep = ends >= 0 ? ends : n;
        unkept_ = n - keep;
        const int64_t skip = std::min<int64_t>(to_drop_, keep);
        to_drop_ -= skip;
        if (keep > skip)
            sink_.write(skip, keep);
        written += keep - skip;
        if (ends >= 0)
            break;
        listener_.progress(std::min(input_frames_, written), false);
    }
    sink_.finish();
    listener_.progress(std::min(input_frames_, written), true);
    const int64_t lead = std::max<int64_t>(latency_, 0);
    return {written, lead, std::max<int64_t>(0, chain_.position() - unkept_ - input_frames_ - lead)};
}

// The next chunk's frames in the source's buffer (-1: the render is done).
int64_t FileRender::next_chunk() {
    if (!input_done_) {
        const int64_t n = source_.fill();
        input_done_ = n < capacity_;
        input_frames_ += n;
        return n;
    }
    // Silence after the input: the latency, then the tail; a quiet tail one
    // block at a time, so that little is rendered past where it ends.
    const int64_t lead = std::max<int64_t>(latency_, 0);
    const int64_t past = chain_.position() - input_frames_;
    const bool quiet_tail = options_.tail == kQuietTail;
    const int64_t limit = lead + (quiet_tail ? options_.max_tail : options_.tail);
    const int64_t n = std::min<int64_t>(limit - past, quiet_tail && past >= lead ? chain_.block_size() : capacity_);
    if (n <= 0)
        return -1;
    const std::size_t frame_bytes = sample_bytes(read_) * static_cast<std::size_t>(chain_.channels());
    std::memset(source_.rows(), 0, static_cast<std::size_t>(n) * frame_bytes);
    return n;
}

// One chunk through the chain; what was rendered before a failing block is
// written, as a block by block render would have written it.
void FileRender::render_chunk(int64_t frames) {
    std::size_t done = 0;
    // Rows may go unkept once the latency to drop is known and dropped, and
    // no quiet tail reads them back.
    sink_.keep_rows(latency_ < 0 || to_drop_ > 0 || options_.tail == kQuietTail);
    struct Storing { // the sink stores the chain's blocks itself, for this chunk only
        ChainRenderer &chain;
        Storing(ChainRenderer &c, Sink &sink) : chain(c) { chain.set_row_store(&sink); }
        ~Storing() { chain.set_row_store(nullptr); }
    } storing(chain_, sink_);
    try {
        with_sample(read_, [&](auto in) {
            using In = decltype(in);
            const auto *src = static_cast<const In *>(source_.rows());
            with_sample(write_, [&](auto out) {
                // Outputs are float32 or PCM integers, never float64.
                using Out = std::conditional_t<std::is_same_v<decltype(out), double>, float, decltype(out)>;
                chain_.render(src, static_cast<Out *>(sink_.rows()), static_cast<std::size_t>(frames), done);
            });
        });
    } catch (...) {
        const int64_t first = std::min<int64_t>(to_drop_, static_cast<int64_t>(done));
        if (static_cast<int64_t>(done) > first)
            sink_.write(first, static_cast<int64_t>(done));
        throw;
    }
}

// Plug-ins report their latency once they have processed a block: known
// after the first chunk; a later change is reported once.
void FileRender::check_latency(int64_t frames) {
    if (latency_ < 0 && (frames > 0 || input_done_)) {
        latency_ = options_.compensate && input_frames_ > 0 ? chain_latency(chain_.latencies()) : 0;
        to_drop_ = latency_;
    } else if (options_.compensate && frames > 0 && !change_warned_) {
        const std::vector<int32_t> each = chain_.latencies();
        const int64_t now = chain_latency(each);
        if (now != latency_) {
            change_warned_ = true;
            listener_.latency_changed(each, latency_, now);
        }
    }
}

// The chain's latency: the sum of what its units report, leaving out (with a
// report each) reports that cannot be right.
int64_t FileRender::chain_latency(const std::vector<int32_t> &each) {
    int64_t total = 0;
    if (warned_.size() < each.size())
        warned_.resize(each.size(), false);
    for (std::size_t i = 0; i < each.size(); ++i) {
        if (each[i] >= 0 && each[i] <= options_.max_latency) {
            total += each[i];
        } else if (!warned_[i]) {
            warned_[i] = true;
            listener_.bad_latency(i, each[i]);
        }
    }
    return total;
}

// Where the quiet tail ends in the chunk just rendered: the frames of the
// chunk up to and including the one where every channel has stayed quiet
// for quiet_frames frames, counted per frame from the tail's start (the
// input's end plus the latency), so that the end does not depend on the
// block size; -1 when the run is not complete yet.
int64_t FileRender::quiet_tail_end(int64_t frames) {
    const int64_t tail_start = input_frames_ + latency_;
    const int64_t rows = std::min<int64_t>(frames, chain_.position() - tail_start);
    if (!input_done_ || rows <= 0)
        return -1;
    if (options_.quiet_frames <= 0)
        return frames - rows;
    const std::size_t ch = static_cast<std::size_t>(chain_.out_channels());
    int64_t end = -1;
    with_sample(write_, [&](auto out) {
        using Out = std::conditional_t<std::is_same_v<decltype(out), double>, float, decltype(out)>;
        const Out *p = static_cast<const Out *>(sink_.rows()) + static_cast<std::size_t>(frames - rows) * ch;
        end = quiet_run_end(p, static_cast<std::size_t>(rows), ch, quiet_, options_.quiet_frames);
    });
    return end < 0 ? -1 : frames - rows + end;
}

} // namespace orvo::render
