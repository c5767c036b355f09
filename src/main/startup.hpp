#pragma once
#include <memory>

#include "main/app_state.hpp"
#include "shell/app.hpp"

namespace velmorant::core {

// The setup hook: finds the folders, reads and repairs the settings, builds the service client,
// creates and registers AppState, saves the settings and starts the start-up refresh.
void init_app_state(shell::App& app, System sys = System::native());

// The start-up task: one forced refresh of account and server list.
void startup_refresh_task(std::shared_ptr<AppState> app, std::stop_token stop);

// The run-event callback: the exit event disconnects the tunnel.
void on_run_event(shell::App& app, shell::RunEvent event);

}  // namespace velmorant::core
