#pragma once
// The page's commands: dispatch by name, the main-thread commands, and the task wrapper.

#include <memory>
#include <stop_token>
#include <string>

#include "main/app_state.hpp"
#include "shell/app.hpp"

namespace velmorant::core {

using shell::Answer;

// The body of a command: takes its own arguments from the invocation, then does its work.
using CommandBody = Answer (*)(const std::shared_ptr<AppState>& app, const shell::Invocation& inv,
                               std::stop_token stop);

struct Command {
    const char* name;
    bool main_thread;  // runs inside the dispatch; otherwise as a task
    CommandBody body;
};

// Takes the call when its name is one of the 19 commands (compared byte for byte) and answers it
// exactly once: main-thread commands at once, the others from their task. False otherwise.
bool invoke_handler(shell::Invocation& inv);

// Starts the command's task and drops its handle: the task runs to its end and is never aborted.
void spawn_command(const Command& command, const shell::Invocation& inv);

// Hands `url` to the link opener when it begins with "https://", "http://" or "tg://";
// drops it silently otherwise.
void open_url(const System& sys, const std::string& url);

// The page has seen the top-up prompt: clears the `pay` flag.
void pay_done(AppState& app);

}  // namespace velmorant::core
