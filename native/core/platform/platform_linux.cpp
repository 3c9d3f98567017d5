// The platform layer on Linux (and other POSIX systems): dlopen/dlsym,
// pthreads, file descriptors, X11 for editors.
#include "platform.h"

#include "x_errors.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace orvo::platform {

namespace {

// dlopen searches the library path for a name without a slash; load_library uses this test to
// prevent that.
bool has_folder_part(const std::string &path) { return path.find('/') != std::string::npos; }

void *opened(void *lib, LoadError &error) {
    if (!lib) {
        // errno is copied first, since the dlerror() call below may change it.
        error.code = errno;
        const char *why = dlerror();
        // dlerror() returns null when it has nothing to report, and a std::string must not be
        // built from null.
        error.message = why ? why : "";
    }
    return lib;
}

} // namespace

void *load_library(const std::string &path, LoadError &error) {
    // "gain.so" becomes "./gain.so", while "fx/gain.so" stays as it is.
    const std::string target = has_folder_part(path) ? path : "./" + path;
    errno = 0;
    // Drops a message left by an earlier failure, so that opened() reports this call's own.
    dlerror();
    // With RTLD_NOW a library with unresolved functions fails here, not later in the middle of a
    // call; RTLD_LOCAL keeps its symbols from resolving those of libraries loaded afterwards.
    return opened(dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL), error);
}

void *load_system_library(const std::string &name, bool lazy, LoadError &error) {
    errno = 0;
    dlerror();
    return opened(dlopen(name.c_str(), (lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL), error);
}

void unload_library(void *library) { dlclose(library); }

void *find_symbol(void *library, const char *name, LoadError &error) {
    errno = 0;
    dlerror();
    void *sym = dlsym(library, name);
    if (!sym) {
        error.code = errno;
        const char *why = dlerror();
        error.message = why ? why : "";
    }
    return sym;
}

// Most Linux VST 2 plug-ins still export only the legacy name.
const char *legacy_entry_point() { return "main"; }

void name_thread(std::thread &thread, const char *name) { pthread_setname_np(thread.native_handle(), name); }

void after_fork_in_child(void (*rebuild)()) { pthread_atfork(nullptr, nullptr, rebuild); }

bool editors_available(std::string &why) { return xerrors::display_reachable(why); }

OutputFile open_output(const std::string &path, bool exclusive, bool reread) {
    OutputFile out;
    const int flags = O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    out.fd = ::open(path.c_str(), (reread ? O_RDWR : O_WRONLY) | flags, 0666);
    // A failed open has not emptied the file, so trying again without reading loses nothing. When
    // `exclusive`, no existing file may be opened, so there is no second try.
    if (out.fd < 0 && reread && errno == EACCES && !exclusive)
        out.fd = ::open(path.c_str(), O_WRONLY | flags, 0666); // a write-only file: written, its stamp kept
    if (out.fd < 0) {
        out.error = errno;
        return out;
    }
    // The descriptor itself is asked for its mode, because the fallback above may have opened it
    // write-only; `reread` then stays -1.
    if (reread && (::fcntl(out.fd, F_GETFL) & O_ACCMODE) == O_RDWR)
        out.reread = ::fcntl(out.fd, F_DUPFD_CLOEXEC, 0);
    return out;
}

long long read_at(int fd, void *into, std::size_t size, std::int64_t at) {
    // pread leaves the file position alone, which `fd` and its duplicate share.
    return ::pread(fd, into, size, static_cast<off_t>(at));
}

long long write_at(int fd, const void *from, std::size_t size, std::int64_t at) {
    return ::pwrite(fd, from, size, static_cast<off_t>(at));
}

void close_file(int fd) { ::close(fd); }

void remove_file(const std::string &path) { ::unlink(path.c_str()); }

} // namespace orvo::platform
