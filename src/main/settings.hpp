#pragma once
// The application settings of the window shell, all fixed by the build.

#include "shell/context.hpp"

namespace velmorant::core {

// The settings record around the page's files: identity, the one window "main", the update and
// packaging settings, the permissions of the window, the default window icon (or none), the
// package information and the scripts placed in every document.
shell::Context build_context(shell::AssetTable assets);

// The shell operations that the window "main" may call, as "FACILITY|OPERATION".
const std::vector<std::string>& main_window_permissions();

}  // namespace velmorant::core
