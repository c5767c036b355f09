#pragma once
#include <filesystem>

#include "shell/context.hpp"

namespace velmorant::shell {

// The default window icon made from the icon group 32512 of the program file at `program`
// (loaded as a resource file, not run); the same steps as default_window_icon.
std::optional<Icon> window_icon_of_program(const std::filesystem::path& program);

}  // namespace velmorant::shell
