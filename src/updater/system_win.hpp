#pragma once
// The Windows updater's descriptor of the folders that hold updates, and its check of one found
// there already, open to tests.
#include <windows.h>

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/security_win.hpp"

namespace velmorant::updater {

// The descriptor that the level `updates` and every update folder are made with: owned by the
// Administrators, full control for the system and the Administrators alone, nothing from the
// folder around (platform::win::AdminWriteSecurity). The system's error code on failure.
tl::expected<platform::win::AdminWriteSecurity, DWORD> staging_security();

// Why a level whose descriptor is `sd` is not one of the program's own ("belongs to another
// owner", "can be changed by others than the system and the Administrators"); nullopt when it
// is: owned by the system or the Administrators, with a protected list that lets nobody else
// change the folder or its rules. The same check reads the descriptor of a level found there and
// accepts the one that staging_security gives.
std::optional<std::string> staging_level_fault(PSECURITY_DESCRIPTOR sd);

}  // namespace velmorant::updater
