/*
 * Turns page calls into updater work through one closure that shares an UpdaterState across all
 * its calls. The updater is made on the first call other than `close` and is kept, as is a failure
 * to make it. `check` stores each update it finds under a new rid, `download` adds the verified
 * bytes to that entry, `install` uses them, and `close` forgets the entry. One mutex guards the
 * updater, the map of kept updates and the rid counter, which calls on runtime threads also touch.
 */
#include "shell/updater_bridge.hpp"

#include <map>
#include <memory>
#include <mutex>


namespace velmorant::shell {
namespace {

using Fail = tl::unexpected<std::string>;

// The package stays null until a `download` ends; the shared pointer lets copies handed out by
// `find` share the bytes.
struct Kept {
    updater::Update update;
    std::shared_ptr<const std::string> package;  // verified bytes after `download`
};

struct UpdaterState {
    explicit UpdaterState(updater::UpdaterOptions o) : options(std::move(o)) {}

    updater::UpdaterOptions options;
    std::mutex m;
    // Empty until the first `get`; from then on it holds the updater or its failure text, so the
    // settings are read only once.
    std::optional<tl::expected<updater::Updater, std::string>> updater;
    std::map<std::uint64_t, Kept> updates;
    // The first rid is 1, and each kept update takes the next one, so a rid is never handed out
    // twice.
    std::uint64_t next_rid = 1;

    // The lock is held while the updater is created, so concurrent first calls create it once;
    // only the first endpoint is used.
    tl::expected<updater::Updater, std::string> get(const UpdaterConfig& config) {
        std::lock_guard lock(m);
        if (!updater) {
            updater::UpdaterOptions o = options;
            if (config.endpoints.empty()) {
                // The failure is stored, so later calls fail with the same text even if endpoints
                // are configured afterwards.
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
        updates.emplace(rid, Kept{std::move(u), nullptr});
        return rid;
    }

    // Returns a copy, so the caller works outside the lock, and a `close` that follows does not
    // affect it.
    tl::expected<Kept, std::string> find(std::uint64_t rid) {
        std::lock_guard lock(m);
        const auto it = updates.find(rid);
        if (it == updates.end()) return Fail(std::string("the update is unknown or closed"));
        return it->second;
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
        runtime::Runtime& rt = call.app.runtime();
        const Reply reply = call.reply;
        if (call.op == "close") {
            {
                std::lock_guard lock(st->m);
                // Erasing a rid that is not kept does nothing; the answer is null either way.
                st->updates.erase(positive_id(call.args, "rid"));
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
        // Every remaining op needs a kept update, so a bad rid fails with the unknown-or-closed
        // text even for an op this shell lacks.
        const std::uint64_t rid = positive_id(call.args, "rid");
        auto kept = st->find(rid);
        if (!kept) return reply(Fail(kept.error()));
        if (call.op == "download_and_install") {
            kept->update.download_and_install_async(rt, sink_of(call.emit),
                                               [reply](updater::InstallResult r) { reply(done_answer(r)); });
            return;
        }
        if (call.op == "download") {
            // The download runs as a runtime task with its stop token; when it ends, the bytes are
            // stored only if the rid is still kept, yet the answer is null even after a `close`.
            rt.spawn([st, rid, u = std::move(kept->update), sink = sink_of(call.emit), reply](std::stop_token stop) {
                auto bytes = u.download(sink, stop);
                if (!bytes) return reply(Fail(bytes.error()));
                auto package = std::make_shared<const std::string>(std::move(*bytes));
                {
                    std::lock_guard lock(st->m);
                    if (const auto it = st->updates.find(rid); it != st->updates.end()) it->second.package = std::move(package);
                }
                reply(json(nullptr));
            });
            return;
        }
        if (call.op == "install") {
            // `install` needs a finished `download` for the same rid; without one it fails at
            // once.
            if (!kept->package) return reply(Fail(std::string("the update has not been downloaded")));
            rt.spawn([u = std::move(kept->update), bytes = std::move(kept->package), reply](std::stop_token) {
                reply(done_answer(u.install(*bytes)));
            });
            return;
        }
        // Reached for any op not handled above, once its rid has been found.
        reply(Fail("operation `updater|" + call.op + "` is not available in this shell"));
    };
}

}  // namespace velmorant::shell
