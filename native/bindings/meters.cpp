// Meter classes for orvo_vst.loudness and the render, registered in the
// _render_native module: LoudnessMeter (BS.1770 / EBU R 128) and LevelMeter (the job's
// RMS level). Both are fed C-contiguous (frames, channels) arrays of float32,
// float64, or int16 / int32 PCM samples as soundfile reads them (k / 2^15,
// k / 2^31 of full scale), with the interpreter lock released while they count.
#include "meters_api.h"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

using orvo::py::meters::LevelMeter;
using orvo::py::meters::LoudnessMeter;

namespace {

// A read-only view of the caller's samples: the const item type lets nanobind accept arrays that
// are not writable. Two dimensions and C order are required because the meters walk the data
// through a bare pointer.
template <class T> using Frames = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Mostly catches arrays passed the wrong way round: a two-channel meter given shape (2, 48000)
// sees 48000 columns and raises ValueError. A (2, 2) array fits either way and passes.
void check_width(const char *what, std::size_t got, std::size_t channels) {
    if (got != channels)
        throw nb::value_error((std::string(what) + ".feed: the array has " + std::to_string(got) +
                               " channels (columns) but the meter was made for " + std::to_string(channels) +
                               ": pass frames as rows, one column per channel")
                                  .c_str());
}

// One body for both meter classes and all four sample types. M has to offer channels() and a feed
// that takes const T * and a frame count, so a new sample type needs that overload as well as its
// own .def line below.
template <class M, class T> void feed(M &m, const Frames<T> &a) {
    check_width(std::is_same_v<M, LoudnessMeter> ? "LoudnessMeter" : "LevelMeter", a.shape(1), m.channels());
    // From here to the end of the scope no Python object may be touched; only the raw pointer and
    // the shape are used.
    nb::gil_scoped_release unlocked;
    m.feed(a.data(), a.shape(0));
}

// The figures are computed into a plain struct with the interpreter lock released, and the dict is
// built only after that lock is held again, since creating Python objects requires it.
nb::dict result_dict(LoudnessMeter &m) {
    orvo::loudness::Result r;
    {
        // The order of these two guards matters. Destructors run in reverse, so the meter's mutex
        // is let go before the interpreter lock is taken back. The other way round, this thread
        // could wait for the interpreter while holding the mutex, and a thread in `series`, which
        // holds the interpreter and waits for the mutex, would never move on.
        nb::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> hold(m.lock);
        r = m.meter.result();
    }
    nb::dict d;
    d["integrated"] = r.integrated;
    d["loudness_range"] = r.loudness_range;
    d["momentary_max"] = r.momentary_max;
    d["short_term_max"] = r.short_term_max;
    d["sample_peak"] = r.sample_peak;
    d["true_peak"] = r.true_peak;
    d["frames"] = r.frames;
    // kNoFrame becomes None, so a peak in the very first frame, index 0, stays distinct from
    // having no peak at all.
    const auto frame = [](std::size_t f) -> nb::object {
        return f == orvo::loudness::kNoFrame ? nb::object(nb::none()) : nb::object(nb::int_(f));
    };
    d["sample_peak_frame"] = frame(r.sample_peak_frame);
    d["true_peak_frame"] = frame(r.true_peak_frame);
    return d;
}

// The argument is signed so that 0 or -1 gets a ValueError quoting the number. The cast comes
// after the test because -1 would turn into a huge unsigned count.
std::size_t checked_channels(int64_t channels) {
    if (channels < 1)
        throw nb::value_error(("a meter needs at least one channel, not " + std::to_string(channels)).c_str());
    return static_cast<std::size_t>(channels);
}

// `feed` is registered once per sample type under the same name, and nanobind chooses by the
// array's dtype. noconvert keeps it from converting an array to fit an earlier overload, so int16
// samples reach the int16 version instead of being turned into float32.
void bind_loudness_meter(nb::module_ &m) {
    nb::class_<LoudnessMeter>(m, "LoudnessMeter",
                              "Loudness meter to ITU-R BS.1770 / EBU R 128, fed chunk by chunk.")
        .def(
            "__init__",
            [](LoudnessMeter *self, int64_t channels, double rate, bool parallel) {
                const std::size_t n = checked_channels(channels);
                try {
                    // nanobind has already allocated the storage, so the meter is constructed in
                    // place. A std::invalid_argument from the constructor reaches Python as
                    // ValueError.
                    new (self) LoudnessMeter(n, rate, parallel);
                } catch (const std::invalid_argument &e) {
                    throw nb::value_error(e.what());
                }
            },
            "channels"_a, "sample_rate"_a, "parallel"_a = false,
            "parallel: feeds of at least 16384 frames count the peaks in a second thread.")
        .def("feed", &feed<LoudnessMeter, float>, "frames"_a.noconvert(),
             "Count a (frames, channels) C-contiguous float32 array.")
        .def("feed", &feed<LoudnessMeter, double>, "frames"_a.noconvert(),
             "Count a (frames, channels) C-contiguous float64 array.")
        .def("feed", &feed<LoudnessMeter, int16_t>, "frames"_a.noconvert(),
             "Count a (frames, channels) C-contiguous int16 array (16-bit PCM).")
        .def("feed", &feed<LoudnessMeter, int32_t>, "frames"_a.noconvert(),
             "Count a (frames, channels) C-contiguous int32 array (32-bit PCM).")
        .def(
            "feed_planar",
            [](LoudnessMeter &self, const Frames<float> &a) {
                // Here rows are channels, the transpose of what `feed` expects, so the first
                // dimension is the one to compare.
                if (a.shape(0) != self.meter.channels())
                    throw nb::value_error(("LoudnessMeter.feed_planar: the array has " + std::to_string(a.shape(0)) +
                                           " rows but the meter was made for " +
                                           std::to_string(self.meter.channels()) + " channels: pass one row per channel")
                                              .c_str());
                // Pointers to the start of each row, without copying samples: for shape (2, 480)
                // they are data and data + 480.
                std::vector<const float *> rows;
                for (std::size_t c = 0; c < a.shape(0); ++c)
                    rows.push_back(a.data() + c * a.shape(1));
                // Same guard order as in result_dict, for the same reason.
                nb::gil_scoped_release unlocked;
                std::lock_guard<std::mutex> hold(self.lock);
                self.meter.feed_planar(rows.data(), a.shape(1));
            },
            "channels"_a.noconvert(), "Count a (channels, frames) C-contiguous float32 array: one row per channel.")
        .def("result", &result_dict,
             "dict: integrated (LUFS), loudness_range (LU), momentary_max and short_term_max\n"
             "(LUFS), sample_peak (dBFS), true_peak (dBTP), each -inf when nothing qualifies; frames;\n"
             "sample_peak_frame, true_peak_frame: where the peaks are (None for silence).")
        .def(
            "series",
            [](LoudnessMeter &self) {
                // Waits for the mutex with the interpreter lock held, which relies on the methods
                // that release the interpreter giving up the mutex before they ask for it again.
                // Both series are copied under one hold, so they describe the same amount of
                // audio.
                std::lock_guard<std::mutex> hold(self.lock);
                const auto &meter = self.meter;
                std::vector<double> times_m, times_s;
                std::vector<double> momentary = meter.momentary(), short_term = meter.short_term();
                // window_end takes the index of a window's last 100 ms step. A 400 ms window spans
                // four steps, so the first one ends with step 3; a 3 s window spans thirty, so the
                // first ends with step 29.
                for (std::size_t k = 0; k < momentary.size(); ++k)
                    times_m.push_back(meter.window_end(k + 3));
                for (std::size_t k = 0; k < short_term.size(); ++k)
                    times_s.push_back(meter.window_end(k + 29));
                return nb::make_tuple(times_m, momentary, times_s, short_term);
            },
            "(momentary end times s, momentary LUFS, short-term end times s, short-term LUFS):\n"
            "one value per 400 ms or 3 s window, windows 100 ms apart.")
        .def_prop_ro("channels", [](LoudnessMeter &self) { return self.meter.channels(); }, "Channels per frame.")
        .def_prop_ro("sample_rate", [](LoudnessMeter &self) { return self.meter.sample_rate(); }, "Sample rate in Hz.")
        .def_prop_ro("frames", [](LoudnessMeter &self) {
            // The count can change while another thread feeds with the interpreter lock released,
            // hence the mutex.
            std::lock_guard<std::mutex> hold(self.lock);
            return self.meter.frames();
        }, "Frames fed so far.");
}

// Uses the same feed template and dtype overloads as the loudness meter, but is made from a
// channel count alone, with no sample rate.
void bind_level_meter(nb::module_ &m) {
    nb::class_<LevelMeter>(m, "LevelMeter",
                           "The job's level meter (rms_peak_measurment), fed chunk by chunk.")
        .def(
            "__init__",
            [](LevelMeter *self, int64_t channels) { new (self) LevelMeter(checked_channels(channels)); },
            "channels"_a, "A level meter for frames of `channels` channels.")
        .def("feed", &feed<LevelMeter, float>, "frames"_a.noconvert(),
             "Count a (frames, channels) C-contiguous float32 array.")
        .def("feed", &feed<LevelMeter, double>, "frames"_a.noconvert(),
             "Count a (frames, channels) C-contiguous float64 array.")
        .def("feed", &feed<LevelMeter, int16_t>, "frames"_a.noconvert(),
             "Count a (frames, channels) C-contiguous int16 array (16-bit PCM).")
        .def("feed", &feed<LevelMeter, int32_t>, "frames"_a.noconvert(),
             "Count a (frames, channels) C-contiguous int32 array (32-bit PCM).")
        .def(
            "levels",
            [](LevelMeter &self) {
                // One hold for all three figures, so no feed can slip in between them and make
                // them disagree.
                std::lock_guard<std::mutex> hold(self.lock);
                return nb::make_tuple(self.meter.mean_block_rms(), self.meter.peak(), self.meter.mean_square());
            },
            "(mean of the blocks' RMS values, largest |sample|, mean square of all samples).");
}

} // namespace

// The only function here with external linkage. Each class must be registered before Python can
// use it, and neither registration depends on the other.
void bind_meters(nb::module_ &m) {
    bind_loudness_meter(m);
    bind_level_meter(m);
}
