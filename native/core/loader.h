// Platform layer for loading plug-in libraries: dlopen/dlsym on POSIX,
// LoadLibraryA/GetProcAddress on Windows, behind one small interface.
#pragma once

#include <string>

namespace orvo::platform {

// What the loader says when a call fails: the system's error code (errno on
// POSIX, 0 when it set none; GetLastError() on Windows) and its explanation.
struct LoadError {
    long code = 0;
    std::string message;
};

// Loads the library at `path` (UTF-8). A path without a folder part is
// opened relative to the working directory, never searched for on the
// library path. Returns null and fills `error` on failure. Never unloaded.
void *load_library(const std::string &path, LoadError &error);

// Looks up an exported symbol. Returns null and fills `error` when missing.
void *find_symbol(void *library, const char *name, LoadError &error);

} // namespace orvo::platform
