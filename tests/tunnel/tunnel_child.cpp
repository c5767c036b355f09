// A program that starts a tunnel daemon the way the client does and then waits to be killed, so
// that tests can end it as a user or a crash would and watch what its daemon does.
//
//     tunnel_child start <daemon program> <log file>
//         starts the daemon from a thread that ends at once; writes "started" to standard output.
//     tunnel_child connect <program folder> <data folder> <control folder> <configuration file>
//         (Linux) connects through the client's connect flow, with the configuration's text
//         handed out in place of the service's; writes "on" or "failed: <text>".
// Both then wait until they are killed.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "api/client_options.hpp"
#include "main/connection.hpp"
#include "support/support.hpp"
#include "tunnel/daemon_start.hpp"
#include "tunnel/tunnel_os.hpp"
#include "tunnel/uapi.hpp"

using namespace velmorant;

namespace {

namespace fs = std::filesystem;

[[noreturn]] void wait_to_be_killed() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int start(const std::string& program, const std::string& log_path) {
    std::optional<tunnel::os::Process> daemon;
    std::string failure;
    std::thread([&] {
        auto log = tunnel::os::create_log(log_path);
        if (!log) {
            failure = "log: " + log.error().text;
            return;
        }
        auto log2 = tunnel::os::duplicate(*log);
        if (!log2) {
            failure = "log: " + log2.error().text;
            return;
        }
        auto p = tunnel::os::start_daemon(program, std::string(tunnel::TUNNEL_NAME), *log, *log2);
        if (!p) {
            failure = p.error().text;
            return;
        }
        daemon.emplace(std::move(*p));
    }).join();
    say(daemon ? "started" : "failed: " + failure);
    if (!daemon) return 1;
    wait_to_be_killed();
}

#ifndef _WIN32
int connect(const fs::path& exe_dir, const fs::path& data_dir, const std::string& control, const fs::path& conf) {
    tunnel::os::set_control_location(control);
    const std::string text = testing::read_file(conf);
    runtime::Runtime rt;
    api::ClientOptions options;
    options.base_url = "https://127.0.0.1:9";  // never asked: the configuration is handed out below
    auto client = api::make_api_client(options);
    if (!client) {
        say("failed: " + client.error());
        return 1;
    }
    core::System sys{[](const std::string&) { return false; }, [] { return std::optional<std::string>("child"); },
                     &runtime::Clock::steady()};
    core::AppState app(data_dir, exe_dir, exe_dir, *client, core::Cfg{"token", "iid", "split", 1, {}}, sys, rt);
    core::ConnectSteps steps = core::real_connect_steps(app);
    steps.fetch = [text](const std::string&, std::int64_t, const std::string&, std::stop_token) {
        return api::ApiResult<std::string>(text);
    };
    const auto r = core::connect_tunnel(app, {}, steps);
    say(r ? "on" : "failed: " + r.error());
    if (!r) return 1;
    wait_to_be_killed();
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "start" && argc == 4) return start(argv[2], argv[3]);
#ifndef _WIN32
    if (mode == "connect" && argc == 6) return connect(argv[2], argv[3], argv[4], argv[5]);
#endif
    std::fprintf(stderr, "usage: tunnel_child start <daemon> <log> | connect <exe dir> <data dir> <control> <conf>\n");
    return 2;
}
