#include "shell/bridge.hpp"

#include "util/json_read.hpp"

namespace velmorant::shell {
namespace {

constexpr std::string_view PLUGIN_PREFIX = "plugin:";

std::optional<Answer> app_op(const Context& ctx, std::string_view op) {
    if (op == "app|name") return json(ctx.product_name);
    if (op == "app|version") return json(ctx.version);
    if (op == "app|identifier") return json(ctx.identifier);
    if (op == "app|shell_version") return json(ctx.version);
    if (op == "app|bundle_type") return json(nullptr);
    if (op == "app|supports_multiple_windows") return json(false);
    return std::nullopt;
}

}  // namespace

std::string bridge_core_script() {
    // `nonce` is bound by the shell. The object is defined only in documents of the own origin;
    // the native side checks the origin and the secret again for every message.
    return R"JS(
if (location.protocol === 'velmorant:' && !window.__VELMORANT__) {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmorant;
  const invoke = (cmd, args) => {
    if (!channel) return Promise.reject('the host bridge is not available');
    const message = JSON.stringify({ nonce, cmd: String(cmd), args: args === undefined ? {} : args });
    return channel.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if ('err' in answer) throw answer.err;
      return answer.ok;
    });
  };
  Object.defineProperty(window, '__VELMORANT__', {
    value: { invoke }, writable: false, configurable: false, enumerable: false,
  });
}
)JS";
}

std::string bridge_process_script() {
    return R"JS(
if (window.__VELMORANT__) {
  const b = window.__VELMORANT__;
  Object.defineProperty(b, 'process', { value: Object.freeze({
    exit: (code) => b.invoke('plugin:process|exit', { code: code === undefined ? 0 : code }),
    relaunch: () => b.invoke('plugin:process|restart', {}),
  }) });
}
)JS";
}

std::string bridge_updater_script() {
    return R"JS(
if (window.__VELMORANT__) {
  const b = window.__VELMORANT__;
  Object.defineProperty(b, 'updater', { value: Object.freeze({
    check: (options) => b.invoke('plugin:updater|check', options === undefined ? {} : options),
  }) });
}
)JS";
}

std::string bridge_script_with_nonce(const std::string& core, const std::string& nonce) {
    // Inside a function the secret is out of reach of the page's own scripts.
    return "(function (nonce) {\n'use strict';\n" + core + "\n})(" + json(nonce).dump() + ");\n";
}

std::string foreign_origin_refused() {
    return "the host bridge answers only documents of the application's own origin";
}

std::string operation_not_allowed(const std::string& op, const std::string& window) {
    return "operation `" + op + "` is not allowed for the window `" + window + "`";
}

void no_updater(const std::string& op, const json&, Reply reply) {
    if (op == "check") {
        reply(json(nullptr));
        return;
    }
    reply(tl::unexpected(std::string("the updater has no update to ") + (op == "download" ? "download" : "install")));
}

Bridge::Bridge(const Context& ctx, std::string window_label, std::string nonce, InvokeHandler handler,
               UpdaterHandler updater)
    : ctx_(ctx),
      label_(std::move(window_label)),
      nonce_(std::move(nonce)),
      handler_(std::move(handler)),
      updater_(std::move(updater)) {}

bool Bridge::allowed(std::string_view op) const {
    for (const auto& cap : ctx_.capabilities) {
        bool for_window = false;
        for (const auto& w : cap.windows) for_window = for_window || w == label_;
        if (!for_window) continue;
        for (const auto& p : cap.permissions)
            if (p == op) return true;
    }
    return false;
}

void Bridge::handle(std::string_view message, bool own_origin, App& app, BridgeHost& host, Reply reply) {
    if (!own_origin) {
        reply(tl::unexpected(foreign_origin_refused()));
        return;
    }
    const auto parsed = util::read_json(message);
    if (!parsed || !parsed->is_object()) {
        reply(tl::unexpected(std::string("the host bridge got a malformed message")));
        return;
    }
    const json& m = *parsed;
    const auto nonce = m.find("nonce");
    // Only the scripts that the shell placed in a document know its secret.
    if (nonce == m.end() || !nonce->is_string() || nonce->get<std::string>() != nonce_) {
        reply(tl::unexpected(foreign_origin_refused()));
        return;
    }
    const auto cmd_it = m.find("cmd");
    if (cmd_it == m.end() || !cmd_it->is_string()) {
        reply(tl::unexpected(std::string("the host bridge got a malformed message")));
        return;
    }
    const std::string cmd = cmd_it->get<std::string>();
    json args = json::object();
    if (const auto a = m.find("args"); a != m.end() && a->is_object()) args = *a;

    if (cmd.compare(0, PLUGIN_PREFIX.size(), PLUGIN_PREFIX) != 0) {
        Invocation inv{cmd, std::move(args), reply, app};
        if (!handler_ || !handler_(inv)) reply(tl::unexpected(command_not_found(cmd)));
        return;
    }

    const std::string op = cmd.substr(PLUGIN_PREFIX.size());
    if (!allowed(op)) {
        reply(tl::unexpected(operation_not_allowed(op, label_)));
        return;
    }
    if (auto a = app_op(ctx_, op)) {
        reply(std::move(*a));
        return;
    }
    if (op == "process|exit") {
        int code = 0;
        if (const auto c = args.find("code"); c != args.end()) {
            const auto v = util::json_i64(*c);
            if (!v || *v < INT32_MIN || *v > INT32_MAX) {
                reply(tl::unexpected(std::string("invalid args `code` for command `exit`: expected a 32-bit integer")));
                return;
            }
            code = static_cast<int>(*v);
        }
        reply(json(nullptr));
        host.exit(code);
        return;
    }
    if (op == "process|restart") {
        reply(json(nullptr));
        host.relaunch();
        return;
    }
    if (op.compare(0, 8, "updater|") == 0) {
        updater_(op.substr(8), args, reply);
        return;
    }
    if (auto a = host.window_op(op, args)) {
        reply(std::move(*a));
        return;
    }
    reply(tl::unexpected("operation `" + op + "` is not available in this shell"));
}

}  // namespace velmorant::shell
