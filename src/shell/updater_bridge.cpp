#include "shell/updater_bridge.hpp"

#include <map>
#include <mutex>

#include "util/json_read.hpp"

namespace velmorant::shell {
namespace {

using Fail = tl::unexpected<std::string>;

struct Kept {
    updater::Update update;
    std::optional<std::string> package;  // verified bytes after `download`
};

struct UpdaterState {
    explicit UpdaterState(updater::UpdaterOptions o) : options(std::move(o)) {}

    updater::UpdaterOptions options;
    std::mutex m;
    std::optional<tl::expected<updater::Updater, std::string>> updater;
    std::map<std::uint64_t, Kept> updates;
    std::uint64_t next_rid = 1;

    tl::expected<updater::Updater, std::string> get(const UpdaterConfig& config) {
        std::lock_guard lock(m);
        if (!updater) {
            updater::UpdaterOptions o = options;
            if (config.endpoints.empty()) {
                updater = Fail(std::string("the updater has no endpoint configured"));
                return *updater;
            }
            o.endpoint = config.endpoints.front();
            o.pubkey = config.pubkey;
            updater = updater::Updater::create(std::move(o));
        }
        return *updater;
    }

    std::uint64_t keep(updater::Update u) {
        std::lock_guard lock(m);
        const std::uint64_t rid = next_rid++;
        updates.emplace(rid, Kept{std::move(u), std::nullopt});
        return rid;
    }

    tl::expected<updater::Update, std::string> find(const json& args) {
        const auto r = args.find("rid");
        const auto rid = r == args.end() ? std::nullopt : util::json_i64(*r);
        std::lock_guard lock(m);
        const auto it = rid && *rid > 0 ? updates.find(static_cast<std::uint64_t>(*rid)) : updates.end();
        if (it == updates.end()) return Fail(std::string("the update is unknown or closed"));
        return it->second.update;
    }
};

updater::EventSink sink_of(EventEmitter emit) {
    return [emit = std::move(emit)](const updater::DownloadEvent& e) { emit(e.to_json()); };
}

Answer done_answer(const updater::InstallResult& r) {
    if (!r) return Fail(r.error());
    return json(nullptr);
}

}  // namespace

UpdaterHandler updater_handler(updater::UpdaterOptions options) {
    auto st = std::make_shared<UpdaterState>(std::move(options));
    return [st](UpdaterCall& call) {
        Runtime& rt = call.app.runtime();
        const Reply reply = call.reply;
        if (call.op == "close") {
            const auto r = call.args.find("rid");
            if (const auto rid = r == call.args.end() ? std::nullopt : util::json_i64(*r); rid && *rid > 0) {
                std::lock_guard lock(st->m);
                st->updates.erase(static_cast<std::uint64_t>(*rid));
            }
            reply(json(nullptr));
            return;
        }
        if (call.op == "check") {
            auto u = st->get(call.config);
            if (!u) return reply(Fail(u.error()));
            u->check_async(rt, [st, reply](updater::CheckResult r) {
                if (!r) return reply(Fail(r.error()));
                if (!*r) return reply(json(nullptr));
                json j = (*r)->to_json();
                j["rid"] = st->keep(std::move(**r));
                reply(std::move(j));
            });
            return;
        }
        auto update = st->find(call.args);
        if (!update) return reply(Fail(update.error()));
        if (call.op == "download_and_install") {
            update->download_and_install_async(rt, sink_of(call.emit),
                                               [reply](updater::InstallResult r) { reply(done_answer(r)); });
            return;
        }
        if (call.op == "download") {
            const std::uint64_t rid = static_cast<std::uint64_t>(*util::json_i64(call.args["rid"]));
            rt.spawn([st, rid, u = *update, sink = sink_of(call.emit), reply](std::stop_token stop) {
                auto bytes = u.download(sink, stop);
                if (!bytes) return reply(Fail(bytes.error()));
                {
                    std::lock_guard lock(st->m);
                    if (const auto it = st->updates.find(rid); it != st->updates.end()) it->second.package = std::move(*bytes);
                }
                reply(json(nullptr));
            });
            return;
        }
        if (call.op == "install") {
            const std::uint64_t rid = static_cast<std::uint64_t>(*util::json_i64(call.args["rid"]));
            std::optional<std::string> package;
            {
                std::lock_guard lock(st->m);
                if (const auto it = st->updates.find(rid); it != st->updates.end()) package = it->second.package;
            }
            if (!package) return reply(Fail(std::string("the update has not been downloaded")));
            rt.spawn([u = *update, bytes = std::move(*package), reply](std::stop_token) {
                reply(done_answer(u.install(bytes)));
            });
            return;
        }
        reply(Fail("operation `updater|" + call.op + "` is not available in this shell"));
    };
}

}  // namespace velmorant::shell
