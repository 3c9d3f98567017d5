// The platform layer: everything of the core that differs by operating
// system, behind one small interface. platform_linux.cpp implements it with
// POSIX calls (dlopen, pthreads, file descriptors), platform_windows.cpp with
// Win32 ones (LoadLibrary, the C runtime's descriptors); docs/platforms.md
// says what a macOS port adds. No other file of the core may test for a
// platform or call these system interfaces itself (tools/import_graph.py
// counts them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace orvo::platform {

// ---------------------------------------------------------------- libraries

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

// Loads a library of the system (libsndfile, libX11) by file name, searched
// for the system's usual way, or by path. `lazy`: functions are bound on
// first call. Returns null and fills `error` on failure.
void *load_system_library(const std::string &name, bool lazy, LoadError &error);

// Unloads a library loaded by load_system_library that is not used.
void unload_library(void *library);

// Looks up an exported symbol. Returns null and fills `error` when missing.
void *find_symbol(void *library, const char *name, LoadError &error);

// The entry point's name in plug-ins built with the older SDKs on this
// platform ("main" on Linux and Windows).
const char *legacy_entry_point();

// The plug-in's entry point: the current VST 2 name first, then the legacy
// one. Null when neither is there, with `error` of the first lookup.
inline void *find_entry_point(void *library, LoadError &error) {
    void *entry = find_symbol(library, "VSTPluginMain", error);
    if (!entry) {
        LoadError legacy_error;
        entry = find_symbol(library, legacy_entry_point(), legacy_error);
    }
    return entry;
}

// ---------------------------------------------------------------- threads

// Gives the thread a name that debuggers and process lists show.
void name_thread(std::thread &thread, const char *name);

// `rebuild` runs in the child of a fork() (POSIX), where only the forking
// thread lives on; registered at most once per call site by the caller.
// Nothing on a platform without fork().
void after_fork_in_child(void (*rebuild)());

// ---------------------------------------------------------------- editors

// Whether plug-in editors can be opened in this process now: on Linux an X
// display must be reachable (platform/x_errors.h). False with `why` (what is
// missing and what to do) when not.
bool editors_available(std::string &why);

// ---------------------------------------------------------------- files

// An output file opened for libsndfile to write.
struct OutputFile {
    int fd = -1;      // handed to libsndfile, which closes it
    int reread = -1;  // a second descriptor, reading and writing, or -1
    int error = 0;    // errno value when fd is -1
};

// Creates `path` for writing: refuses an existing file when `exclusive`,
// else empties it. With `reread` the file is opened for reading too and
// `reread` is a second descriptor of it that outlives `fd`, -1 when the file
// cannot be read (a write-only file is still written).
OutputFile open_output(const std::string &path, bool exclusive, bool reread);

// Reads or writes `size` bytes at offset `at` of `fd`; the bytes done, -1 on
// an error.
long long read_at(int fd, void *into, std::size_t size, std::int64_t at);
long long write_at(int fd, const void *from, std::size_t size, std::int64_t at);

void close_file(int fd);
void remove_file(const std::string &path);

} // namespace orvo::platform
