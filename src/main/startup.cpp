#include "main/startup.hpp"

#include "main/account.hpp"
#include "main/cfg.hpp"
#include "main/connection.hpp"
#include "platform/platform.hpp"

namespace velmorant::core {

System System::native() {
    return System{[opener = platform::LinkOpener{}](const std::string& link) { return opener.open(link); },
                  platform::computer_name, &runtime::Clock::steady()};
}

void init_app_state(shell::App& app, System sys) {
    // Without a local application-data folder, a temporary folder of this user's alone; with
    // neither there is no data folder (an empty path), and nothing is read or saved.
    auto base = platform::local_app_data_dir();
    if (!base) base = platform::private_temp_dir();
    const fs::path data_dir = base ? *base / "Velmorant" : fs::path();
    std::error_code ec;
    if (base) fs::create_directories(data_dir, ec);  // a failure only means nothing gets saved

    fs::path exe_dir;
    if (const auto exe = platform::program_path(); exe && exe->has_parent_path()) exe_dir = exe->parent_path();
    const auto res = app.resource_dir();
    const fs::path res_dir = res ? *res : exe_dir;

    Cfg cfg = load_cfg(data_dir);
    api::ApiClient api = api::new_api_client();
    auto state = std::make_shared<AppState>(data_dir, exe_dir, res_dir, std::move(api), std::move(cfg), std::move(sys),
                                            app.runtime());
    save_cfg(*state);
    app.manage(state);
    app.runtime().spawn([state](std::stop_token stop) { startup_refresh_task(state, stop); });
}

void startup_refresh_task(std::shared_ptr<AppState> app, std::stop_token stop) { refresh_account(*app, true, stop); }

void on_run_event(shell::App& app, shell::RunEvent event) {
    if (event != shell::RunEvent::Exit) return;
    if (const auto state = app.try_state<AppState>()) disconnect_at_exit(*state);
}

}  // namespace velmorant::core
