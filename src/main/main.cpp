// The program. Until the window lands, the page's side of the conversation is a line-based
// front end on standard input: each line is a command name, optionally followed by a JSON
// object of arguments; each answer is printed as one JSON line {"ok": value} or {"err": text}.

#include <iostream>
#include <string>
#include <thread>

#include "main/commands.hpp"
#include "main/startup.hpp"
#include "shell/headless.hpp"
#include "util/json_read.hpp"

using namespace velmorant;

int main() {
    shell::HeadlessShell shell;
    std::mutex out_m;
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const auto sp = line.find(' ');
            const std::string cmd = line.substr(0, sp);
            if (cmd.empty()) continue;
            auto args = sp == std::string::npos ? util::json::object() : util::read_json(line.substr(sp + 1)).value_or(util::json::object());
            shell.invoke(cmd, std::move(args), [&](shell::Answer a) {
                const std::string out = a ? "{\"ok\":" + a->dump() + "}"
                                          : util::json{{"err", a.error()}}.dump(-1, ' ', false,
                                                                                util::json::error_handler_t::replace);
                std::lock_guard lock(out_m);
                std::cout << out << std::endl;
            });
        }
        shell.exit();
    });
    shell.run({[](shell::App& app) { core::init_app_state(app); }, core::invoke_handler, core::on_run_event});
    input.join();
    return 0;
}
