#include "host_core.h"

#include <cstdlib>
#include <string_view>

namespace orvo::host {

vst2::VstTimeInfo *allocate_time_info() {
    return static_cast<vst2::VstTimeInfo *>(std::calloc(1, sizeof(vst2::VstTimeInfo)));
}

void update_time_info(vst2::VstTimeInfo *info, double sample_position, double sample_rate) {
    info->samplePos = sample_position;
    info->sampleRate = sample_rate;
    info->flags |= vst2::kVstTransportPlaying;
}

int64_t can_do_answer(const char *text, std::size_t length) {
    static constexpr std::string_view kYes[] = {
        "sendVstEvents",    // effProcessEvents before each block with events
        "sendVstMidiEvent", // VstMidiEvent and VstMidiSysexEvent records among them
        "receiveVstEvents", // audioMasterProcessEvents is captured during a render
        "receiveVstMidiEvent",
    };
    const std::string_view asked(text ? text : "", text ? length : 0);
    for (std::string_view yes : kYes)
        if (asked == yes)
            return 1;
    if (asked.find("offline") != std::string_view::npos)
        return 0;
    return -1;
}

float *allocate_float_buffer(int32_t count) {
    std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 1;
    return static_cast<float *>(std::calloc(n, sizeof(float)));
}

double *allocate_double_buffer(int32_t count) {
    std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 1;
    return static_cast<double *>(std::malloc(n * sizeof(double)));
}

} // namespace orvo::host
