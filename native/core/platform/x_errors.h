// X protocol errors raised by plug-in editors: caught and recorded instead of
// ending the process (Xlib's default error handler exits).
//
// libX11 is loaded at run time, the first time an editor call asks for it;
// nothing here links against it or needs its headers. When it cannot be
// loaded nothing is caught (and no plug-in can make X requests either).
//
// An editor is known by an `owner` address (the unit). Its errors are kept
// until taken; each kind (request code, error code) is handed out once per
// owner. Python-free: the handler runs inside Xlib on whatever thread made the
// failing request, so it only records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::xerrors {

// One caught X protocol error.
struct Error {
    uint8_t request_code = 0; // major opcode of the failed request
    uint8_t minor_code = 0;   // minor opcode (extension requests)
    uint8_t error_code = 0;   // what went wrong (5 = BadAtom)
    uint64_t resource = 0;    // resource id the error names
};

// Loads libX11 once; false when it is not there.
bool load();

// Starts keeping errors for `owner` (idempotent). forget() must follow
// before the address can belong to another owner.
void track(const void *owner);
bool tracked(const void *owner);

// The owner's editor opened: errors on its display connections are its own
// from now on. With keep_handler our handler stays installed until
// close_editor (or forget), also for errors raised outside editor calls.
void open_editor(const void *owner, bool keep_handler);
void close_editor(const void *owner);

// The owner is gone: drops what was kept and releases its handler.
void forget(const void *owner);

// Our handler is installed for the lifetime of the scope (one editor call of
// `owner` on this thread); errors raised on this thread meanwhile are the
// owner's. The handler found at the start is back at the end unless another
// scope or an open editor with keep_handler still needs ours. With
// load_library false the scope does nothing unless libX11 was loaded before.
class CallScope {
  public:
    explicit CallScope(const void *owner, bool load_library = true);
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

  private:
    bool active_ = false;
    const void *saved_owner_ = nullptr;
};

// This thread asks for editor calls (that may run on another thread): its
// own X errors are its toolkit's, not an editor's (rule 3 in x_errors.cpp).
void note_caller();

// Whether an X display can be opened now (libX11 loaded, DISPLAY reachable);
// `why` says what is missing when not. A success is remembered for the same
// DISPLAY value.
bool display_reachable(std::string &why);

// The owner's errors of kinds not handed out before, oldest first.
std::vector<Error> take_new(const void *owner);

// Name of a core X error code ("BadAtom"), or nullptr for other codes.
const char *error_name(uint8_t error_code);

} // namespace orvo::xerrors
