#include "updater/updater.hpp"

#include <chrono>
#include <thread>

#include "api/client_options.hpp"
#include "api/url.hpp"
#include "updater/signature.hpp"
#include "updater/unzip.hpp"

namespace velmorant::updater {

namespace detail {
struct Context {
    UpdaterOptions options;  // with the transport and the system filled in
    SemVer current;
};
}  // namespace detail

namespace {

using Fail = tl::unexpected<std::string>;

// What the updater fetches: its name in the failure texts, the answer it asks for, the most
// bytes it takes in, and its contents' name in the text for an answer past that.
struct Resource {
    std::string what;
    const char* accept;
    std::size_t max_bytes;
    std::string contents;
};

const Resource RELEASE{"the update endpoint", "application/json", MAX_RELEASE_BYTES, "the release description"};
const Resource PACKAGE{"the update package", "application/octet-stream", MAX_PACKAGE_BYTES, "the update package"};

std::string duration_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// GET `address` (https only), following redirects to https addresses. The updater sets no time
// limit, only the stall bound, and uses no proxy.
tl::expected<api::TransportAnswer, std::string> fetch(const detail::Context& ctx, const std::string& address,
                                                      const Resource& r, std::stop_token stop) {
    const std::string& what = r.what;
    auto url = api::parse_url(address);
    if (!url || url->scheme != "https") return Fail(what + " has no https address: " + address);
    for (int redirects = 0;; ++redirects) {
        api::TransportRequest req;
        req.method = "GET";
        req.url = url->str();
        req.headers = {{"User-Agent", UPDATER_USER_AGENT}, {"Accept", r.accept}};
        req.deadline = std::chrono::steady_clock::time_point::max();
        req.connect_timeout = std::chrono::milliseconds::max();
        req.max_body = r.max_bytes;
        req.stall_window = ctx.options.stall_limit;
        auto answer = ctx.options.transport->send(req, stop);
        if (!answer) return Fail(what + " could not be reached");
        if (answer->stalled)
            return Fail("the server stopped sending " + r.contents + " (less than " +
                        std::to_string(api::STALL_BYTES_PER_SECOND >> 10) + " KiB a second for " +
                        duration_text(ctx.options.stall_limit) + ")");
        if (answer->headers_too_large)
            return Fail(what + " sent more than " + std::to_string(api::MAX_HEADER_BYTES >> 10) + " KiB of headers");
        if (auto next = api::redirect_target(*url, *answer)) {
            if (next->scheme != "https") return Fail(what + " redirected to an address that is not https");
            if (redirects == api::MAX_REDIRECTS) return Fail(what + " redirected too many times");
            url = std::move(next);
            continue;
        }
        if (answer->status < 200 || answer->status > 299)
            return Fail(what + " answered with status " + std::to_string(answer->status));
        if (answer->too_large)
            return Fail(r.contents + " is larger than " + std::to_string(r.max_bytes >> 20) + " MiB");
        if (!answer->body_complete) return Fail("the answer of " + what + " broke off");
        return std::move(*answer);
    }
}

}  // namespace

json DownloadEvent::to_json() const {
    switch (kind) {
        case Kind::Started:
            return {{"event", "Started"}, {"data", {{"contentLength", content_length ? json(*content_length) : json()}}}};
        case Kind::Progress: return {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
        case Kind::Finished: break;
    }
    return {{"event", "Finished"}};
}

tl::expected<Updater, std::string> Updater::create(UpdaterOptions options) {
    auto ctx = std::make_shared<detail::Context>();
    const auto current = parse_semver(options.current_version);
    if (!current) return Fail("the running version " + options.current_version + " is not a semantic version");
    ctx->current = *current;
    if (!options.transport) {
        api::ClientOptions o;
        o.system_roots = true;  // the authorities the system trusts, not the service client's set
        auto t = api::make_platform_transport(o);
        if (!t) return Fail(t.error());
        options.transport = std::move(*t);
    }
    if (!options.system) options.system = os_system();
    ctx->options = std::move(options);
    return Updater(std::move(ctx));
}

CheckResult Updater::check(std::stop_token stop) const {
    // The folders of earlier updates, whose installers were started or that were refused: once
    // made, only the elevated side can remove them.
    ctx_->options.system->remove_finished_dirs();
    auto answer = fetch(*ctx_, ctx_->options.endpoint, RELEASE, stop);
    if (!answer) return Fail(answer.error());
    if (answer->status == 204) return std::optional<Update>();
    auto release = read_release(answer->body, ctx_->current, ctx_->options.installer_kind);
    if (!release) return Fail(release.error());
    if (!*release) return std::optional<Update>();
    return std::optional<Update>(Update(ctx_, std::move(**release)));
}

runtime::Task<std::monostate> Updater::check_async(runtime::Runtime& rt, std::function<void(CheckResult)> done) const {
    return rt.spawn([self = *this, done = std::move(done)](std::stop_token stop) { done(self.check(stop)); });
}

json Update::to_json() const {
    const auto opt = [](const std::optional<std::string>& s) { return s ? json(*s) : json(); };
    return {{"available", true},
            {"body", opt(release_.notes)},
            {"currentVersion", ctx_->options.current_version},
            {"date", opt(release_.pub_date)},
            {"rawJson", release_.raw},
            {"version", release_.version}};
}

tl::expected<std::string, std::string> Update::download(const EventSink& on_event, std::stop_token stop) const {
    auto answer = fetch(*ctx_, release_.url, PACKAGE, stop);
    if (!answer) return Fail(answer.error());
    // The transport hands the body over whole, so it is one chunk.
    const auto emit = [&](DownloadEvent e) {
        if (on_event) on_event(e);
    };
    emit({DownloadEvent::Kind::Started, api::content_length(answer->headers), 0});
    if (!answer->body.empty()) emit({DownloadEvent::Kind::Progress, std::nullopt, answer->body.size()});
    emit({DownloadEvent::Kind::Finished, std::nullopt, 0});

    if (auto ok = verify_package(answer->body, ctx_->options.pubkey, release_.signature, release_.version); !ok)
        return Fail(ok.error());
    return std::move(answer->body);
}

InstallResult Update::install(std::string_view bytes) const {
    System& sys = *ctx_->options.system;
    const PackageFormat format = detect_package(bytes);
    if (format == PackageFormat::Invalid) return Fail("invalid updater binary format");

    // A folder of our own, created just now, that only the elevated side can change; the
    // installer is then held unchangeable from the check of its bytes until it has started.
    auto dir = sys.make_private_dir();
    if (!dir) return Fail(dir.error());
    Lock installer_lock;
    const auto give_up = [&](std::string text) {
        // The installer's lock goes first: a folder with a file still held open cannot be removed.
        installer_lock.reset();
        // A file written just now can be busy for a moment (a virus scanner reads new files),
        // so a failed removal is tried again before it is reported.
        tl::expected<void, std::string> removed;
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250) * attempt);
            removed = sys.remove_private_dir(*dir);
            if (removed) break;
        }
        if (!removed)
            text += " (the temporary folder " + utf8_path(dir->path) + " could not be removed: " + removed.error() + ")";
        return Fail(std::move(text));
    };

    // Relative to the folder, which every step below is handed.
    fs::path installer;
    Blake2b512 digest{};
    InstallerKind kind = InstallerKind::Nsis;
    if (format == PackageFormat::Zip) {
        auto files = unzip_to(bytes, *dir, sys);
        if (!files) return give_up(files.error());
        for (const auto& file : *files) {
            if (const auto k = installer_kind_of_name(file.name)) {
                installer = file.relative;
                digest = file.digest;
                kind = *k;
                break;
            }
        }
        if (installer.empty()) return give_up("the update archive holds no .exe or .msi installer");
    } else {
        kind = format == PackageFormat::Msi ? InstallerKind::Msi : InstallerKind::Nsis;
        installer = kind == InstallerKind::Msi ? "velmorant-update.msi" : "velmorant-update.exe";
        auto written = write_in_pieces(bytes, *dir, installer, sys);
        if (!written) return give_up(written.error());
        digest = *written;
    }
    auto held = sys.hold_file(*dir, installer, digest);
    if (!held) return give_up(held.error());
    installer_lock = std::move(*held);

    std::string msiexec;
    if (kind == InstallerKind::Msi) {
        auto path = sys.msiexec_path();
        if (!path) return give_up(path.error());
        msiexec = std::move(*path);
    }
    const InstallerCommand cmd = installer_command(kind, utf8_path((dir->path / installer).make_preferred()), msiexec,
                                                   ctx_->options.restart_after_install);
    if (auto started = sys.start_installer(cmd, *dir, installer_lock); !started) return give_up(started.error());
    sys.exit_process(0);
    return {};
}

InstallResult Update::download_and_install(const EventSink& on_event, std::stop_token stop) const {
    auto bytes = download(on_event, stop);
    if (!bytes) return Fail(bytes.error());
    return install(*bytes);
}

runtime::Task<std::monostate> Update::download_and_install_async(runtime::Runtime& rt, EventSink on_event,
                                                               std::function<void(InstallResult)> done) const {
    return rt.spawn([self = *this, on_event = std::move(on_event), done = std::move(done)](std::stop_token stop) {
        done(self.download_and_install(on_event, stop));
    });
}

}  // namespace velmorant::updater
