// The real window under a private X server: the fixture page loads through the application's
// own scheme, reaches commands through the bridge, and the window has the settings' title and
// sizes. A document of another origin gets no bridge.
#include <gtest/gtest.h>

#include <thread>

#include "build_settings.hpp"
#include "main/settings.hpp"
#include "shell/gtk_shell_linux.hpp"
#include "util/json_read.hpp"
#include "xvfb.hpp"

// X11 last: its macros (None, Status) clash with names of the headers above.
#include <gdk/gdkx.h>
#include <X11/Xutil.h>

namespace velmorant::shell {
AssetTable fixture_assets();
}

namespace {

using namespace velmorant;
using shell::json;

using Target = std::pair<std::string*, velmorant::shell::GtkShell*>;

// The blank page of the fixture, a start page for tests that load a document of their own.
constexpr const char* BLANK_START = "page.html";

struct Seen {
    std::vector<std::string> events;
    std::vector<std::string> commands;
    json report;
    std::string title;
    int width = 0, height = 0;
    long min_w = 0, min_h = 0;
    bool has_max = true;
    GdkRGBA background{};
    std::vector<double> zoom;
    std::thread::id echo_thread;
};

// Builds the window application around the fixture page with the program's own settings.
// `start` replaces the settings' start page when given.
std::unique_ptr<shell::WindowApp> build(Seen& seen, shell::GtkShell*& gs, std::function<void(shell::GtkShell&)> setup = {},
                                         const char* start = nullptr) {
    shell::Builder b;
    b.updater().process();
    b.invoke_handler([&seen, &gs](shell::Invocation& inv) {
        seen.commands.push_back(inv.cmd);
        if (inv.cmd == "echo") {
            // Answered from a worker thread, as task commands are.
            inv.app.runtime().spawn([&seen, reply = inv.reply, args = inv.args](std::stop_token) {
                seen.echo_thread = std::this_thread::get_id();
                reply(json{{"args", args}});
            });
            return true;
        }
        if (inv.cmd == "fail") {
            inv.reply(tl::unexpected(std::string("Не вышло")));
            return true;
        }
        if (inv.cmd == "report") {
            seen.report = inv.args;
            GtkWindow* w = gs->window();
            seen.title = gtk_window_get_title(w);
            gtk_window_get_size(w, &seen.width, &seen.height);
            XSizeHints hints{};
            long supplied = 0;
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
            if (XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &hints, &supplied)) {
                if (hints.flags & PMinSize) {
                    seen.min_w = hints.min_width;
                    seen.min_h = hints.min_height;
                }
                seen.has_max = (hints.flags & PMaxSize) != 0;
            }
            webkit_web_view_get_background_color(gs->web_view(), &seen.background);
            // Ctrl with plus, minus and zero, and Ctrl with the wheel, zoom the page.
            const auto key = [&](guint keyval) {
                GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
                ev->key.window = GDK_WINDOW(g_object_ref(gw));
                ev->key.state = GDK_CONTROL_MASK;
                ev->key.keyval = keyval;
                gtk_widget_event(GTK_WIDGET(w), ev);
                gdk_event_free(ev);
                seen.zoom.push_back(webkit_web_view_get_zoom_level(gs->web_view()));
            };
            key(GDK_KEY_plus);
            key(GDK_KEY_minus);
            key(GDK_KEY_minus);
            key(GDK_KEY_0);
            GdkEvent* sc = gdk_event_new(GDK_SCROLL);
            sc->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(gs->web_view()))));
            sc->scroll.state = GDK_CONTROL_MASK;
            sc->scroll.direction = GDK_SCROLL_UP;
            gtk_widget_event(GTK_WIDGET(gs->web_view()), sc);
            gdk_event_free(sc);
            seen.zoom.push_back(webkit_web_view_get_zoom_level(gs->web_view()));
            webkit_web_view_set_zoom_level(gs->web_view(), 1.0);
            inv.reply(json(nullptr));
            return true;
        }
        return false;
    });
    b.setup([&seen, &gs, setup](shell::App&) {
        seen.events.push_back(gs->window() && gs->web_view() ? "setup with window" : "setup without window");
        if (setup) setup(*gs);
    });
    auto ctx = core::build_context(shell::fixture_assets());
    if (start) ctx.windows.front().url = start;
    auto app = std::move(b).build(std::move(ctx));
    if (!app) {
        ADD_FAILURE() << app.error();
        return nullptr;
    }
    gs = static_cast<shell::GtkShell*>(app->get());
    // Nothing here may hang the suite: the loop is ended after 150 seconds whatever happens (a
    // loaded machine starts WebKit's processes slowly; ctest's own limit is 300).
    g_timeout_add_seconds(150, [](gpointer p) -> gboolean {
        static_cast<shell::GtkShell*>(p)->request_exit(99);
        return G_SOURCE_REMOVE;
    }, gs);
    return std::move(*app);
}

