// The C++ side of EffectRack, shared with the render loop of render_job.
#pragma once

#include <orvo/vst2_abi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace orvo::py::rack {

struct Rack {
    orvo::vst2::VstTimeInfo *time_info = nullptr; // handed to every plug-in bound to the host
    // While a render with a tempo runs, it writes the transport into the
    // record before each block and audioMasterGetTime answers it as it is.
    bool transport_driven = false;
    // (record address, opcode) of the unsupported requests already logged;
    // read and written with the interpreter lock held.
    std::vector<std::pair<int64_t, int64_t>> warned;
    // True the first time a record asks for an unsupported `opcode`.
    bool first_warning(int64_t record, int64_t opcode) {
        const auto key = std::make_pair(record, opcode);
        if (std::find(warned.begin(), warned.end(), key) != warned.end())
            return false;
        warned.push_back(key);
        return true;
    }
    ~Rack() { std::free(time_info); }
};

} // namespace orvo::py::rack
