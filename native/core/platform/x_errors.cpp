// Our X error handler, its installation and what it records.
//
// Whose error is it? Xlib calls the handler on the thread whose request
// failed, with the display connection the request went over:
//   1. a thread inside an editor call: the plug-in of that call (a plug-in
//      cannot reach the caller's own display connection);
//   2. a connection where an open editor's errors were seen before: that editor;
//   3. a thread that never made an editor call, while an editor is open or
//      inside a call: a plug-in's own UI thread; the editor inside a call
//      (else the one opened last) takes it and its connection;
//   4. anything else belongs to the caller (its toolkit): the handler that was
//      installed before ours gets it.
#include "x_errors.h"

#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace orvo::xerrors {

namespace {

// Xlib's XErrorEvent (Xlib.h), the fields in their order.
struct XErrorEvent {
    int type;
    void *display;
    unsigned long resourceid;
    unsigned long serial;
    unsigned char error_code;
    unsigned char request_code;
    unsigned char minor_code;
};

using Handler = int (*)(void *display, XErrorEvent *event);
using SetHandler = Handler (*)(Handler handler); // XSetErrorHandler

constexpr std::size_t kMaxFresh = 64;  // kinds kept per owner until taken
constexpr std::size_t kMaxDisplays = 8; // connections remembered per owner

struct Editor {
    bool open = false;
    bool holds = false;   // keeps our handler installed while open
    uint64_t opened = 0;  // order of the last opening
    int calls = 0;        // editor calls in progress
    std::vector<const void *> displays; // connections its errors came over
    std::vector<Error> fresh;           // kinds not taken yet
    std::set<unsigned> kinds;           // kinds seen: request code << 8 | error code
};

SetHandler g_set_handler = nullptr;
std::once_flag g_load_once;

std::mutex g_mutex; // the editors (the handler takes it, never Xlib calls under it)
std::map<const void *, Editor> g_editors;
uint64_t g_order = 0;

std::mutex g_install_mutex; // installing and restoring the handler
int g_holds = 0;
std::atomic<Handler> g_previous{nullptr}; // installed before ours
std::atomic<Handler> g_first{nullptr};    // installed before ours the first time

thread_local const void *t_owner = nullptr; // editor call in progress on this thread
thread_local bool t_caller = false;          // this thread made editor calls
thread_local int t_chain_depth = 0;

void record(Editor &editor, const void *display, const XErrorEvent &event) {
    if (std::find(editor.displays.begin(), editor.displays.end(), display) == editor.displays.end()) {
        if (editor.displays.size() == kMaxDisplays)
            editor.displays.erase(editor.displays.begin());
        editor.displays.push_back(display);
    }
    const unsigned kind = static_cast<unsigned>(event.request_code) << 8 | event.error_code;
    if (editor.fresh.size() == kMaxFresh || !editor.kinds.insert(kind).second)
        return; // already handed out or waiting (or, when full, left for later)
    editor.fresh.push_back(Error{event.request_code, event.minor_code, event.error_code,
                                 static_cast<uint64_t>(event.resourceid)});
}

bool watching(const Editor &e) { return e.open || e.calls > 0; }

// The editor an error belongs to (rules 1 to 3 above); called with g_mutex held.
// `in_call` tells rule 1 applied to an owner that is no longer tracked.
Editor *owner_of(const void *display, bool &in_call) {
    in_call = t_owner != nullptr;
    if (in_call) {
        auto it = g_editors.find(t_owner);
        return it != g_editors.end() ? &it->second : nullptr;
    }
    for (auto &[owner, editor] : g_editors)
        if (watching(editor) &&
            std::find(editor.displays.begin(), editor.displays.end(), display) != editor.displays.end())
            return &editor;
    if (t_caller)
        return nullptr;
    Editor *best = nullptr;
    for (auto &[owner, editor] : g_editors) {
        if (!watching(editor))
            continue;
        const bool better = !best || (editor.calls > 0) > (best->calls > 0) ||
                            ((editor.calls > 0) == (best->calls > 0) && editor.opened > best->opened);
        if (better)
            best = &editor;
    }
    return best;
}

int on_x_error(void *display, XErrorEvent *event);

int chain(Handler handler, void *display, XErrorEvent *event) {
    if (!handler || handler == &on_x_error)
        return 0;
    ++t_chain_depth;
    const int answer = handler(display, event);
    --t_chain_depth;
    return answer;
}

int on_x_error(void *display, XErrorEvent *event) {
    if (t_chain_depth > 0) {
        // The handler we passed the error to passed it back (a toolkit that
        // took ours as its own fallback): try the handler found first, once.
        const Handler first = g_first.load();
        return t_chain_depth == 1 && first != g_previous.load() ? chain(first, display, event) : 0;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        bool in_call = false;
        if (Editor *editor = owner_of(display, in_call)) {
            record(*editor, display, *event);
            return 0;
        }
        if (in_call)
            return 0; // a call of an owner that is going away
    }
    return chain(g_previous.load(), display, event);
}

void hold() {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    if (g_holds++ > 0)
        return;
    const Handler was = g_set_handler(&on_x_error);
    if (was != &on_x_error) {
        g_previous = was;
        Handler none = nullptr;
        g_first.compare_exchange_strong(none, was);
    }
}

void release() {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    if (--g_holds > 0)
        return;
    const Handler now = g_set_handler(g_previous.load());
    if (now != &on_x_error)
        g_set_handler(now); // someone installed theirs over ours: it stays
}

} // namespace