// Loads the test's own document once the start page has loaded. Given while the start page's
// navigation is still under way (its web process may still be starting), WebKit now and then
// lets the page of the second load stop after its first dialog.
void load_after_start(shell::GtkShell& s, std::function<void(WebKitWebView*)> load) {
    auto* held = new std::function<void(WebKitWebView*)>(std::move(load));
    g_signal_connect_data(s.web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
        auto* fn = static_cast<std::function<void(WebKitWebView*)>*>(p);
        if (e != WEBKIT_LOAD_FINISHED || !*fn) return;
        auto once = std::move(*fn);
        *fn = nullptr;
        once(v);
    }), held, +[](gpointer p, GClosure*) { delete static_cast<std::function<void(WebKitWebView*)>*>(p); }, GConnectFlags(0));
}

// What the web view did, for the message of a run that times out: the page dialogs it asked
// for (an emission hook sees every one, also those that the shell's own handler ends) and
// whether its web process ended. Removed with the test.
class WebViewTrace {
public:
    WebViewTrace() {
        // The signal exists once the web view's class does.
        g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
        signal_ = g_signal_lookup("script-dialog", WEBKIT_TYPE_WEB_VIEW);
        hook_ = g_signal_add_emission_hook(signal_, 0,
                                           +[](GSignalInvocationHint*, guint, const GValue*, gpointer p) -> gboolean {
                                               ++static_cast<WebViewTrace*>(p)->dialogs_;
                                               return TRUE;
                                           },
                                           this, nullptr);
    }
    ~WebViewTrace() {
        if (hook_) g_signal_remove_emission_hook(signal_, hook_);
    }
    WebViewTrace(const WebViewTrace&) = delete;
    WebViewTrace& operator=(const WebViewTrace&) = delete;

    // Follows the web view of `s` while it lives.
    void watch(shell::GtkShell& s) {
        g_signal_connect(s.web_view(), "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer p) {
                             static_cast<WebViewTrace*>(p)->terminated_ = static_cast<int>(r);
                         }),
                         this);
    }
    bool installed() const { return hook_ != 0; }
    std::string what() const {
        return "page dialogs asked for: " + std::to_string(dialogs_) +
               (terminated_ < 0 ? std::string(", web process running") : ", web process ended for reason " + std::to_string(terminated_));
    }

private:
    guint signal_ = 0;
    gulong hook_ = 0;
    int dialogs_ = 0;
    int terminated_ = -1;
};

// One X server for the whole test program: GTK keeps its connection to the first display.
bool display_ready() {
    static velmorant::testing::Xvfb x;
    return x.ok();
}

shell::RunEventHandler recorder(Seen& seen) {
    return [&seen](shell::App&, shell::RunEvent e) {
        seen.events.push_back(e == shell::RunEvent::Ready ? "ready" : e == shell::RunEvent::Exit ? "exit" : "exit-requested");
    };
}

