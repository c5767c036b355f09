// The host bridge: which documents it answers, the permission list of the window "main", and
// where each kind of call goes.
#include <gtest/gtest.h>

#include <set>

#include "build_settings.hpp"
#include "main/settings.hpp"
#include "shell/bridge.hpp"
#include "shell/headless.hpp"

namespace {

using namespace velmorant;
using shell::Answer;
using shell::json;

// Host that records every operation, exit and relaunch that reaches it. It answers only
// "window|title"; for any other operation it returns nothing, which the bridge reports as not
// available in this shell.
class FakeHost final : public shell::BridgeHost {
public:
    std::optional<Answer> window_op(std::string_view op, const json&) override {
        ops.emplace_back(op);
        if (op == "window|title") return json("Velmorant");
        return std::nullopt;
    }
    void exit(int code) override { exits.push_back(code); }
    void relaunch() override { ++relaunches; }

    std::vector<std::string> ops;
    std::vector<int> exits;
    int relaunches = 0;
};

// The document secret that each message must carry in "nonce".
const std::string NONCE = "0123456789abcdef0123456789abcdef";

class BridgeTest : public ::testing::Test {
protected:
    // The handler records "cmd args" for each call and takes only "echo", which replies with its
    // arguments. Returning false means the command was not taken, and the bridge then answers
    // "Command ... not found".
    BridgeTest()
        : ctx_(core::build_context({})),
          bridge_(ctx_, "main", NONCE, [this](shell::Invocation& inv) {
              calls_.push_back(inv.cmd + " " + inv.args.dump());
              if (inv.cmd == "echo") {
                  inv.reply(inv.args);
                  return true;
              }
              return false;
          }) {}

    Answer send(const json& message, bool own_origin = true) { return send_text(message.dump(), own_origin); }
    // The reply must arrive before handle returns; otherwise the test fails and an error answer is
    // returned in its place.
    Answer send_text(const std::string& text, bool own_origin = true) {
        std::optional<Answer> got;
        bridge_.handle(text, own_origin, app_, host_, shell::Reply([&](Answer a) { got = std::move(a); }));
        EXPECT_TRUE(got) << "the call was not answered";
        return got.value_or(Answer(tl::unexpected(std::string("no answer"))));
    }
    // A message that passes the origin and secret checks, with an empty object as the default
    // arguments.
    static json call(const std::string& cmd, json args = json::object()) {
        return json{{"nonce", NONCE}, {"cmd", cmd}, {"args", std::move(args)}};
    }

    // Declared before bridge_, which is built from it, so it is initialised first.
    shell::Context ctx_;
    shell::Bridge bridge_;
    shell::HeadlessShell app_;
    FakeHost host_;
    std::vector<std::string> calls_;
};

TEST_F(BridgeTest, ProgramCommandsReachTheHandler) {
    const auto a = send(call("echo", {{"x", 1}}));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (json{{"x", 1}}));
    EXPECT_EQ(calls_, std::vector<std::string>{"echo {\"x\":1}"});
}

// An array given as arguments reaches echo as an empty object, so the reply is {}.
TEST_F(BridgeTest, ArgumentsThatAreNoObjectBecomeAnEmptyObject) {
    const auto a = send(json{{"nonce", NONCE}, {"cmd", "echo"}, {"args", json::array({1})}});
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, json::object());
}

TEST_F(BridgeTest, CommandNoHandlerTakesIsNotFound) {
    const auto a = send(call("State"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "Command State not found");
}

// A foreign document is refused with the same error whatever it asks. Neither the handler nor the
// host is reached, not even for exit.
TEST_F(BridgeTest, DocumentsOfAnotherOriginAreRefused) {
    for (const auto& m : {call("echo"), call("plugin:process|exit"), call("plugin:updater|check")}) {
        const auto a = send(m, /*own_origin=*/false);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), shell::foreign_origin_refused());
    }
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(host_.exits.empty());
}