bool load() {
    std::call_once(g_load_once, [] {
        // Never closed: the handler must stay callable for the process' life.
        platform::LoadError error;
        void *lib = platform::load_system_library("libX11.so.6", true, error);
        if (lib)
            g_set_handler = reinterpret_cast<SetHandler>(platform::find_symbol(lib, "XSetErrorHandler", error));
    });
    return g_set_handler != nullptr;
}

void track(const void *owner) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_editors.try_emplace(owner);
}

bool tracked(const void *owner) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_editors.count(owner) != 0;
}

void open_editor(const void *owner, bool keep_handler) {
    const bool keep = keep_handler && load();
    bool was_holding;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Editor &editor = g_editors[owner];
        editor.open = true;
        editor.opened = ++g_order;
        was_holding = editor.holds;
        editor.holds = keep;
    }
    if (keep && !was_holding)
        hold();
    else if (!keep && was_holding)
        release();
}

void close_editor(const void *owner) {
    bool was_holding = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_editors.find(owner);
        if (it == g_editors.end())
            return;
        it->second.open = false;
        it->second.displays.clear();
        was_holding = it->second.holds;
        it->second.holds = false;
    }
    if (was_holding)
        release();
}

void forget(const void *owner) {
    bool was_holding = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_editors.find(owner);
        if (it == g_editors.end())
            return;
        was_holding = it->second.holds;
        g_editors.erase(it);
    }
    if (was_holding)
        release();
}

CallScope::CallScope(const void *owner, bool load_library) {
    active_ = load_library ? load() : g_set_handler != nullptr;
    if (!active_)
        return;
    hold();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_editors.find(owner);
        if (it != g_editors.end())
            ++it->second.calls;
    }
    saved_owner_ = t_owner;
    t_owner = owner;
    t_caller = true;
}

CallScope::~CallScope() {
    if (!active_)
        return;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_editors.find(t_owner);
        if (it != g_editors.end() && it->second.calls > 0)
            --it->second.calls;
    }
    t_owner = saved_owner_;
    release();
}

void note_caller() { t_caller = true; }

bool display_reachable(std::string &why) {
    using OpenDisplay = void *(*)(const char *);
    using CloseDisplay = int (*)(void *);
    static std::mutex mutex;
    static std::string reached; // the DISPLAY value of the last success
    static bool ever = false;
    const char *value = std::getenv("DISPLAY");
    const std::string display = value ? value : "";
    std::lock_guard<std::mutex> lock(mutex);
    if (ever && display == reached && !display.empty())
        return true;
    if (display.empty()) {
        why = "DISPLAY is not set";
        return false;
    }
    platform::LoadError error;
    void *lib = platform::load_system_library("libX11.so.6", true, error);
    auto open = lib ? reinterpret_cast<OpenDisplay>(platform::find_symbol(lib, "XOpenDisplay", error)) : nullptr;
    auto close = lib ? reinterpret_cast<CloseDisplay>(platform::find_symbol(lib, "XCloseDisplay", error)) : nullptr;
    if (!open || !close) {
        why = "libX11 (libX11.so.6) cannot be loaded";
        return false;
    }
    void *connection = open(display.c_str());
    if (!connection) {
        why = "no X server answers at DISPLAY=" + display;
        return false;
    }
    close(connection);
    reached = display;
    ever = true;
    return true;
}

std::vector<Error> take_new(const void *owner) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_editors.find(owner);
    if (it == g_editors.end())
        return {};
    std::vector<Error> out;
    out.swap(it->second.fresh);
    return out;
}

const char *error_name(uint8_t error_code) {
    static const char *const names[] = {
        "BadRequest", "BadValue", "BadWindow",   "BadPixmap", "BadAtom",  "BadCursor",
        "BadFont",    "BadMatch", "BadDrawable", "BadAccess", "BadAlloc", "BadColor",
        "BadGC",      "BadIDChoice", "BadName",  "BadLength", "BadImplementation"};
    if (error_code < 1 || error_code > sizeof names / sizeof names[0])
        return nullptr;
    return names[error_code - 1];
}

} // namespace orvo::xerrors