TEST(Window, FixturePageReachesTheProgramThroughTheBridge) {
    ASSERT_TRUE(display_ready()) << "Xvfb did not start";
    Seen seen;
    shell::GtkShell* gs = nullptr;
    auto app = build(seen, gs);
    ASSERT_TRUE(app);
    const auto main_thread = std::this_thread::get_id();
    const int code = app->run(recorder(seen));

    EXPECT_EQ(code, 3) << "the page ends the application with process.exit(3); 99 means it timed out";
    EXPECT_EQ(seen.events, (std::vector<std::string>{"setup with window", "ready", "exit-requested", "exit"}));
    const json& r = seen.report;
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_FALSE(r.contains("crashed")) << r.dump();
    EXPECT_EQ(r["cabinet"], std::string(CABINET));
    EXPECT_EQ(r["globe"], true);
    EXPECT_EQ(r["echo"], (json{{"args", {{"s", "привет"}, {"x", 1}}}}));
    EXPECT_EQ(r["noArgs"], (json{{"args", json::object()}}));
    EXPECT_EQ(r["notFound"], (json{{"err", "Command no_such_command not found"}}));
    EXPECT_EQ(r["failed"], (json{{"err", "Не вышло"}}));
    EXPECT_EQ(r["setSize"], (json{{"err", shell::operation_not_allowed("window|set_size", "main")}}));
    EXPECT_EQ(r["title"], "Velmorant");
    EXPECT_EQ(r["version"], "0.1.3");
    EXPECT_TRUE(r["update"].is_null());
    EXPECT_EQ(r["process"], true);
    EXPECT_EQ(r["frozen"], true);
    EXPECT_EQ(r["dialogs"], true);
    EXPECT_NE(seen.echo_thread, main_thread);
    EXPECT_EQ(seen.commands, (std::vector<std::string>{"echo", "echo", "no_such_command", "fail", "report"}));

    EXPECT_EQ(seen.title, "Velmorant");
    EXPECT_EQ(seen.width, 1000);
    EXPECT_EQ(seen.height, 720);
    EXPECT_EQ(seen.min_w, 900);
    EXPECT_EQ(seen.min_h, 660);
    EXPECT_FALSE(seen.has_max);
    EXPECT_NEAR(seen.background.red * 255, 0x0B, 0.01);
    EXPECT_NEAR(seen.background.green * 255, 0x0B, 0.01);
    EXPECT_NEAR(seen.background.blue * 255, 0x0C, 0.01);
    EXPECT_EQ(seen.background.alpha, 1.0);
    ASSERT_EQ(seen.zoom.size(), 5u);
    EXPECT_DOUBLE_EQ(seen.zoom[0], 1.1);
    EXPECT_DOUBLE_EQ(seen.zoom[1], 1.0);
    EXPECT_DOUBLE_EQ(seen.zoom[2], 0.9);
    EXPECT_DOUBLE_EQ(seen.zoom[3], 1.0);
    EXPECT_DOUBLE_EQ(seen.zoom[4], 1.1);
}

TEST(Window, DocumentOfAnotherOriginGetsNoBridge) {
    ASSERT_TRUE(display_ready()) << "Xvfb did not start";
    Seen seen;
    shell::GtkShell* gs = nullptr;
    std::string result;
    auto app = build(seen, gs, [&result](shell::GtkShell& s) {
        // The document claims another origin and tries the message channel itself.
        static const char* page = R"(<!doctype html><script>
const r = { bridge: typeof window.__VELMORANT__ };
const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmorant;
r.channel = !!ch;
const done = () => { document.title = 'result:' + JSON.stringify(r); };
if (ch) ch.postMessage(JSON.stringify({ nonce: '', cmd: 'echo', args: {} }))
  .then((t) => { r.answer = JSON.parse(t); done(); }, (e) => { r.rejected = String(e); done(); });
else done();
</script>)";
        // The pair goes with the connection, when the web view does.
        g_signal_connect_data(s.web_view(), "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer p) {
            const char* t = webkit_web_view_get_title(v);
            if (!t || std::string_view(t).substr(0, 7) != "result:") return;
            auto* pair = static_cast<Target*>(p);
            *pair->first = std::string(t).substr(7);
            pair->second->request_exit(0);
        }), new Target(&result, &s), +[](gpointer p, GClosure*) { delete static_cast<Target*>(p); }, GConnectFlags(0));
        load_after_start(s, [](WebKitWebView* v) { webkit_web_view_load_html(v, page, "https://foreign.example/"); });
    }, BLANK_START);
    ASSERT_TRUE(app);
    const int code = app->run(recorder(seen));
    EXPECT_EQ(code, 0) << "99 means it timed out";
    const auto r = util::read_json(result);
    ASSERT_TRUE(r) << result;
    EXPECT_EQ((*r)["bridge"], "undefined");
    EXPECT_EQ((*r)["answer"], (json{{"err", shell::foreign_origin_refused()}})) << result;
    EXPECT_TRUE(seen.commands.empty());
}

TEST(Window, ClosingTheWindowEndsTheApplication) {
    ASSERT_TRUE(display_ready()) << "Xvfb did not start";
    Seen seen;
    shell::GtkShell* gs = nullptr;
    auto app = build(seen, gs, [](shell::GtkShell& s) {
        // As the close button does: the window is asked to close.
        g_timeout_add(300, [](gpointer w) -> gboolean {
            gtk_window_close(GTK_WINDOW(w));
            return G_SOURCE_REMOVE;
        }, s.window());
    });
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(recorder(seen)), 0);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"setup with window", "ready", "exit-requested", "exit"}));
}

