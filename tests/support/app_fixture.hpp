#pragma once
// An AppState for tests: a temporary data folder, a clock the test drives, a recording link
// opener and a host name the test sets, registered with a headless shell whose main thread
// runs in the background.

#include <optional>

#include "main/commands.hpp"
#include "support/support.hpp"

namespace velmorant::testing {

struct AppFixture {
    explicit AppFixture(api::ApiClient client, core::Cfg cfg = {std::nullopt, "iid-1", "split", std::nullopt, {}})
        : api(std::move(client)), initial(std::move(cfg)) {}

    TempDir dir;
    FakeClock clock;
    RecordingOpener opener;
    std::optional<std::string> host = "test-pc";
    std::mutex host_m;
    api::ApiClient api;
    core::Cfg initial;
    std::shared_ptr<core::AppState> app;
    ShellRunner shell{shell::Handlers{
        [this](shell::App& a) {
            core::System sys{[this](const std::string& l) { return opener.open(l); },
                             [this] {
                                 std::lock_guard lock(host_m);
                                 return host;
                             },
                             &clock};
            app = std::make_shared<core::AppState>(dir.path(), dir.path(), dir.path(), api, initial, sys,
                                                   a.runtime());
            a.manage(app);
        },
        core::invoke_handler, nullptr}};

    ~AppFixture() {
        clock.release_sleepers();
        shell.stop();
    }

    shell::Answer call(const std::string& cmd, shell::json args = shell::json::object()) {
        return shell.call(cmd, std::move(args));
    }
};

}  // namespace velmorant::testing
