#pragma once
// What a downloaded package is, and how its installer is started.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/release.hpp"

namespace velmorant::updater {

enum class PackageFormat { Zip, Nsis, Msi, Invalid };

// Tells the format by the first bytes: "PK" with 3 4, 5 6 or 7 8 (or the spanned-archive mark
// "PK00PK" with 3 4) is a ZIP archive, "MZ" an NSIS installer, D0 CF 11 E0 A1 B1 1A E1 an MSI
// package; anything else, fewer than two bytes included, is Invalid.
PackageFormat detect_package(std::string_view bytes);

// The installer kind of a file found in a ZIP archive by its name (".exe" NSIS, ".msi" MSI).
std::optional<InstallerKind> installer_kind_of_name(std::string_view name);

// A program to start and its arguments.
struct InstallerCommand {
    std::string file;               // UTF-8 path
    std::vector<std::string> args;  // each one argument, unquoted
    bool operator==(const InstallerCommand&) const = default;
};

// The command that installs `installer` (Nsis or Msi) in passive mode as an update: the
// installer itself, or for an MSI package `msiexec`, the full path of the system's msiexec.exe.
// With `restart` the installer is asked to start the program again when it is done.
InstallerCommand installer_command(InstallerKind kind, const std::string& installer, const std::string& msiexec,
                                   bool restart);

}  // namespace velmorant::updater