// What one of the page's dialogs looked like, and how the test answered it.
struct DialogSeen {
    std::string title, text, entry, ok_label, cancel_label;
    bool modal = false, over_window = false, has_entry = false;
};

GtkEntry* entry_in(GtkWidget* w) {
    if (GTK_IS_ENTRY(w)) return GTK_ENTRY(w);
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    GtkEntry* found = nullptr;
    for (GList* c = children; c && !found; c = c->next) found = entry_in(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

TEST(Window, PageDialogsAreTheWindowsOwn) {
    ASSERT_TRUE(display_ready()) << "Xvfb did not start";
    enum class Answer { Ok, Cancel, Type, Close };
    struct Case {
        const char* script;  // the page's call
        Answer answer;
        const char* expected;  // what the page gets, as JSON
    };
    static const Case cases[] = {
        {"confirm('Выйти из аккаунта? VPN отключится')", Answer::Ok, "true"},
        {"confirm('Выйти из аккаунта? VPN отключится')", Answer::Cancel, "false"},
        {"confirm('<b>жирно</b> & %s')", Answer::Close, "false"},
        {"prompt('Название устройства', 'Ноутбук')", Answer::Type, "\"Рабочий\""},
        {"prompt('Название устройства', 'Ноутбук')", Answer::Ok, "\"Ноутбук\""},
        {"prompt('Название устройства', '')", Answer::Cancel, "null"},
        {"prompt('Название устройства', 'Ноутбук')", Answer::Close, "null"},
    };
    std::string page = "<!doctype html><script>\nconst r = [];\n";
    for (const auto& c : cases) page += std::string("r.push(") + c.script + ");\n";
    page += "document.title = 'result:' + JSON.stringify(r);\n</script>";

    struct Run {
        shell::GtkShell* gs = nullptr;
        std::string result;
        std::vector<DialogSeen> seen;
        guint answering = 0;  // the source that answers the dialogs
    } run;
    Seen seen;
    WebViewTrace trace;
    ASSERT_TRUE(trace.installed());
    auto app = build(seen, run.gs, [&run, &page, &trace](shell::GtkShell& s) {
        trace.watch(s);
        g_signal_connect(s.web_view(), "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer p) {
            const char* t = webkit_web_view_get_title(v);
            if (!t || std::string_view(t).substr(0, 7) != "result:") return;
            auto* r = static_cast<Run*>(p);
            r->result = std::string(t).substr(7);
            r->gs->request_exit(0);
        }), &run);
        // Answers each dialog as the user would, in the order of the cases.
        run.answering = g_timeout_add(50, [](gpointer p) -> gboolean {
            auto* r = static_cast<Run*>(p);
            if (!r->gs->window()) return G_SOURCE_REMOVE;
            GList* tops = gtk_window_list_toplevels();
            GtkDialog* d = nullptr;
            for (GList* t = tops; t && !d; t = t->next)
                if (GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) d = GTK_DIALOG(t->data);
            g_list_free(tops);
            // A dialog closed as its window is closed goes on the next turn of the loop: it is
            // answered once.
            if (!d || r->seen.size() >= std::size(cases) || g_object_get_data(G_OBJECT(d), "answered"))
                return G_SOURCE_CONTINUE;
            g_object_set_data(G_OBJECT(d), "answered", d);
            DialogSeen ds;
            ds.title = gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : "";
            gchar* text = nullptr;
            g_object_get(d, "text", &text, nullptr);
            ds.text = text ? text : "";
            g_free(text);
            ds.modal = gtk_window_get_modal(GTK_WINDOW(d));
            ds.over_window = gtk_window_get_transient_for(GTK_WINDOW(d)) == r->gs->window();
            const auto label = [d](int response) {
                GtkWidget* b = gtk_dialog_get_widget_for_response(d, response);
                return std::string(b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : "");
            };
            ds.ok_label = label(GTK_RESPONSE_OK);
            ds.cancel_label = label(GTK_RESPONSE_CANCEL);
            GtkEntry* entry = entry_in(GTK_WIDGET(d));
            ds.has_entry = entry != nullptr;
            if (entry) ds.entry = gtk_entry_get_text(entry);
            const Answer a = cases[r->seen.size()].answer;
            r->seen.push_back(ds);
            switch (a) {
                case Answer::Ok: gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_OK))); break;
                case Answer::Cancel: gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_CANCEL))); break;
                case Answer::Close: gtk_window_close(GTK_WINDOW(d)); break;
                case Answer::Type:
                    // Typed, then Enter in the field.
                    if (entry) {
                        gtk_entry_set_text(entry, "Рабочий");
                        gtk_widget_activate(GTK_WIDGET(entry));
                    }
                    break;
            }
            return G_SOURCE_CONTINUE;
        }, &run);
        load_after_start(s, [&page](WebKitWebView* v) { webkit_web_view_load_html(v, page.c_str(), "velmorant://localhost/"); });
    }, BLANK_START);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(recorder(seen)), 0) << "99 means it timed out; dialogs answered: " << run.seen.size() << ", "
                                           << trace.what();
    g_source_remove(run.answering);  // it refers to this test's own state

    std::string expected = "[";
    for (const auto& c : cases) expected += std::string(expected.size() > 1 ? "," : "") + c.expected;
    expected += "]";
    EXPECT_EQ(run.result, expected);
    ASSERT_EQ(run.seen.size(), std::size(cases));
    // The system's own words for the two buttons.
    const std::string ok = g_dgettext("gtk30", "_OK"), cancel = g_dgettext("gtk30", "_Cancel");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& ds = run.seen[i];
        const std::string call = cases[i].script;
        const bool prompt = call.starts_with("prompt");
        // The page's text and default value, between the first quotes and the second.
        const auto quoted = [&call](std::size_t n) {
            std::size_t at = 0;
            for (std::size_t k = 0; k < 2 * n + 1; ++k) at = call.find('\'', at) + 1;
            return call.substr(at, call.find('\'', at) - at);
        };
        SCOPED_TRACE(call);
        EXPECT_EQ(ds.title, "Velmorant");
        EXPECT_TRUE(ds.modal);
        EXPECT_TRUE(ds.over_window);
        EXPECT_EQ(ds.text, quoted(0));
        EXPECT_EQ(ds.has_entry, prompt);
        if (prompt) {
            EXPECT_EQ(ds.entry, quoted(1));
        }
        EXPECT_EQ(ds.ok_label, ok);
        EXPECT_EQ(ds.cancel_label, cancel);
    }
}

