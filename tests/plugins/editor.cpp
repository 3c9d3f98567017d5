// Stereo pass-through with one parameter and a fake editor (no window is
// created). One VARIANT_* definition selects the editor's behaviour:
//   VARIANT_EDITOR              effEditGetRect hands out a 400 x 300 rectangle
//   VARIANT_EDITOR_NULL_RECT    effEditGetRect stores a null pointer, answers 0
//   VARIANT_EDITOR_SILENT_RECT  effEditGetRect writes nothing, answers 0
//   VARIANT_EDITOR_REFUSE_CLOSE effEditClose answers 0 and the editor stays open
//   VARIANT_EDITOR_X_ERRORS     a real X window; a failing X request in effEditOpen
//                               and in every effEditIdle
//   VARIANT_EDITOR_X_THREAD     a real X window and a UI thread of its own that makes
//                               failing X requests when editor_x_fail_from_thread asks
//   VARIANT_EDITOR_X_SIZED      effEditGetRect fits its rectangle to the screen of
//                               $DISPLAY, opened without checking that it opened: it
//                               crashes where no X display can be opened, as the
//                               builds of one widely used framework do
#include "plugin_common.h"

#include <atomic>

#if defined(VARIANT_EDITOR_X_SIZED)
#include <X11/Xlib.h>
#endif

#if defined(VARIANT_EDITOR_X_ERRORS) || defined(VARIANT_EDITOR_X_THREAD)
#define EDITOR_USES_X 1
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <condition_variable>
#include <thread>
#endif

namespace {

using namespace orvo_test;

#if defined(VARIANT_EDITOR)
constexpr int32_t kUniqueId = four_cc('O', 'E', 'd', 't');
#elif defined(VARIANT_EDITOR_NULL_RECT)
constexpr int32_t kUniqueId = four_cc('O', 'E', 'n', 'r');
#elif defined(VARIANT_EDITOR_SILENT_RECT)
constexpr int32_t kUniqueId = four_cc('O', 'E', 's', 'r');
#elif defined(VARIANT_EDITOR_REFUSE_CLOSE)
constexpr int32_t kUniqueId = four_cc('O', 'E', 'r', 'c');
#elif defined(VARIANT_EDITOR_X_ERRORS)
constexpr int32_t kUniqueId = four_cc('O', 'E', 'x', 'e');
#elif defined(VARIANT_EDITOR_X_THREAD)
constexpr int32_t kUniqueId = four_cc('O', 'E', 'x', 't');
#elif defined(VARIANT_EDITOR_X_SIZED)
constexpr int32_t kUniqueId = four_cc('O', 'E', 'x', 's');
#else
#error "define one VARIANT_EDITOR* macro"
#endif

#if EDITOR_USES_X
// A property change with property atom 0 (None): the server answers BadAtom
// (error code 5) to X_ChangeProperty (request code 18), naming atom 0.
void failing_request(Display *display, Window window) {
    static const unsigned char data[] = "x";
    XChangeProperty(display, window, None, XA_STRING, 8, PropModeReplace, data, 1);
    XSync(display, False);
}

// The editor's window: a white 400 x 300 child of the host's window, on a
// display connection of its own ($DISPLAY). Nothing when there is no server.
class XView {
  public:
    void open(int64_t parent, int width, int height) {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr)
            return;
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, static_cast<Window>(parent), 0, 0, width, height, 0,
                                      BlackPixel(display_, screen), WhitePixel(display_, screen));
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    void close() {
        if (display_ == nullptr)
            return;
        XDestroyWindow(display_, window_);
        XSync(display_, False);
        XCloseDisplay(display_);
        display_ = nullptr;
        window_ = 0;
    }
    Display *display() const { return display_; }
    Window window() const { return window_; }

  private:
    Display *display_ = nullptr;
    Window window_ = 0;
};
#endif

class Editor final : public Plugin {
  public:
    explicit Editor(HostCallback host) : Plugin(host) {
        set_names("Orvo Test Editor", "Orvo Tests", "Editor Test Product");
        effect_.uniqueID = kUniqueId;
        effect_.flags = effFlagsCanDoubleReplacing;
        set_params({0.5f});
    }

    int64_t parent() const { return parent_; }
    int32_t idle_count() const { return idle_count_; }
    bool is_open() const { return open_; }
    int32_t failed_requests() const { return failed_; }

#if EDITOR_USES_X
    ~Editor() override { close_view(); }
#endif
#if defined(VARIANT_EDITOR_X_THREAD)
    // Has the UI thread make `count` failing requests; waits for them.
    // Answers the number made so far, -1 while the editor is closed.
    int32_t fail_from_thread(int32_t count) {
        std::unique_lock<std::mutex> lock(ui_mutex_);
        if (!ui_thread_.joinable())
            return -1;
        wanted_ += count;
        ui_wake_.notify_all();
        ui_wake_.wait(lock, [&] { return failed_ >= wanted_ || ui_stop_; });
        return failed_;
    }
#endif

  private:
    void param_name(int32_t, char *text) override { copy_text(text, "Size"); }

