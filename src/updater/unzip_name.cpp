#include "updater/unzip.hpp"

namespace velmorant::updater {

bool safe_entry_name(std::string_view name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;  // "C:..."
    // Both slashes separate folders on Windows.
    for (;;) {
        const auto sep = name.find_first_of("/\\");
        const std::string_view part = name.substr(0, sep);
        if (part == "..") return false;
        if (sep == std::string_view::npos) return true;
        name.remove_prefix(sep + 1);
    }
}

}  // namespace velmorant::updater
