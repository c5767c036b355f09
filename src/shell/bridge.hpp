#pragma once
// The host bridge: the scripts that define the bridge object in the page's documents, and the
// native side that checks and routes every message they send.
//
// The page reaches the program as `window.__VELMORANT__`: `invoke(cmd, args)` answers a Promise
// with the command's JSON value or fails with its error text; `process.exit(code)` and
// `process.relaunch()`; `updater.check(options)`. The shell's own operations travel through the
// same `invoke` under the name "plugin:FACILITY|OPERATION" and are checked against the window's
// capabilities.

#include <functional>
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

// One updater operation ("check", "download", "install", "download_and_install"). It answers
// through `reply`, from any thread.
using UpdaterHandler = std::function<void(const std::string& op, const json& args, Reply reply)>;

// The updater until its body arrives: `check` finds no update (null); the others fail.
void no_updater(const std::string& op, const json& args, Reply reply);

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
    const Context& ctx_;
    std::string label_;
    std::string nonce_;
    InvokeHandler handler_;
    UpdaterHandler updater_;
};

}  // namespace velmorant::shell