    int64_t dispatch(int32_t opcode, int32_t index, int64_t value, void *ptr, float opt) override {
        switch (opcode) {
        case effEditOpen:
            parent_ = static_cast<int64_t>(reinterpret_cast<intptr_t>(ptr));
            open_ = true;
#if EDITOR_USES_X
            close_view();
            view_.open(parent_, rect_.right - rect_.left, rect_.bottom - rect_.top);
#if defined(VARIANT_EDITOR_X_ERRORS)
            fail_here();
#else
            start_ui_thread();
#endif
#endif
            call_host(audioMasterSizeWindow, rect_.right - rect_.left, rect_.bottom - rect_.top);
            call_host(audioMasterUpdateDisplay);
            return 1;
        case effEditGetRect:
#if defined(VARIANT_EDITOR_NULL_RECT)
            if (ptr != nullptr)
                *static_cast<ERect **>(ptr) = nullptr;
            return 0;
#elif defined(VARIANT_EDITOR_SILENT_RECT)
            return 0;
#else
            if (ptr == nullptr)
                return 0;
#if defined(VARIANT_EDITOR_X_SIZED)
            {
                Display *display = XOpenDisplay(nullptr); // null without a display: crashes below
                const int width = DisplayWidth(display, DefaultScreen(display));
                const int height = DisplayHeight(display, DefaultScreen(display));
                rect_.right = static_cast<int16_t>(rect_.left + (width < 400 ? width : 400));
                rect_.bottom = static_cast<int16_t>(rect_.top + (height < 300 ? height : 300));
                XCloseDisplay(display);
            }
#endif
            *static_cast<ERect **>(ptr) = &rect_;
            return 1;
#endif
        case effEditClose:
#if defined(VARIANT_EDITOR_REFUSE_CLOSE)
            return 0;
#else
            open_ = false;
#if EDITOR_USES_X
            close_view();
#endif
            return 1;
#endif
        case effEditIdle:
            idle_count_ += 1;
#if defined(VARIANT_EDITOR_X_ERRORS)
            fail_here();
#endif
            return 0;
        default:
            return Plugin::dispatch(opcode, index, value, ptr, opt);
        }
    }

#if EDITOR_USES_X
    void fail_here() {
        if (view_.display() == nullptr)
            return;
        failing_request(view_.display(), view_.window());
        failed_ += 1;
    }

    void close_view() {
#if defined(VARIANT_EDITOR_X_THREAD)
        {
            std::lock_guard<std::mutex> lock(ui_mutex_);
            ui_stop_ = true;
            ui_wake_.notify_all();
        }
        if (ui_thread_.joinable())
            ui_thread_.join();
#endif
        view_.close();
    }
#endif

#if defined(VARIANT_EDITOR_X_THREAD)
    // The UI thread uses a connection of its own, as toolkits' threads do.
    void start_ui_thread() {
        if (view_.display() == nullptr)
            return;
        Display *display = XOpenDisplay(nullptr); // used by the UI thread only
        if (display == nullptr)
            return;
        ui_stop_ = false;
        const Window window = view_.window();
        ui_thread_ = std::thread([this, display, window] {
            std::unique_lock<std::mutex> lock(ui_mutex_);
            while (!ui_stop_) {
                if (failed_ < wanted_) {
                    lock.unlock();
                    failing_request(display, window);
                    lock.lock();
                    failed_ += 1;
                    ui_wake_.notify_all();
                } else {
                    ui_wake_.wait(lock);
                }
            }
            lock.unlock();
            XCloseDisplay(display);
        });
    }

    std::mutex ui_mutex_;
    std::condition_variable ui_wake_;
    std::thread ui_thread_;
    bool ui_stop_ = false;
    int32_t wanted_ = 0;
#endif

    ERect rect_{0, 0, 300, 400}; // top, left, bottom, right
    std::atomic<int64_t> parent_{0};
    std::atomic<int32_t> idle_count_{0};
    std::atomic<bool> open_{false};
    std::atomic<int32_t> failed_{0}; // failing X requests made
#if EDITOR_USES_X
    XView view_;
#endif
};

Editor *find_editor(AEffect *effect) { return static_cast<Editor *>(Plugin::find(effect)); }

} // namespace

ORVO_TEST_EXPORT AEffect *VSTPluginMain(HostCallback host) { return (new Editor(host))->effect(); }

// Parent window handle of the last effEditOpen (0 if none or not live).
ORVO_TEST_EXPORT int64_t editor_parent(AEffect *effect) {
    Editor *editor = find_editor(effect);
    return editor != nullptr ? editor->parent() : 0;
}

// Number of effEditIdle calls received (0 if not live).
ORVO_TEST_EXPORT int32_t editor_idle_count(AEffect *effect) {
    Editor *editor = find_editor(effect);
    return editor != nullptr ? editor->idle_count() : 0;
}

// 1 while the fake editor is open, else 0 (also when not live).
ORVO_TEST_EXPORT int32_t editor_is_open(AEffect *effect) {
    Editor *editor = find_editor(effect);
    return editor != nullptr && editor->is_open() ? 1 : 0;
}

// Failing X requests the editor made so far (0 if not live).
ORVO_TEST_EXPORT int32_t editor_x_failed_requests(AEffect *effect) {
    Editor *editor = find_editor(effect);
    return editor != nullptr ? editor->failed_requests() : 0;
}

#if defined(VARIANT_EDITOR_X_THREAD)
// Has the editor's UI thread make `count` failing X requests, outside any
// call of the host; waits for them. The number made so far, -1 when the
// editor is not open (or not live).
ORVO_TEST_EXPORT int32_t editor_x_fail_from_thread(AEffect *effect, int32_t count) {
    Editor *editor = find_editor(effect);
    return editor != nullptr ? editor->fail_from_thread(count) : -1;
}
#endif
