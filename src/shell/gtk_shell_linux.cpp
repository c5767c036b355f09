/*
 * Runs the application's one window on GTK and WebKitGTK. Builder::build checks the display, the
 * one-window setting and the random nonce, and only then makes the shell. GtkShell::run creates
 * the window, calls the setup hook, runs the GLib main loop, then takes the window down and
 * reports the exit events. Requests for the own scheme are answered from the asset table. Bridge
 * messages go to the Bridge with a flag telling whether the current page is of the own origin, and
 * every answer is posted back to the main loop before it reaches the page. Closing the window,
 * exit and relaunch all end the loop through request_exit.
 */
#include "shell/gtk_shell_linux.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/platform.hpp"
#include "util/fatal.hpp"

namespace velmorant::shell {
namespace {

// The zoom levels that Ctrl with plus and minus step through, as the system web view has them.
constexpr std::array<double, 17> ZOOM_LEVELS = {0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                                1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 5.0};

// Turns 24 random bytes into 48 lower-case hex digits, high half of each byte first; for example
// byte 167 gives 167>>4 = 10 ('a') and 167&15 = 7, so "a7". An empty result tells build that the
// random source failed.
std::string random_nonce() {
    unsigned char b[24];
    if (!platform::random_bytes(b, sizeof b)) return {};
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (const unsigned char c : b) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

// True only when the URI begins with the whole own origin; null gives false. A shorter text such
// as "velmorant:" also fails, because substr then returns the whole shorter text, which differs
// from the origin.
bool own_origin_uri(const char* uri) {
    if (!uri) return false;
    const std::string_view u(uri);
    return u.substr(0, std::string_view(OWN_ORIGIN).size()) == OWN_ORIGIN;
}

// Whether the machine has a GPU that WebKit's compositor could draw with: a DRM render node.
bool has_render_node() {
    // With the error_code overload, a missing or unreadable /dev/dri yields an empty range instead
    // of throwing, so such a machine counts as having no render node.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
        if (e.path().filename().string().starts_with("renderD")) return true;
    return false;
}

// Holds a reply of the web view until its answer arrives on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Takes its own references on the reply and the JavaScript context so both outlive the message
    // callback; the destructor drops them when the last shared owner lets go.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    // The page gets a JSON text: {"ok":<value>} on success, for example {"ok":5}, or
    // {"err":"<message>"} on failure. The error message is dumped with invalid UTF-8 replaced
    // rather than throwing.
    void send(const Answer& a) const {
        const std::string text = a ? "{\"ok\":" + a->dump() + "}"
                                   : json{{"err", a.error()}}.dump(-1, ' ', false, json::error_handler_t::replace);
        JSCValue* v = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
};

// A confirmation or prompt of the page shown as a dialog of the window. The page waits until the
// dialog is gone; whatever ends it (an answer, Escape, the window closing) hands the page its
// answer, a cancel unless OK was chosen.
struct PageDialog {
    // The page's dialog; on_script_dialog takes a reference for it and on_destroy drops it.
    WebKitScriptDialog* script;
    // The text field, set only for prompts.
    GtkEntry* entry = nullptr;
    // Set only in on_response, so a dialog destroyed without any response leaves it false and a
    // confirm then answers cancel.
    bool ok = false;

    // Records whether OK was chosen and, for a prompt answered with OK, copies the field's text
    // into the page's answer. Destroying the dialog afterwards runs on_destroy, which hands the
    // answer over.
    static void on_response(GtkDialog* d, int response, gpointer p) {
        auto* self = static_cast<PageDialog*>(p);
        self->ok = response == GTK_RESPONSE_OK;
        if (self->ok && self->entry) webkit_script_dialog_prompt_set_text(self->script, gtk_entry_get_text(self->entry));
        gtk_widget_destroy(GTK_WIDGET(d));
    }
    // Runs however the dialog ends. It sets a confirm's result, closes the script dialog so the
    // page's script can continue, drops the reference and frees this state, so nothing may touch
    // the state after this call.
    static void on_destroy(GtkWidget*, gpointer p) {
        auto* self = static_cast<PageDialog*>(p);
        if (webkit_script_dialog_get_dialog_type(self->script) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(self->script, self->ok);
        // A prompt left without OK answers null, as the web view's own dialog does.
        webkit_script_dialog_close(self->script);
        webkit_script_dialog_unref(self->script);
        delete self;
    }
};

}  // namespace

// Consumes the builder. Each check fails with its own message before any shell exists. The shell
// relies on exactly one window, because the constructor, run and window_op all read
// windows.front().
tl::expected<std::unique_ptr<WindowApp>, std::string> Builder::build(Context ctx) && {
    if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(std::string("cannot open the display"));
    if (ctx.windows.size() != 1) return tl::unexpected(std::string("the settings must describe exactly one window"));
    std::string nonce = random_nonce();
    if (nonce.empty()) return tl::unexpected(std::string("the random source failed"));
    return std::unique_ptr<WindowApp>(new GtkShell(std::move(*this), std::move(ctx), std::move(nonce)));
}

// The bridge is built from ctx_ and parts_ after they were moved into the members. This works
// because both are declared before bridge_ in the class. Without an updater handler from the
// builder, the bridge gets no_updater.
GtkShell::GtkShell(Builder parts, Context ctx, std::string nonce)
    : ctx_(std::move(ctx)),
      parts_(std::move(parts)),
      bridge_(ctx_, ctx_.windows.front().label, std::move(nonce), parts_.invoke_,
              parts_.updater_ ? parts_.updater_ : UpdaterHandler(no_updater)) {}

// Only the loop is released here; run destroys the window when the loop ends.
GtkShell::~GtkShell() {
    if (loop_) g_main_loop_unref(loop_);
}

void GtkShell::post(std::function<void()> fn) {
    // The function is moved to the heap and handed to the default GLib main context. The context
    // calls it once and then frees it through the destroy notify given as the last argument.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // Removing the source makes each posted function run only once.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Resources are looked up in the executable's folder. An unknown program path, or one without a
// parent folder, gives an error message.
tl::expected<std::filesystem::path, std::string> GtkShell::resource_dir() const {
    const auto exe = platform::program_path();
    if (!exe || !exe->has_parent_path()) return tl::unexpected(std::string("the program's folder is unknown"));
    return exe->parent_path();
}

// Order: the loop object is made first, then the window, so the setup hook and the Ready event
// already see window() and web_view(). The loop then runs until request_exit quits it.
int GtkShell::run(RunEventHandler on_event) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    create_window(ctx_.windows.front());
    if (parts_.setup_) parts_.setup_(*this);
    if (on_event) on_event(*this, RunEvent::Ready);
    running_ = true;
    g_main_loop_run(loop_);
    running_ = false;
    // The window still exists when the loop ended other than through its destroy signal.
    // Disconnecting this shell's handlers first stops destroy_cb from running during the teardown.
    // Clearing window_ and view_ before destroying makes window_op answer "the window is gone".
    if (window_) {
        GtkWidget* w = GTK_WIDGET(window_);
        g_signal_handlers_disconnect_by_data(w, this);
        window_ = nullptr;
        view_ = nullptr;
        gtk_widget_destroy(w);
    }
    // Both exit events come after the window is gone, one right after the other.
    if (on_event) {
        on_event(*this, RunEvent::ExitRequested);
        on_event(*this, RunEvent::Exit);
    }
    // /proc/self/exe is the running program's own file. fflush writes out buffered stdio output,
    // which exec would otherwise discard. execl returns only when it fails, so reaching fatal
    // means the new copy could not start.
    if (relaunch_) {
        // The program takes no options, so the new copy starts as this one did.
        std::fflush(nullptr);
        execl("/proc/self/exe", "velmorant", static_cast<char*>(nullptr));
        util::fatal("cannot start the program again");
    }
    return exit_code_;
}

// Before run has made the loop, the code is only stored, since there is no loop to quit.
void GtkShell::request_exit(int code) {
    exit_code_ = code;
    if (loop_) g_main_loop_quit(loop_);
}

void GtkShell::exit(int code) {
    // Answer the page first, then end the loop from the queue so the answer is not lost midway.
    post([this, code] { request_exit(code); });
}

// The flag and the exit request are set together on the main loop, so run sees relaunch_ once the
// loop ends and replaces the process instead of returning.
void GtkShell::relaunch() {
    post([this] {
        relaunch_ = true;
        request_exit(0);
    });
}

void GtkShell::create_window(const WindowConfig& w) {
    // Each window gets its own web context with the own scheme routed to scheme_cb for this shell.
    // The scheme is then marked secure and CORS-enabled in WebKit's security manager.
    WebKitWebContext* wctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(wctx, OWN_SCHEME, &GtkShell::scheme_cb, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, OWN_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, OWN_SCHEME);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The bridge goes only into documents of the own origin.
    const std::string allow_pattern = std::string(OWN_ORIGIN) + "*";
    const gchar* allow[] = {allow_pattern.c_str(), nullptr};
    for (std::size_t i = 0; i < ctx_.scripts.size(); ++i) {
        // Only the first script gets the bridge nonce through bridge_script_with_nonce; the rest
        // go in as written, in the order of ctx_.scripts. All run at document start in every
        // matching frame. With no scripts, no bridge script is injected at all.
        const std::string source = i == 0 ? bridge_script_with_nonce(ctx_.scripts[i], bridge_.nonce()) : ctx_.scripts[i];
        WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, s);
        webkit_user_script_unref(s);
    }
    const std::string channel(BRIDGE_CHANNEL);
    // The signal detail is the channel name, so only messages on that channel reach message_cb.
    // The with-reply form means the page awaits an answer that on_message must give.
    g_signal_connect(ucm, ("script-message-with-reply-received::" + channel).c_str(), G_CALLBACK(&GtkShell::message_cb), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, channel.c_str(), nullptr);

    // The view keeps its own references on the context and the content manager, so the references
    // from their creation are dropped right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr));
    g_object_unref(wctx);
    g_object_unref(ucm);
    // Without a GPU the compositor would run on a software GL renderer, which costs many times
    // the CPU of WebKit's own software painting for the globe's eight frames a second.
    if (!has_render_node())
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // Channel bytes 0 to 255 become GDK fractions; for example alpha 255 gives 1.0 and 128 about
    // 0.502.
    const GdkRGBA bg{w.background.r / 255.0, w.background.g / 255.0, w.background.b / 255.0, w.background.a / 255.0};
    webkit_web_view_set_background_color(view_, &bg);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, w.title.c_str());
    // Logical sizes are cut to whole pixels, so 1024.7 becomes 1024.
    gtk_window_set_default_size(window_, static_cast<int>(w.width), static_cast<int>(w.height));
    GdkGeometry geom{};
    geom.min_width = static_cast<int>(w.min_width);
    geom.min_height = static_cast<int>(w.min_height);
    // The minimum hint is always set, with 0 when none is configured. A maximum is applied only
    // when both maxima are given; one alone is ignored.
    int hints = GDK_HINT_MIN_SIZE;
    if (w.max_width && w.max_height) {
        geom.max_width = static_cast<int>(*w.max_width);
        geom.max_height = static_cast<int>(*w.max_height);
        hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window_, nullptr, &geom, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(window_, w.resizable);
    gtk_window_set_decorated(window_, w.decorations);
    gtk_window_set_keep_above(window_, w.always_on_top);
    gtk_window_set_keep_below(window_, w.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window_, w.skip_taskbar);
    gtk_window_set_accept_focus(window_, w.focusable);
    if (w.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    // The window is moved only when both coordinates are given; otherwise placement is left to
    // centring or to the system.
    if (w.x && w.y) gtk_window_move(window_, static_cast<int>(*w.x), static_cast<int>(*w.y));

    // The window itself shows the background colour until the page has painted.
    GtkCssProvider* css = gtk_css_provider_new();
    // The longest rule this can produce, three three-digit channels and an alpha of "1.000", is
    // about 55 characters, so it fits in 96.
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: rgba(%d,%d,%d,%.3f); }", w.background.r,
                  w.background.g, w.background.b, w.background.a / 255.0);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    // The icon is used only if it has a width and its byte count equals width × height × 4. For
    // example, 32 × 32 needs 4096 bytes.
    if (const auto& icon = ctx_.default_window_icon; icon && icon->width > 0 &&
                                                      icon->rgba.size() == std::size_t(icon->width) * icon->height * 4) {
        // g_bytes_new copies the pixels and the pixbuf holds its own reference to the bytes, so
        // both local references can be dropped once the icon is set.
        GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                  static_cast<int>(icon->height), static_cast<int>(icon->width) * 4);
        gtk_window_set_icon(window_, pb);
        g_object_unref(pb);
        g_bytes_unref(bytes);
    }

