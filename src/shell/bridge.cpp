/*
 * Checks and routes each message the page's bridge scripts post, and supplies those scripts.
 * handle refuses foreign origins and wrong secrets, then serves the bridge's event channel. Plain
 * commands go to the application's handler. For "plugin:" operations it checks the window's
 * capabilities and then answers app facts, exit and restart, updater calls or host window
 * operations. The channels are shared state under channels_m_: the updater's emitter queues events
 * or answers a waiting pull, the channel is closed just before the updater's answer, and the page
 * pulls batches until one says closed. Channel replies are sent after the lock is released.
 */
#include "shell/bridge.hpp"

#include "util/json_read.hpp"

namespace velmorant::shell {
namespace {

constexpr std::string_view PLUGIN_PREFIX = "plugin:";

// Fixed application facts are answered without the host. shell_version repeats the application
// version, and bundle_type is always null.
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

// An omitted exit code is sent as 0, the same default the native side uses when `code` is absent.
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
    // An update found by `check` lives in the shell under `rid` until the page closes it. Its
    // events travel through an event channel that the shell closes before it answers the call;
    // a success is handed on once the channel is drained, so `onEvent` has seen every event by
    // then, while a failure is handed on at once.
    return R"JS(
if (window.__VELMORANT__) {
  const b = window.__VELMORANT__;
  const drain = (channel, onEvent) => new Promise((resolve) => {
    const next = () => b.invoke('plugin:__channel__|next', { channel }).then((batch) => {
      for (const e of batch.events) {
        try { onEvent(e); } catch (x) { /* the page's callback must not stop the channel */ }
      }
      if (batch.closed) resolve(); else next();
    }, () => resolve());
    next();
  });
  const withEvents = async (op, rid, onEvent) => {
    const channel = await b.invoke('plugin:__channel__|open', {});
    const call = b.invoke('plugin:updater|' + op, { rid, onEvent: channel });
    const drained = drain(channel, typeof onEvent === 'function' ? onEvent : () => {});
    const [answer] = await Promise.all([call, drained]);
    return answer;
  };
  const update = (u) => Object.freeze({
    available: u.available, currentVersion: u.currentVersion, version: u.version, date: u.date,
    body: u.body, rawJson: u.rawJson,
    download: (onEvent) => withEvents('download', u.rid, onEvent),
    install: () => b.invoke('plugin:updater|install', { rid: u.rid }),
    downloadAndInstall: (onEvent) => withEvents('download_and_install', u.rid, onEvent),
    close: () => b.invoke('plugin:resources|close', { rid: u.rid }),
  });
  Object.defineProperty(b, 'updater', { value: Object.freeze({
    check: (options) => b.invoke('plugin:updater|check', options === undefined ? {} : options)
      .then((u) => (u === null || u === undefined ? null : update(u))),
  }) });
}
)JS";
}

// json(nonce).dump() yields a quoted, escaped string literal, so characters in the secret stay
// inside the argument.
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

// Check and close get null. Download gets the "download" text, and both install and
// download_and_install get the "install" text.
void no_updater(UpdaterCall& call) {
    if (call.op == "check" || call.op == "close") {
        call.reply(json(nullptr));
        return;
    }
    call.reply(tl::unexpected(std::string("the updater has no update to ") +
                              (call.op == "download" ? "download" : "install")));
}

// Missing keys, non-integers, zero and negatives all map to 0, which names no channel because ids
// start at 1.
std::uint64_t positive_id(const json& args, std::string_view key) {
    const auto v = args.find(key);
    if (v == args.end()) return 0;
    const std::int64_t id = util::json_i64(*v).value_or(0);
    return id > 0 ? static_cast<std::uint64_t>(id) : 0;
}

// A closed channel counts as none, so the call then emits nothing and answers directly.
std::optional<std::uint64_t> Bridge::channel_of(const json& args) {
    const std::uint64_t id = positive_id(args, "onEvent");
    if (id == 0) return std::nullopt;
    std::lock_guard lock(channels_m_);
    const auto it = channels_.find(id);
    if (it == channels_.end() || it->second.closed) return std::nullopt;
    return it->first;
}

// Ids count up from 1 and are not reused within one Bridge. channels_[id] creates an empty, open
// channel.
void Bridge::channel_open(const Reply& reply) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(channels_m_);
        id = next_channel_++;
        channels_[id];
    }
    reply(json(id));
}

// There are three cases. An unknown id, including 0 or a channel already erased, reports closed
// with no events. An open channel with nothing queued parks this reply. Otherwise every queued
// event goes out in one batch, and a closed channel is erased after it.
void Bridge::channel_next(const json& args, const Reply& reply) {
    const std::uint64_t id = positive_id(args, "channel");
    std::optional<Reply> superseded;
    json batch;
    {
        std::lock_guard lock(channels_m_);
        const auto it = channels_.find(id);
        if (it == channels_.end()) {
            batch = json{{"closed", true}, {"events", json::array()}};
        } else if (it->second.events.empty() && !it->second.closed) {
            // Only one pull waits at a time; an earlier one is answered empty.
            superseded = std::move(it->second.waiting);
            it->second.waiting = reply;
        } else {
            json events = json::array();
            for (auto& e : it->second.events) events.push_back(std::move(e));
            it->second.events.clear();
            batch = json{{"closed", it->second.closed}, {"events", std::move(events)}};
            if (it->second.closed) channels_.erase(it);
        }
    }
    // The replaced pull gets an empty, still-open batch, so its drain loop simply asks again.
    if (superseded) (*superseded)(json{{"closed", false}, {"events", json::array()}});
    // batch is still null only when this reply was parked.
    if (!batch.is_null()) reply(std::move(batch));
}

