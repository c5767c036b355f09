#pragma once
// The window application: built from the application settings, it runs the event loop on the
// calling thread, which becomes the main thread. Implemented by the GTK and WebKitGTK shell on
// Linux (gtk_shell_linux.cpp); the WebView2 shell of the Windows build takes the same place
// (window_win.cpp).

#include <memory>

#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"

namespace velmorant::shell {

class WindowApp : public App {
public:
    // Runs the event loop: creates the window of the settings (its page starts loading), calls
    // the setup hook once on this thread, delivers the ready event, then serves the page and its
    // commands until the window is closed or the page ends the application. Then it delivers the
    // exit-requested and the exit event and returns the exit code (after a relaunch request it
    // starts the program again first). A window that cannot be created is fatal.
    virtual int run(RunEventHandler on_event) = 0;
};

// Gathers the parts of the window application in the order the program adds them.
class Builder {
public:
    // The updater facility with its default options; its settings come from the context.
    Builder& updater(UpdaterHandler handler = no_updater) {
        updater_ = std::move(handler);
        return *this;
    }
    // The facility that lets the page end or restart the program.
    Builder& process() {
        process_ = true;
        return *this;
    }
    Builder& invoke_handler(InvokeHandler handler) {
        invoke_ = std::move(handler);
        return *this;
    }
    Builder& setup(SetupHook hook) {
        setup_ = std::move(hook);
        return *this;
    }

    // Builds the window application, or fails with the shell's error text (no display, no web
    // view).
    tl::expected<std::unique_ptr<WindowApp>, std::string> build(Context ctx) &&;

    UpdaterHandler updater_;
    bool process_ = false;
    InvokeHandler invoke_;
    SetupHook setup_;
};

}  // namespace velmorant::shell
