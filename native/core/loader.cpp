#include "loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <dlfcn.h>
#endif

namespace orvo::platform {

namespace {

bool has_folder_part(const std::string &path) {
#if defined(_WIN32)
    return path.find_first_of("/\\:") != std::string::npos;
#else
    return path.find('/') != std::string::npos;
#endif
}

#if defined(_WIN32)
std::string last_error_text(DWORD code) {
    char *text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = n ? std::string(text, n) : std::string();
    if (text)
        LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}
#endif

} // namespace

void *load_library(const std::string &path, LoadError &error) {
    const std::string target = has_folder_part(path) ? path : "./" + path;
#if defined(_WIN32)
    SetLastError(0);
    HMODULE lib = LoadLibraryA(target.c_str());
    if (!lib) {
        error.code = static_cast<long>(GetLastError());
        error.message = last_error_text(static_cast<DWORD>(error.code));
    }
    return reinterpret_cast<void *>(lib);
#else
    errno = 0;
    dlerror();
    void *lib = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        error.code = errno;
        const char *why = dlerror();
        error.message = why ? why : "";
    }
    return lib;
#endif
}

void *find_symbol(void *library, const char *name, LoadError &error) {
#if defined(_WIN32)
    SetLastError(0);
    FARPROC sym = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
    if (!sym) {
        error.code = static_cast<long>(GetLastError());
        error.message = last_error_text(static_cast<DWORD>(error.code));
    }
    return reinterpret_cast<void *>(sym);
#else
    errno = 0;
    dlerror();
    void *sym = dlsym(library, name);
    if (!sym) {
        error.code = errno;
        const char *why = dlerror();
        error.message = why ? why : "";
    }
    return sym;
#endif
}

} // namespace orvo::platform
