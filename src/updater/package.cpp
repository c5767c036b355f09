#include "updater/package.hpp"

namespace velmorant::updater {

PackageFormat detect_package(std::string_view b) {
    using namespace std::string_view_literals;
    const auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
    if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv) || starts("PK\x07\x08"sv) || starts("PK00PK\x03\x04"sv))
        return PackageFormat::Zip;
    if (starts("MZ"sv)) return PackageFormat::Nsis;
    if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return PackageFormat::Msi;
    return PackageFormat::Invalid;
}

std::optional<InstallerKind> installer_kind_of_name(std::string_view name) {
    const auto ends = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
    };
    if (ends(".exe")) return InstallerKind::Nsis;
    if (ends(".msi")) return InstallerKind::Msi;
    return std::nullopt;
}

InstallerCommand installer_command(InstallerKind kind, const std::string& installer, const std::string& msiexec,
                                   bool restart) {
    InstallerCommand c;
    if (kind == InstallerKind::Msi) {
        c.file = msiexec;
        c.args = {"/i", installer, "/passive", "/promptrestart"};
        // The program takes no command-line arguments, so LAUNCHAPPARGS would be empty; an
        // empty MSI property is the same as an unset one, so it is left out.
        if (restart) c.args.push_back("AUTOLAUNCHAPP=True");
    } else {
        c.file = installer;
        c.args = {"/P", "/UPDATE"};
        // "/ARGS" is followed by the program's own arguments, of which it has none.
        if (restart) c.args.insert(c.args.end(), {"/R", "/ARGS"});
    }
    return c;
}

}  // namespace velmorant::updater