// Events for an unknown or closed channel are dropped. With a pull waiting, the event goes
// straight to it as a one-event batch; otherwise it is queued.
void Bridge::channel_send(std::uint64_t id, json event) {
    std::optional<Reply> waiting;
    {
        std::lock_guard lock(channels_m_);
        const auto it = channels_.find(id);
        if (it == channels_.end() || it->second.closed) return;
        if (it->second.waiting) {
            waiting = std::move(it->second.waiting);
            // A moved-from optional still holds a value, so reset is needed to mark that no pull
            // is waiting.
            it->second.waiting.reset();
        } else {
            it->second.events.push_back(std::move(event));
            return;
        }
    }
    (*waiting)(json{{"closed", false}, {"events", json::array({std::move(event)})}});
}

// When events are still queued, the channel stays, marked closed, so the next pull collects them
// with closed true and channel_next erases it.
void Bridge::channel_close(std::uint64_t id) {
    std::optional<Reply> waiting;
    {
        std::lock_guard lock(channels_m_);
        const auto it = channels_.find(id);
        if (it == channels_.end() || it->second.closed) return;
        it->second.closed = true;
        // A waiting pull means nothing is queued: the channel is drained and can go.
        if (!it->second.waiting) return;
        waiting = std::move(it->second.waiting);
        channels_.erase(it);
    }
    (*waiting)(json{{"closed", true}, {"events", json::array()}});
}

// ctx_ is kept by reference, so the Context must outlive the Bridge.
Bridge::Bridge(const Context& ctx, std::string window_label, std::string nonce, InvokeHandler handler,
               UpdaterHandler updater)
    : ctx_(ctx),
      label_(std::move(window_label)),
      nonce_(std::move(nonce)),
      handler_(std::move(handler)),
      updater_(std::move(updater)) {}

// A capability counts only when its window list holds this window's label. Its permissions must
// then equal op exactly, such as "app|name".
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

// The origin is checked before parsing. A missing or wrong secret gets the same refusal as a
// foreign origin.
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
    // A missing or non-object args becomes an empty object, which keeps Invocation's rule that
    // args is always an object.
    json args = json::object();
    if (const auto a = m.find("args"); a != m.end() && a->is_object()) args = *a;

    // Channel commands are taken before the "plugin:" branch, so no capability check applies to
    // them.
    if (cmd == CHANNEL_OPEN) {
        channel_open(reply);
        return;
    }
    if (cmd == CHANNEL_NEXT) {
        channel_next(args, reply);
        return;
    }

    // compare clamps the count to cmd's length, so a name shorter than the prefix, such as "plug",
    // goes to the handler.
    if (cmd.compare(0, PLUGIN_PREFIX.size(), PLUGIN_PREFIX) != 0) {
        // The invocation's copy of reply shares its slot with the not-found answer below, and
        // whichever comes first is delivered.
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
            // For example, 3000000000 is above INT32_MAX and is refused without exiting.
            if (!v || *v < INT32_MIN || *v > INT32_MAX) {
                reply(tl::unexpected(std::string("invalid args `code` for command `exit`: expected a 32-bit integer")));
                return;
            }
            code = static_cast<int>(*v);
        }
        // The answer is handed to reply before exit or relaunch starts.
        reply(json(nullptr));
        host.exit(code);
        return;
    }
    if (op == "process|restart") {
        reply(json(nullptr));
        host.relaunch();
        return;
    }
    // resources|close reaches the updater as op "close", because an update is the resource handle
    // the page closes.
    const bool closes_update = op == "resources|close";
    if (op.compare(0, 8, "updater|") == 0 || closes_update) {
        // The channel is closed before the call's answer goes out, so the page's drain of it
        // ends no later than the call.
        const auto channel = channel_of(args);
        // Without a usable channel, events are dropped and the page's reply is used as is.
        EventEmitter emit = [](json) {};
        Reply answer = reply;
        if (channel) {
            emit = [this, id = *channel](json e) { channel_send(id, std::move(e)); };
            // This lambda and the one above capture this, so the Bridge must outlive any updater
            // work still holding emit or answer. answer has its own slot, so the close runs at
            // most once.
            answer = Reply([this, id = *channel, reply](Answer a) {
                channel_close(id);
                reply(std::move(a));
            });
        }
        // substr(8) strips "updater|", so "updater|download" becomes "download". args is moved
        // only after channel_of has read it.
        UpdaterCall call{closes_update ? std::string("close") : op.substr(8), std::move(args), std::move(emit),
                         std::move(answer), app, ctx_.updater};
        updater_(call);
        return;
    }
    // Anything no branch above took goes to the host's window operations, and failing that gets
    // the not-available text.
    if (auto a = host.window_op(op, args)) {
        reply(std::move(*a));
        return;
    }
    reply(tl::unexpected("operation `" + op + "` is not available in this shell"));
}

}  // namespace velmorant::shell
