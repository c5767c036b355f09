#pragma once
// The window shell on Linux: one GTK window hosting a WebKitGTK web view. The application's own
// origin is velmorant://localhost/, answered from the asset table only; the bridge scripts are
// placed in its documents alone, and the native side answers only messages from them.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "shell/window.hpp"

namespace velmorant::shell {

inline constexpr const char* OWN_SCHEME = "velmorant";
inline constexpr const char* OWN_ORIGIN = "velmorant://localhost/";

class GtkShell final : public WindowApp, private BridgeHost {
public:
    GtkShell(Builder parts, Context ctx, std::string nonce);
    ~GtkShell() override;

    runtime::Runtime& runtime() override { return runtime_; }
    void post(std::function<void()> fn) override;
    tl::expected<std::filesystem::path, std::string> resource_dir() const override;
    int run(RunEventHandler on_event) override;

    // Ends the event loop with `code`, as closing the window does with 0.
    void request_exit(int code);

    // The window and its web view while the loop runs (null before and after).
    GtkWindow* window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }

private:
    std::optional<Answer> window_op(std::string_view op, const json& args) override;
    void exit(int code) override;
    void relaunch() override;

    void create_window(const WindowConfig& w);
    void on_scheme_request(WebKitURISchemeRequest* request);
    gboolean on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    gboolean on_key(GdkEventKey* ev);
    gboolean on_scroll(GdkEventScroll* ev);
    gboolean on_script_dialog(WebKitScriptDialog* dialog);
    void zoom_step(int direction);

    static void scheme_cb(WebKitURISchemeRequest* request, gpointer self);
    static gboolean message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
    static gboolean key_cb(GtkWidget*, GdkEventKey* ev, gpointer self);
    static gboolean scroll_cb(GtkWidget*, GdkEventScroll* ev, gpointer self);
    static gboolean script_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static void destroy_cb(GtkWidget*, gpointer self);

    Context ctx_;
    Builder parts_;
    Bridge bridge_;
    runtime::Runtime runtime_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GMainLoop* loop_ = nullptr;
    int exit_code_ = 0;
    bool relaunch_ = false;
    bool running_ = false;
};

}  // namespace velmorant::shell
