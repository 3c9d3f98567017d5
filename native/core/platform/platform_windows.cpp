// The platform layer on Windows: LoadLibrary/GetProcAddress, the C runtime's
// file descriptors. Plug-in editors are not hosted here yet (an HWND parent
// and a message loop on the plug-in thread: docs/platforms.md).
#include "platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace orvo::platform {

namespace {

// The colon counts too: "C:gain.dll" names a drive, and a ".\" in front would spoil it.
bool has_folder_part(const std::string &path) { return path.find_first_of("/\\:") != std::string::npos; }

std::string last_error_text(DWORD code) {
    char *text = nullptr;
    // The system allocates the buffer and stores its address in `text`, hence the cast and the
    // LocalFree below. Inserts such as %1 stay as they are, since no arguments are passed for
    // them. A code without a text gives n = 0 and an empty string.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = n ? std::string(text, n) : std::string();
    if (text)
        LocalFree(text);
    // System messages end in a line break, which would split the caller's error text.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

void *checked(void *result, LoadError &error) {
    if (!result) {
        // The code is read before last_error_text runs, whose own system calls can overwrite it.
        // Callers make the loader call as the argument, so it has finished by now.
        error.code = static_cast<long>(GetLastError());
        error.message = last_error_text(static_cast<DWORD>(error.code));
    }
    return result;
}

// A UTF-8 path as Windows' own wide characters.
std::wstring wide(const std::string &text) {
    // The first call only counts, the second converts. With the length given, no terminator is
    // counted; the wstring adds its own. "é.wav" is 6 bytes in UTF-8 and gives n = 5; an empty
    // text gives 0 and an empty result.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

} // namespace

void *load_library(const std::string &path, LoadError &error) {
    // A bare "gain.dll" would go through the system's search order; as ".\gain.dll" it is taken
    // from the working directory.
    const std::string target = has_folder_part(path) ? path : ".\\" + path;
    SetLastError(0);
    return checked(reinterpret_cast<void *>(LoadLibraryW(wide(target).c_str())), error);
}

// LoadLibraryW takes no choice of binding time, so the `lazy` argument has no name and no effect.
void *load_system_library(const std::string &name, bool, LoadError &error) {
    SetLastError(0);
    return checked(reinterpret_cast<void *>(LoadLibraryW(wide(name).c_str())), error);
}

void unload_library(void *library) { FreeLibrary(reinterpret_cast<HMODULE>(library)); }

void *find_symbol(void *library, const char *name, LoadError &error) {
    SetLastError(0);
    return checked(reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(library), name)), error);
}

const char *legacy_entry_point() { return "main"; }

void name_thread(std::thread &, const char *) {
    // SetThreadDescription (Windows 10 1607+) would name it; looked up at
    // run time when a port needs it.
}

void after_fork_in_child(void (*)()) {}

bool editors_available(std::string &why) {
    why = "plug-in editors are not available on this platform yet";
    return false;
}

OutputFile open_output(const std::string &path, bool exclusive, bool reread) {
    OutputFile out;
    // Without _O_BINARY the C runtime would write each \n byte as \r\n and corrupt audio data.
    // _O_NOINHERIT keeps child processes from inheriting the descriptor.
    const int flags = _O_CREAT | _O_BINARY | _O_NOINHERIT | (exclusive ? _O_EXCL : _O_TRUNC);
    const std::wstring name = wide(path);
    // The error comes back as the return value, so errno is not consulted here. _SH_DENYNO lets
    // others open the file while it is being written.
    errno_t failed = _wsopen_s(&out.fd, name.c_str(), (reread ? _O_RDWR : _O_WRONLY) | flags, _SH_DENYNO,
                               _S_IREAD | _S_IWRITE);
    if (failed == EACCES && reread && !exclusive) {
        failed = _wsopen_s(&out.fd, name.c_str(), _O_WRONLY | flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
        // Clearing the flag also skips the _dup below, so `reread` stays -1 for a descriptor that
        // cannot read.
        reread = false; // a write-only file: written, its stamp kept
    }
    if (failed) {
        out.fd = -1;
        out.error = failed;
        return out;
    }
    // _dup gives -1 on failure, the same value that stands for no second descriptor.
    if (reread)
        out.reread = _dup(out.fd);
    return out;
}

long long read_at(int fd, void *into, std::size_t size, std::int64_t at) {
    // Seeking and reading are two steps on a position that `fd` shares with its duplicate, so
    // calls on one file must not overlap, and the position stays moved afterwards.
    if (_lseeki64(fd, at, SEEK_SET) < 0)
        return -1;
    return _read(fd, into, static_cast<unsigned>(size));
}

long long write_at(int fd, const void *from, std::size_t size, std::int64_t at) {
    // Moves the shared position just as read_at does; whoever writes through the other descriptor
    // next continues from where this write ended.
    if (_lseeki64(fd, at, SEEK_SET) < 0)
        return -1;
    return _write(fd, from, static_cast<unsigned>(size));
}

void close_file(int fd) { _close(fd); }

void remove_file(const std::string &path) { _wremove(wide(path).c_str()); }

} // namespace orvo::platform
