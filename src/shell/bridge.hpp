#pragma once
// The host bridge: the scripts that define the bridge object in the page's documents, and the
// native side that checks and routes every message they send.
//
// The page reaches the program as `window.__VELMORANT__`: `invoke(cmd, args)` answers a Promise
// with the command's JSON value or fails with its error text; `process.exit(code)` and
// `process.relaunch()`; `updater.check(options)`, answering null or an update object whose
// `downloadAndInstall(onEvent)` reports the download's events to `onEvent`. The shell's own
// operations travel through the same `invoke` under the name "plugin:FACILITY|OPERATION" and are
// checked against the window's capabilities.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/context.hpp"

namespace velmorant::shell {

// The three scripts placed in every document, in this order: the core script (defines the
// bridge object and `invoke`; it expects the document's message secret in `nonce`), the process
// script and the updater script (each does nothing without the bridge object).
std::string bridge_core_script();
std::string bridge_process_script();
std::string bridge_updater_script();

// The core script closed over `nonce`, as the shell places it in a document.
std::string bridge_script_with_nonce(const std::string& core, const std::string& nonce);

// The name of the web view's message channel that the scripts post to.
inline constexpr std::string_view BRIDGE_CHANNEL = "velmorant";

// The refusal for a document that is not of the application's own origin.
std::string foreign_origin_refused();
// The refusal for a shell operation outside the window's capabilities.
std::string operation_not_allowed(const std::string& op, const std::string& window);

// What the shell's host gives the bridge for the operations it carries out itself.
class BridgeHost {
public:
    virtual ~BridgeHost() = default;
    // A window or web view operation of the allowed read-only set (and the maximize toggle);
    // nullopt when the host does not carry out `op`.
    virtual std::optional<Answer> window_op(std::string_view op, const json& args) = 0;
    // Ends the application with `code` after the exit handling.
    virtual void exit(int code) = 0;
    // Ends the application after the exit handling and starts it again.
    virtual void relaunch() = 0;
};

// Sends one event to the page's callback of the call; callable from any thread, also after the
// call has been answered (the event is then dropped).
using EventEmitter = std::function<void(json event)>;

// One call of the updater facility: "check", "download", "install", "download_and_install", or
// "close" (the page's `close()` of an update, a resource handle). It is answered exactly once
// through `reply`, from any thread.
struct UpdaterCall {
    std::string op;
    json args;  // always an object
    EventEmitter emit;  // drops every event when the page gave no callback
    Reply reply;
    App& app;
    const UpdaterConfig& config;  // the update settings of the application
};
using UpdaterHandler = std::function<void(UpdaterCall& call)>;

// The positive id under `key` in a call's arguments, or 0 when there is none.
std::uint64_t positive_id(const json& args, std::string_view key);

// The shell without an updater: `check` finds no update (null); the others fail.
void no_updater(UpdaterCall& call);

// The bridge's own event channel, through which the page pulls the events of a call that takes
// a callback ("plugin:__channel__|open", then "plugin:__channel__|next" until it is closed).
// It is part of the bridge's transport, not a facility, so the permission list does not name it.
inline constexpr std::string_view CHANNEL_OPEN = "plugin:__channel__|open";
inline constexpr std::string_view CHANNEL_NEXT = "plugin:__channel__|next";

class Bridge {
public:
    Bridge(const Context& ctx, std::string window_label, std::string nonce, InvokeHandler handler,
           UpdaterHandler updater = no_updater);

    // Handles one message of the page. `own_origin` says whether the sending document is of the
    // application's own origin. The call is answered exactly once through `reply`.
    void handle(std::string_view message, bool own_origin, App& app, BridgeHost& host, Reply reply);

    // Whether the window's capabilities allow the shell operation "FACILITY|OPERATION".
    bool allowed(std::string_view op) const;

    // The secret that the core script sends with every message.
    const std::string& nonce() const { return nonce_; }

private:
    struct Channel {
        std::deque<json> events;
        std::optional<Reply> waiting;  // the page's pending "next"
        bool closed = false;
    };
    // The channel named by the call's `onEvent` argument, if the page opened it.
    std::optional<std::uint64_t> channel_of(const json& args);
    void channel_open(const Reply& reply);
    void channel_next(const json& args, const Reply& reply);
    void channel_send(std::uint64_t id, json event);
    void channel_close(std::uint64_t id);

    const Context& ctx_;
    std::string label_;
    std::string nonce_;
    InvokeHandler handler_;
    UpdaterHandler updater_;
    std::mutex channels_m_;
    std::map<std::uint64_t, Channel> channels_;
    std::uint64_t next_channel_ = 1;
};

}  // namespace velmorant::shell
