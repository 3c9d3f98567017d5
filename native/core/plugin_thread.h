// The plug-in thread: one thread of the host's own, per process, that loads
// every plug-in and sends every effOpen, effClose and editor opcode.
//
// Why: plug-ins with a message thread of their own (every JUCE build) bind
// their message loop to the first thread that touches their editor, and
// serve effOpen, effClose and editor calls on that thread only. Called from
// any other thread they wait inside the call for that loop to run. When the
// thread that touched the editor is a caller's thread that waits for
// something else (a join of the threads that construct units of the same
// plug-in), nobody runs the loop and the process hangs. A Python host cannot
// make its callers' threads pump a loop, so these calls all go to one thread
// of ours: it is the thread that loads the library (the creator), the one
// that touches the editor first and the one that opens and closes every
// instance, so no plug-in ever waits for another thread's loop. Processing,
// parameters and every other opcode stay on the caller's thread.
//
// The caller waits for its call (it has let go of the interpreter lock, so
// the plug-in may call its host from there). A call made on the plug-in
// thread itself runs at once, and so does a call for a unit whose door the
// calling thread already holds (a plug-in calling its host from inside a
// call, whose Python code calls the same unit again): sending it to the
// plug-in thread would wait for the lock the caller holds. After fork() the
// child starts a plug-in thread of its own on first use.
#pragma once

#include "platform/export.h"

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvo::unit {

// True on the plug-in thread.
ORVO_API bool on_plugin_thread();

// Runs `job` on the plug-in thread (started on first use) and waits for it;
// what it throws is thrown here.
ORVO_API void run_on_plugin_thread(const std::function<void()> &job);

// f() on the plug-in thread (at once when already there, or when `here` is
// true); its result or exception comes back to the caller.
template <class F> auto plugin_thread_call(F &&f, bool here = false) -> decltype(f()) {
    using R = decltype(f());
    if (here || on_plugin_thread())
        return f();
    if constexpr (std::is_void_v<R>) {
        run_on_plugin_thread([&] { f(); });
    } else {
        std::optional<R> result;
        run_on_plugin_thread([&] { result.emplace(f()); });
        return std::move(*result);
    }
}

} // namespace orvo::unit
