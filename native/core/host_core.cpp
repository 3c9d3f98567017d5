#include "host_core.h"

#include <cstdlib>

namespace orvo::host {

vst2::VstTimeInfo *allocate_time_info() {
    return static_cast<vst2::VstTimeInfo *>(std::calloc(1, sizeof(vst2::VstTimeInfo)));
}

void update_time_info(vst2::VstTimeInfo *info, double sample_position, double sample_rate) {
    info->samplePos = sample_position;
    info->sampleRate = sample_rate;
    info->flags |= vst2::kVstTransportPlaying;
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