// The program can end while the page waits for one of its dialogs: the dialog goes with the window.
TEST(Window, EndingUnderAPageDialogTakesTheDialogAlong) {
    ASSERT_TRUE(display_ready()) << "Xvfb did not start";
    Seen seen;
    shell::GtkShell* gs = nullptr;
    WebViewTrace trace;
    ASSERT_TRUE(trace.installed());
    // The source that watches for the dialog refers to this test's state: removed when it ends.
    struct Watch {
        shell::GtkShell* gs = nullptr;
        guint source = 0;
    } watch;
    auto app = build(seen, gs, [&trace, &watch](shell::GtkShell& s) {
        watch.gs = &s;
        trace.watch(s);
        watch.source = g_timeout_add(50, [](gpointer p) -> gboolean {
            auto* w = static_cast<Watch*>(p);
            GList* tops = gtk_window_list_toplevels();
            bool open = false;
            for (GList* t = tops; t; t = t->next) open = open || GTK_IS_MESSAGE_DIALOG(t->data);
            g_list_free(tops);
            if (!open) return G_SOURCE_CONTINUE;
            w->source = 0;
            w->gs->request_exit(5);
            return G_SOURCE_REMOVE;
        }, &watch);
        load_after_start(s, [](WebKitWebView* v) {
            webkit_web_view_load_html(v, "<script>confirm('Выйти?')</script>", "velmorant://localhost/");
        });
    }, BLANK_START);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(recorder(seen)), 5) << "99 means it timed out; " << trace.what();
    if (watch.source) g_source_remove(watch.source);
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next) EXPECT_FALSE(GTK_IS_MESSAGE_DIALOG(t->data)) << "the dialog outlived its window";
    g_list_free(tops);
}

TEST(Window, NoDisplayFailsToBuild) {
    if (gdk_display_get_default()) GTEST_SKIP() << "this test program has opened a display already";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    shell::Builder b;
    auto app = std::move(b).build(core::build_context(shell::fixture_assets()));
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), "cannot open the display");
}

}  // namespace
