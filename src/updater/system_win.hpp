#pragma once
// The Windows updater's check of the folders above the update folders, open to tests.
#include <windows.h>

#include <optional>
#include <string>

namespace velmorant::updater {

// Why a folder with the owner `owner`, the descriptor flags `control` and the access list `dacl`
// is not one of the program's own ("belongs to another owner", "can be changed by others than
// the system and the Administrators"); nullopt when it is: owned by the system or the
// Administrators, with a protected list that lets nobody else change the folder or its rules.
std::optional<std::string> staging_level_fault(PSID owner, SECURITY_DESCRIPTOR_CONTROL control, PACL dacl);

}  // namespace velmorant::updater
