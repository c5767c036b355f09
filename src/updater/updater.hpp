#pragma once
// The application updater: asks the update endpoint for a release newer than the running
// copy, downloads its package, checks the package's signature with the built-in public key
// and starts its installer, after which the process ends with exit code 0.
//
// The window shell's bridge uses it like this (all work on the runtime's worker threads):
//
//     auto updater = updater::Updater::create(options);    // once; the application's endpoint and key
//     updater->check_async(app.runtime(), [reply](updater::CheckResult r) {
//         if (!r) return reply(tl::unexpected(r.error()));  // the page shows the text
//         reply(*r ? (*r)->to_json() : json(nullptr));      // null: no update
//     });
//     // later, with the Update kept from that check:
//     update.download_and_install_async(app.runtime(), on_event, [reply](updater::InstallResult r) {
//         reply(r ? shell::Answer(json(nullptr)) : tl::unexpected(r.error()));
//     });
//
// `on_event` and `done` run on the worker thread; post to the main thread from them as needed.
// On a successful installer start the process ends inside download_and_install, so `done`
// is called only with a failure (or, with a System of a test, after the recorded exit).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "api/transport.hpp"
#include "build_settings.hpp"
#include "runtime/runtime.hpp"
#include "updater/release.hpp"
#include "updater/system.hpp"
#include "updater_settings.hpp"

namespace velmorant::updater {

using nlohmann::json;

// The updater's own user-agent text.
inline const std::string UPDATER_USER_AGENT = "velmorant-updater/" + std::string(VERSION);

// The most bytes taken in of the release description and of a package (an installer of this
// program is a few tens of MiB).
inline constexpr std::size_t MAX_RELEASE_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t{256} << 20;

// A check or a download has no time limit while it moves; one that takes in less than
// api::STALL_BYTES_PER_SECOND for this long, in any phase, fails.
inline constexpr std::chrono::milliseconds STALL_LIMIT = std::chrono::seconds(60);

struct UpdaterOptions {
    std::string endpoint;  // https only
    std::string pubkey;    // Base64 of the two-line minisign key
    std::string current_version = std::string(VERSION);
    InstallerKind installer_kind = installer_kind_from_marker(INSTALLER_KIND);
    // Ask the installer to start the program again when it is done.
    bool restart_after_install = true;
    std::chrono::milliseconds stall_limit = STALL_LIMIT;
    // null: the platform's HTTPS transport trusting the system's authorities, no proxy.
    std::shared_ptr<api::Transport> transport;
    // null: the operating system itself.
    std::shared_ptr<System> system;
};

// Progress of a package download.
struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    std::optional<std::uint64_t> content_length;  // Started: the answer's Content-Length, if any
    std::size_t chunk_length = 0;                 // Progress: bytes in this chunk

    // {"event":"Started","data":{"contentLength":N|null}}, {"event":"Progress","data":{"chunkLength":N}}
    // or {"event":"Finished"}.
    json to_json() const;
    bool operator==(const DownloadEvent&) const = default;
};
using EventSink = std::function<void(const DownloadEvent&)>;

class Update;
using CheckResult = tl::expected<std::optional<Update>, std::string>;
using InstallResult = tl::expected<void, std::string>;

namespace detail {
struct Context;
}

// An update that a check found; copies are cheap and may be used from any thread.
class Update {
public:
    const std::string& version() const { return release_.version; }
    const Release& release() const { return release_; }

    // What the page sees: {available: true, body, currentVersion, date, rawJson, version}
    // (body and date null when the release gave none).
    json to_json() const;

    // Downloads the package with Accept "application/octet-stream", reporting a Started event,
    // one Progress event per chunk the transport hands over and a Finished event, and checks
    // its signature. Answers the verified bytes. A package larger than MAX_PACKAGE_BYTES, or
    // headers past api::MAX_HEADER_BYTES, are refused before any more is read; a download that
    // stalls fails.
    tl::expected<std::string, std::string> download(const EventSink& on_event, std::stop_token stop = {}) const;

    // Installs verified package bytes: finds the installer by the first bytes (ZIP, NSIS, MSI),
    // writes it into a new private folder (System::make_private_dir), starts it and ends the
    // process with 0. A ZIP package is unpacked as unzip_to does, within its bounds; on any
    // failure the folder is removed and nothing is started.
    InstallResult install(std::string_view bytes) const;

    // download, then install.
    InstallResult download_and_install(const EventSink& on_event, std::stop_token stop = {}) const;

    // download_and_install as a task of `rt`; `done` gets the result on the task's thread.
    runtime::Task<std::monostate> download_and_install_async(runtime::Runtime& rt, EventSink on_event,
                                                           std::function<void(InstallResult)> done) const;

private:
    friend class Updater;
    Update(std::shared_ptr<const detail::Context> ctx, Release r) : ctx_(std::move(ctx)), release_(std::move(r)) {}
    std::shared_ptr<const detail::Context> ctx_;
    Release release_;
};

class Updater {
public:
    // Fails when the current version is not a semantic version or no HTTPS transport can be built.
    static tl::expected<Updater, std::string> create(UpdaterOptions options = {});

    // First removes the update folders of earlier installs that nothing holds any more
    // (System::remove_finished_dirs). Then GETs the endpoint with Accept "application/json".
    // nullopt when the endpoint answers 204 or its release is not newer than the running copy;
    // an error text when the request fails or stalls, the status is outside 200 to 299, the
    // headers pass api::MAX_HEADER_BYTES, or the description is larger than MAX_RELEASE_BYTES
    // or cannot be used.
    CheckResult check(std::stop_token stop = {}) const;

    // check as a task of `rt`; `done` gets the result on the task's thread.
    runtime::Task<std::monostate> check_async(runtime::Runtime& rt, std::function<void(CheckResult)> done) const;

private:
    explicit Updater(std::shared_ptr<const detail::Context> ctx) : ctx_(std::move(ctx)) {}
    std::shared_ptr<const detail::Context> ctx_;
};

}  // namespace velmorant::updater
