// Stereo pass-through with one parameter and a fake editor (no window is
// created). One VARIANT_* definition selects the editor's behaviour:
//   VARIANT_EDITOR              effEditGetRect hands out a 400 x 300 rectangle
//   VARIANT_EDITOR_NULL_RECT    effEditGetRect stores a null pointer, answers 0
//   VARIANT_EDITOR_SILENT_RECT  effEditGetRect writes nothing, answers 0
//   VARIANT_EDITOR_REFUSE_CLOSE effEditClose answers 0 and the editor stays open
#include "plugin_common.h"

#include <atomic>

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
#else
#error "define one VARIANT_EDITOR* macro"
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

  private:
    void param_name(int32_t, char *text) override { copy_text(text, "Size"); }

    int64_t dispatch(int32_t opcode, int32_t index, int64_t value, void *ptr, float opt) override {
        switch (opcode) {
        case effEditOpen:
            parent_ = static_cast<int64_t>(reinterpret_cast<intptr_t>(ptr));
            open_ = true;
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
            *static_cast<ERect **>(ptr) = &rect_;
            return 1;
#endif
        case effEditClose:
#if defined(VARIANT_EDITOR_REFUSE_CLOSE)
            return 0;
#else
            open_ = false;
            return 1;
#endif
        case effEditIdle:
            idle_count_ += 1;
            return 0;
        default:
            return Plugin::dispatch(opcode, index, value, ptr, opt);
        }
    }

    ERect rect_{0, 0, 300, 400}; // top, left, bottom, right
    std::atomic<int64_t> parent_{0};
    std::atomic<int32_t> idle_count_{0};
    std::atomic<bool> open_{false};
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