// A wrong, missing or non-string secret gets the same refusal as a foreign origin, so a page
// cannot tell which check failed.
TEST_F(BridgeTest, MessagesWithoutTheDocumentSecretAreRefused) {
    json wrong = call("echo");
    wrong["nonce"] = "guess";
    json missing = call("echo");
    missing.erase("nonce");
    json number = call("echo");
    number["nonce"] = 1;
    for (const auto& m : {wrong, missing, number}) {
        const auto a = send(m);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), shell::foreign_origin_refused());
    }
    EXPECT_TRUE(calls_.empty());
}

// Empty text, text that is not JSON, an array, a missing "cmd" and a non-string "cmd" each give an
// error mentioning "malformed". The first three carry no secret at all, so the message's shape is
// checked before the secret.
TEST_F(BridgeTest, MalformedMessagesFailClearly) {
    for (const std::string& m : std::vector<std::string>{"", "not json", "[1]", "{\"nonce\":\"" + NONCE + "\"}",
                                "{\"nonce\":\"" + NONCE + "\",\"cmd\":5}"}) {
        const auto a = send_text(m);
        ASSERT_FALSE(a) << m;
        EXPECT_NE(a.error().find("malformed"), std::string::npos) << m;
    }
}

// Matching against the list is exact: an empty name ("updater|"), a different case ("app|Version")
// and a trailing space ("process|exit ") are all refused. The host never sees a refused operation.
TEST_F(BridgeTest, OperationsOutsideThePermissionListAreRefused) {
    for (const char* op : {"window|set_size", "window|set_title", "window|close", "window|create", "window|set_position",
                           "window|minimize", "webview|create_webview", "process|kill", "fs|read_file", "shell|open",
                           "updater|", "app|Version", "process|exit "}) {
        const auto a = send(call(std::string("plugin:") + op));
        ASSERT_FALSE(a) << op;
        EXPECT_EQ(a.error(), shell::operation_not_allowed(op, "main")) << op;
    }
    EXPECT_TRUE(host_.ops.empty());
    EXPECT_TRUE(host_.exits.empty());
}

// The bridge answers these itself from the build's settings.
TEST_F(BridgeTest, ApplicationQueries) {
    EXPECT_EQ(*send(call("plugin:app|version")), json("0.1.3"));
    EXPECT_EQ(*send(call("plugin:app|name")), json("Velmorant"));
    EXPECT_EQ(*send(call("plugin:app|identifier")), json(std::string(APP_IDENTIFIER)));
}

// "menu|new" passes the list and reaches the host, which returns nothing, so the bridge reports it
// as not available; both operations are recorded.
TEST_F(BridgeTest, WindowQueriesGoToTheHost) {
    EXPECT_EQ(*send(call("plugin:window|title")), json("Velmorant"));
    const auto a = send(call("plugin:menu|new"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "operation `menu|new` is not available in this shell");
    EXPECT_EQ(host_.ops, (std::vector<std::string>{"window|title", "menu|new"}));
}

// The check answers null, meaning no update. Download and install then fail because no update was
// found.
TEST_F(BridgeTest, UpdaterCheckFindsNoUpdateUntilTheUpdaterArrives) {
    const auto a = send(call("plugin:updater|check", {{"timeout", 5}}));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->get().is_null());
    for (const char* op : {"download", "install", "download_and_install"}) {
        const auto b = send(call(std::string("plugin:updater|") + op));
        ASSERT_FALSE(b) << op;
        EXPECT_NE(b.error().find("no update"), std::string::npos);
    }
}

