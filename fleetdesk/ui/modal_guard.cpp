#include "modal_guard.h"

#include <dlfcn.h>

#include <memory>
#include <utility>
#include <vector>

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/weakref.h>

namespace fleetdesk::ui {
namespace {

// The few native calls that end a dialog run by the native dialog loop. The
// toolkit's GTK library is loaded with the program, but its development
// headers are not part of the build, so the calls are looked up once by name.
class NativeDialogs {
  public:
    static const NativeDialogs& Get() {
        static const NativeDialogs calls;
        return calls;
    }

    // Gives `widget` the response "cancel" when it is a native dialog; false
    // when it is not (or the native library is not there).
    bool Cancel(void* widget) const {
        if (widget == nullptr || response_ == nullptr || dialogType_ == nullptr ||
            isA_ == nullptr || !isA_(widget, dialogType_())) {
            return false;
        }
        constexpr int kResponseCancel = -6;  // GTK_RESPONSE_CANCEL
        response_(widget, kResponseCancel);
        return true;
    }

  private:
    NativeDialogs()
        : response_(Find<Response>("gtk_dialog_response")),
          dialogType_(Find<TypeGetter>("gtk_dialog_get_type")),
          isA_(Find<InstanceIsA>("g_type_check_instance_is_a")) {}

    template <class F>
    static F Find(const char* name) {
        return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    }

    using Response = void (*)(void* dialog, int responseId);
    using TypeGetter = unsigned long (*)();
    using InstanceIsA = int (*)(void* instance, unsigned long type);
    Response response_;
    TypeGetter dialogType_;
    InstanceIsA isA_;
};

// How often a waiting close request looks again whether the dialogs' loops
// have returned.
constexpr int kRecheckMillis = 20;

class Guard final : public wxModalDialogHook, public wxTimer {
  public:
    int Enter(wxDialog* dialog) override {
        Prune();
        // A dialog whose ShowModal passes the hook twice (a picker that
        // hands on to the dialog's own ShowModal) is one entry.
        if (Entry* entry = Find(dialog)) {
            ++entry->depth;
            return wxID_NONE;
        }
        open_.push_back(Entry{dialog, dialog});
        // Opened while a close request waits: it ends as the others did,
        // once its loop runs.
        if (!waiting_.empty() && !IsRunning()) {
            StartOnce(kRecheckMillis);
        }
        return wxID_NONE;
    }

    void Exit(wxDialog* dialog) override {
        if (Entry* entry = Find(dialog); entry != nullptr && --entry->depth == 0) {
            std::erase_if(open_, [dialog](const Entry& e) { return e.raw == dialog; });
        }
    }

    bool AnyOpen() {
        Prune();
        return !open_.empty();
    }

    // Ends the innermost open dialog unless it was asked already. The
    // dialogs around it are left for later: the toolkit ends nested loops
    // only from the inside out, so an outer dialog asked to end while an inner
    // one still runs would stay in its loop for good.
    void EndInnermost() {
        Prune();
        if (open_.empty() || open_.back().asked) {
            return;
        }
        const wxWeakRef<wxDialog> dialog = open_.back().dialog;
        bool asked = false;
        if (dialog->IsModal()) {
            dialog->EndModal(wxID_CANCEL);
            asked = true;
        } else {
            // False while its native loop has not started; a later look ends
            // it.
            asked = NativeDialogs::Get().Cancel(dialog->GetHandle());
        }
        if (Entry* entry = dialog ? Find(dialog.get()) : nullptr; entry != nullptr && asked) {
            entry->asked = true;
        }
    }

    void EndAllThen(std::function<void()> then) {
        EndInnermost();
        waiting_.push_back(std::move(then));
        if (!IsRunning()) {
            StartOnce(kRecheckMillis);
        }
    }

    void Notify() override {
        if (AnyOpen()) {
            EndInnermost();
            StartOnce(kRecheckMillis);
            return;
        }
        // A timer event is only handled from an event loop, and no dialog's
        // loop is left: every ShowModal caller has returned.
        std::vector<std::function<void()>> ready = std::move(waiting_);
        waiting_.clear();
        for (auto& then : ready) {
            then();
        }
    }

  private:
    struct Entry {
        wxWeakRef<wxDialog> dialog;
        wxDialog* raw = nullptr;  // matches the hook's calls; never dereferenced
        int depth = 1;
        bool asked = false;
    };

    Entry* Find(const wxDialog* dialog) {
        for (Entry& entry : open_) {
            if (entry.raw == dialog) {
                return &entry;
            }
        }
        return nullptr;
    }

    // A dialog destroyed without its Exit call (another hook answered it
    // before it was shown) is gone from the list.
    void Prune() {
        std::erase_if(open_, [](const Entry& entry) { return !entry.dialog; });
    }

    std::vector<Entry> open_;
    std::vector<std::function<void()>> waiting_;
};

std::unique_ptr<Guard>& Installed() {
    static std::unique_ptr<Guard> guard;
    return guard;
}

}  // namespace

void ModalGuard::Install() {
    if (!Installed()) {
        Installed() = std::make_unique<Guard>();
        Installed()->Register();
    }
}

void ModalGuard::Uninstall() {
    if (Installed()) {
        Installed()->Stop();
        Installed().reset();  // unregisters
    }
}

bool ModalGuard::AnyOpen() {
    return Installed() && Installed()->AnyOpen();
}

void ModalGuard::EndAllThen(std::function<void()> then) {
    if (Installed()) {
        Installed()->EndAllThen(std::move(then));
    }
}

}  // namespace fleetdesk::ui