    // Ctrl with keys and Ctrl with scrolling zoom only when the window settings ask for zoom
    // hotkeys.
    if (w.zoom_hotkeys) {
        g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkShell::key_cb), this);
        g_signal_connect(view_, "scroll-event", G_CALLBACK(&GtkShell::scroll_cb), this);
    }
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkShell::script_dialog_cb), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::destroy_cb), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, (std::string(OWN_ORIGIN) + w.url).c_str());
    if (w.maximized) gtk_window_maximize(window_);
    if (w.fullscreen) gtk_window_fullscreen(window_);
    // A window that is not visible is neither shown nor presented, so the focus setting only
    // matters for a visible window.
    if (w.visible) {
        gtk_widget_show_all(GTK_WIDGET(window_));
        if (w.focus) gtk_window_present(window_);
    }
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path is served as the empty path.
    auto res = serve_asset(ctx_.assets, path ? path : "");
    // Only a table without a document has no answer: an empty page then shows the background.
    const int status = res ? 200 : 404;
    // The substitute answer is an empty text/html body, sent with status 404.
    if (!res) res = AssetResponse{"", {}, "text/html"};
    // The body moves into a heap vector whose ownership passes to the GBytes. Its free function
    // deletes the vector only when the stream and WebKit have released their last reference, so
    // the data stays valid however long WebKit reads it.
    auto* body = new std::vector<unsigned char>(std::move(res->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    // The content type is copied into a std::string so that a NUL-terminated text can be passed to
    // WebKit.
    const std::string type(res->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean GtkShell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Each Reply shares one PendingReply. Whatever thread calls the Reply, the answer is posted to
    // the main loop before send reaches the page. Returning TRUE tells WebKit this handler takes
    // care of the reply.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    Reply r([this, pending](Answer a) {
        post([pending, a = std::move(a)] { pending->send(a); });
    });
    // A message that is not a string is refused with an error. The refusal still goes out through
    // the posted reply.
    if (!jsc_value_is_string(value)) {
        r(tl::unexpected(std::string("the host bridge got a malformed message")));
        return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    const std::string message = text ? text : "";
    g_free(text);
    // The own-origin flag comes from the view's URI at the moment the message arrives, so a page
    // that has navigated elsewhere is reported to the bridge as foreign.
    bridge_.handle(message, own_origin_uri(webkit_web_view_get_uri(view_)), *this, *this, r);
    return TRUE;
}

// Answers the shell's own window queries by name; an unknown name returns nullopt and leaves the
// operation to the bridge. The state flags are read once per call and are all false while there is
// no GDK window yet. Sizes and positions are multiplied by the scale factor; for example 800 × 600
// at scale 2 gives width 1600 and height 1200.
std::optional<Answer> GtkShell::window_op(std::string_view op, const json&) {
    if (!window_) return Answer(tl::unexpected(std::string("the window is gone")));
    GtkWidget* w = GTK_WIDGET(window_);
    GdkWindow* gw = gtk_widget_get_window(w);
    const GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    const int scale = gtk_widget_get_scale_factor(w);
    const auto size = [&](int width, int height) { return json{{"height", height * scale}, {"width", width * scale}}; };
    if (op == "window|title") return json(gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "");
    if (op == "window|scale_factor") return json(static_cast<double>(scale));
    if (op == "window|inner_size") {
        return json(size(gtk_widget_get_allocated_width(GTK_WIDGET(view_)), gtk_widget_get_allocated_height(GTK_WIDGET(view_))));
    }
    if (op == "window|outer_size") {
        int width = 0, height = 0;
        gtk_window_get_size(window_, &width, &height);
        return json(size(width, height));
    }
    if (op == "window|outer_position" || op == "window|inner_position") {
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        return json{{"x", x * scale}, {"y", y * scale}};
    }
    if (op == "window|is_maximized") return json((st & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    if (op == "window|is_minimized") return json((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (op == "window|is_fullscreen") return json((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (op == "window|is_focused") return json(gtk_window_is_active(window_) != 0);
    if (op == "window|is_visible") return json(gtk_widget_get_visible(w) != 0);
    if (op == "window|is_resizable") return json(gtk_window_get_resizable(window_) != 0);
    if (op == "window|is_decorated") return json(gtk_window_get_decorated(window_) != 0);
    // These names answer fixed values, regardless of the window settings.
    if (op == "window|is_maximizable" || op == "window|is_minimizable" || op == "window|is_closable" ||
        op == "window|is_enabled")
        return json(true);
    if (op == "window|is_always_on_top" || op == "window|is_always_on_bottom" || op == "window|is_content_protected")
        return json(false);
    // There is only one window and one web view, and both are named by the configured label.
    if (op == "window|get_all_windows") return json::array({ctx_.windows.front().label});
    if (op == "webview|get_all_webviews") return json::array({ctx_.windows.front().label});
    // Toggles according to the state read at the start of this call, and answers null.
    if (op == "window|internal_toggle_maximize") {
        if (st & GDK_WINDOW_STATE_MAXIMIZED)
            gtk_window_unmaximize(window_);
        else
            gtk_window_maximize(window_);
        return json(nullptr);
    }
    return std::nullopt;
}

// A positive direction takes the first level above the current zoom, a negative one the last level
// below it, and 0 resets to 1.0. The 1e-6 margin keeps a level equal to the current zoom from
// being chosen again. Examples: at 1.0, up gives 1.1 and down gives 0.9; at 1.05, up gives 1.1 and
// down gives 1.0; at 5.0, up stays at 5.0.
void GtkShell::zoom_step(int direction) {
    const double now = webkit_web_view_get_zoom_level(view_);
    double next = 1.0;
    if (direction > 0) {
        next = ZOOM_LEVELS.back();
        for (const double z : ZOOM_LEVELS)
            if (z > now + 1e-6) {
                next = z;
                break;
            }
    } else if (direction < 0) {
        next = ZOOM_LEVELS.front();
        for (auto it = ZOOM_LEVELS.rbegin(); it != ZOOM_LEVELS.rend(); ++it)
            if (*it < now - 1e-6) {
                next = *it;
                break;
            }
    }
    webkit_web_view_set_zoom_level(view_, next);
}

// Returning TRUE consumes the key so the page does not see it; without Ctrl, FALSE passes it on.
// Equals and underscore are accepted alongside plus and minus, the unshifted and shifted keys of
// those symbols.
gboolean GtkShell::on_key(GdkEventKey* ev) {
    if ((ev->state & GDK_CONTROL_MASK) == 0) return FALSE;
    switch (ev->keyval) {
        case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add:
            zoom_step(+1);
            return TRUE;
        case GDK_KEY_minus: case GDK_KEY_underscore: case GDK_KEY_KP_Subtract:
            zoom_step(-1);
            return TRUE;
        case GDK_KEY_0: case GDK_KEY_KP_0:
            zoom_step(0);
            return TRUE;
        default:
            return FALSE;
    }
}

// With Ctrl held, every scroll event is consumed, even a horizontal one or a smooth one with no
// vertical delta, so the page never scrolls while Ctrl is down.
gboolean GtkShell::on_scroll(GdkEventScroll* ev) {
    if ((ev->state & GDK_CONTROL_MASK) == 0) return FALSE;
    if (ev->direction == GDK_SCROLL_UP || (ev->direction == GDK_SCROLL_SMOOTH && ev->delta_y < 0))
        zoom_step(+1);
    else if (ev->direction == GDK_SCROLL_DOWN || (ev->direction == GDK_SCROLL_SMOOTH && ev->delta_y > 0))
        zoom_step(-1);
    return TRUE;
}

// FALSE hands the dialog back to WebKit. This happens for alerts and the leave-page question, or
// when the window is gone. After TRUE, the page waits until PageDialog::on_destroy closes the
// script dialog.
gboolean GtkShell::on_script_dialog(WebKitScriptDialog* script) {
    const auto type = webkit_script_dialog_get_dialog_type(script);
    const bool prompt = type == WEBKIT_SCRIPT_DIALOG_PROMPT;
    // Alerts and the leave-page question stay with the web view.
    if (!window_ || (!prompt && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)) return FALSE;

    const char* text = webkit_script_dialog_get_message(script);
    // With destroy-with-parent, closing the window also destroys the dialog, which runs on_destroy
    // and answers the page with a cancel.
    GtkWidget* dialog = gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               prompt ? GTK_MESSAGE_OTHER : GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL,
                                               "%s", text ? text : "");
    gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(window_));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // The state owns a reference on the script dialog until on_destroy frees both.
    auto* state = new PageDialog{webkit_script_dialog_ref(script)};
    if (prompt) {
        state->entry = GTK_ENTRY(gtk_entry_new());
        const char* value = webkit_script_dialog_prompt_get_default_text(script);
        gtk_entry_set_text(state->entry, value ? value : "");
        // Enter in the field answers OK.
        g_signal_connect_swapped(state->entry, "activate", G_CALLBACK(+[](GtkDialog* d) {
            gtk_dialog_response(d, GTK_RESPONSE_OK);
        }), dialog);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_container_add(GTK_CONTAINER(area), GTK_WIDGET(state->entry));
    }
    // on_response destroys the dialog itself, so the destroy handler always runs after ok has been
    // set.
    g_signal_connect(dialog, "response", G_CALLBACK(&PageDialog::on_response), state);
    g_signal_connect(dialog, "destroy", G_CALLBACK(&PageDialog::on_destroy), state);
    gtk_widget_show_all(dialog);
    return TRUE;
}

// These static trampolines recover the shell from the user data given when each signal was
// connected.
void GtkShell::scheme_cb(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->on_scheme_request(request);
}
gboolean GtkShell::message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    return static_cast<GtkShell*>(self)->on_message(value, reply);
}
gboolean GtkShell::key_cb(GtkWidget*, GdkEventKey* ev, gpointer self) { return static_cast<GtkShell*>(self)->on_key(ev); }
gboolean GtkShell::scroll_cb(GtkWidget*, GdkEventScroll* ev, gpointer self) {
    return static_cast<GtkShell*>(self)->on_scroll(ev);
}
gboolean GtkShell::script_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    return static_cast<GtkShell*>(self)->on_script_dialog(dialog);
}
// GTK is destroying the widgets, so the pointers are cleared first. window_op and the teardown in
// run then leave them alone, and the loop ends with code 0.
void GtkShell::destroy_cb(GtkWidget*, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    // Closing the window ends the application.
    s->window_ = nullptr;
    s->view_ = nullptr;
    s->request_exit(0);
}

}  // namespace velmorant::shell