// A missing code exits with 0. A string or a fraction is rejected without reaching the host, so
// only 5 and 0 are recorded. Restart relaunches once.
TEST_F(BridgeTest, ProcessExitAndRestart) {
    EXPECT_TRUE(send(call("plugin:process|exit", {{"code", 5}}))->get().is_null());
    EXPECT_TRUE(send(call("plugin:process|exit"))->get().is_null());
    const auto bad = send(call("plugin:process|exit", {{"code", "x"}}));
    EXPECT_FALSE(bad);
    EXPECT_FALSE(send(call("plugin:process|exit", {{"code", 1.5}})));
    EXPECT_EQ(host_.exits, (std::vector<int>{5, 0}));
    EXPECT_TRUE(send(call("plugin:process|restart"))->get().is_null());
    EXPECT_EQ(host_.relaunches, 1);
}

// 98 entries, none repeated.
TEST(Permissions, TheListOfTheWindowMain) {
    const auto& list = core::main_window_permissions();
    EXPECT_EQ(list.size(), 98u);
    const std::set<std::string> unique(list.begin(), list.end());
    EXPECT_EQ(unique.size(), list.size());
    for (const char* op : {"updater|check", "updater|download", "updater|install", "updater|download_and_install",
                           "process|exit", "process|restart", "window|title", "window|inner_size", "app|version",
                           "window|internal_toggle_maximize"})
        EXPECT_TRUE(unique.count(op)) << op;
    // Nothing that moves, resizes, closes or creates a window, or opens a file.
    for (const auto& op : list) {
        EXPECT_EQ(op.find("window|set_"), std::string::npos) << op;
        // "close" may appear only in operations starting with "resources|close", and there it sits
        // at offset 10, the length of "resources|". Any other operation must not contain it at
        // all.
        EXPECT_EQ(op.find("close"), op.rfind("resources|close", 0) == 0 ? 10u : std::string::npos) << op;
        EXPECT_NE(op.rfind("fs|", 0), 0u) << op;
        EXPECT_NE(op.rfind("shell|", 0), 0u) << op;
    }
}

TEST(Settings, WindowAndIdentity) {
    const auto c = core::build_context({});
    EXPECT_EQ(c.product_name, "Velmorant");
    EXPECT_EQ(c.version, "0.1.3");
    EXPECT_FALSE(c.csp);
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Velmorant");
    EXPECT_EQ(w.width, 1000);
    EXPECT_EQ(w.height, 720);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 660);
    EXPECT_FALSE(w.max_width);
    EXPECT_FALSE(w.x);
    EXPECT_FALSE(w.center);
    EXPECT_TRUE(w.resizable && w.visible && w.focus && w.decorations && w.zoom_hotkeys && w.drag_drop);
    EXPECT_FALSE(w.maximized || w.fullscreen || w.transparent || w.always_on_top || w.incognito);
    EXPECT_EQ(w.background.r, 0x0B);
    EXPECT_EQ(w.background.g, 0x0B);
    EXPECT_EQ(w.background.b, 0x0C);
    EXPECT_EQ(w.background.a, 0xFF);
    EXPECT_EQ(c.updater.endpoints, std::vector<std::string>{std::string(velmorant::UPDATE_ENDPOINT)});
    EXPECT_EQ(c.bundle.icons.size(), 5u);
    EXPECT_EQ(c.package.crate_name, "velmorant");
    EXPECT_TRUE(c.package.authors.empty());
    ASSERT_EQ(c.scripts.size(), 3u);
    EXPECT_NE(c.scripts[0].find("__VELMORANT__"), std::string::npos);
    EXPECT_NE(c.scripts[1].find("process"), std::string::npos);
    EXPECT_NE(c.scripts[2].find("updater"), std::string::npos);
}

// The core script is wrapped in a function taking the secret, the secret appears as a quoted
// string, and the script checks that the page's protocol is "velmorant:".
TEST(Scripts, CoreScriptIsClosedOverTheSecret) {
    const std::string s = shell::bridge_script_with_nonce(shell::bridge_core_script(), NONCE);
    EXPECT_NE(s.find("\"" + NONCE + "\""), std::string::npos);
    EXPECT_EQ(s.rfind("(function (nonce) {", 0), 0u);
    EXPECT_NE(s.find("location.protocol === 'velmorant:'"), std::string::npos);
}

}  // namespace
