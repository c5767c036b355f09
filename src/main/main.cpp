// The program: builds the window application around the page, the commands and the setup
// hook, and runs its event loop on this thread until the window closes.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "main/commands.hpp"
#include "main/settings.hpp"
#include "main/startup.hpp"
#include "shell/thread.hpp"
#include "shell/updater_bridge.hpp"
#include "shell/window.hpp"
#include "util/fatal.hpp"

using namespace velmorant;

int main() {
    shell::Builder builder;
    builder.updater(shell::updater_handler()).process();
    builder.invoke_handler(core::invoke_handler).setup([](shell::App& app) { core::init_app_state(app); });

    const shell::AssetTable assets = shell::embedded_assets();

    // The settings are built on a thread of their own with a large stack; nothing else runs
    // meanwhile.
    std::optional<shell::Context> ctx;
    bool built = false;
    const bool ran = shell::run_on_thread_with_stack(8u << 20, [&ctx, &built, assets] {
        try {
            ctx.emplace(core::build_context(assets));
            built = true;
        } catch (const std::exception&) {
            built = false;
        }
    });
    if (!ran) util::fatal("unable to create thread with 8MiB stack");
    if (!built) util::fatal("failed to build the application settings");

    auto app = std::move(builder).build(std::move(*ctx));
    if (!app) util::fatal("error while running the application: " + app.error());

    const int code = (*app)->run(core::on_run_event);
    // The process ends with the loop, without further clean-up: tasks may still be running.
    std::fflush(nullptr);
    std::_Exit(code);
}
