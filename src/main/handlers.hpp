#pragma once
// The bodies of the page's commands. Each takes its own arguments from the invocation first
// (failing with the shell's argument error), then does its work.

#include "main/commands.hpp"

namespace velmorant::core {

#define VELMORANT_COMMAND(name) \
    Answer name(const std::shared_ptr<AppState>& app, const shell::Invocation& inv, std::stop_token stop)

VELMORANT_COMMAND(cmd_state);
VELMORANT_COMMAND(cmd_refresh);
VELMORANT_COMMAND(cmd_login_tg);
VELMORANT_COMMAND(cmd_login_pw);
VELMORANT_COMMAND(cmd_login_cancel);
VELMORANT_COMMAND(cmd_logout);
VELMORANT_COMMAND(cmd_connect);
VELMORANT_COMMAND(cmd_disconnect);
VELMORANT_COMMAND(cmd_set_server);
VELMORANT_COMMAND(cmd_set_mode);
VELMORANT_COMMAND(cmd_topup);
VELMORANT_COMMAND(cmd_topup_st);
VELMORANT_COMMAND(cmd_pays);
VELMORANT_COMMAND(cmd_devices);
VELMORANT_COMMAND(cmd_rename_device);
VELMORANT_COMMAND(cmd_reset_device);
VELMORANT_COMMAND(cmd_link_tg);
VELMORANT_COMMAND(cmd_pay_done);

#undef VELMORANT_COMMAND

}  // namespace velmorant::core
