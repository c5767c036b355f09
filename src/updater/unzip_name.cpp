#include "updater/unzip.hpp"

#include <algorithm>

namespace velmorant::updater {
namespace {

bool same_letters(std::string_view a, std::string_view b) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return upper(x) == upper(y); });
}

// Windows opens these names as devices in every folder, whatever follows the first dot.
bool device_name(std::string_view part) {
    part = part.substr(0, part.find('.'));
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    for (const std::string_view device : {"CON", "PRN", "AUX", "NUL"})
        if (same_letters(part, device)) return true;
    if (part.size() < 4 || !(same_letters(part.substr(0, 3), "COM") || same_letters(part.substr(0, 3), "LPT")))
        return false;
    const std::string_view number = part.substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool safe_entry_name(std::string_view name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    if (name.find(':') != std::string_view::npos) return false;
    for (;;) {
        const auto sep = name.find_first_of("/\\");
        const std::string_view part = name.substr(0, sep);
        // ".." and "." end in a dot too.
        if (!part.empty() && (part.back() == '.' || part.back() == ' ')) return false;
        if (device_name(part)) return false;
        if (sep == std::string_view::npos) return true;
        name.remove_prefix(sep + 1);
    }
}

std::optional<std::filesystem::path> entry_path(std::string_view name) {
    // From char8_t, so that Windows makes the wide path of the UTF-8 and not of the narrow code
    // page; the conversion throws on bytes that are no UTF-8.
    try {
        return std::filesystem::path(std::u8string(name.begin(), name.end())).relative_path();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velmorant::updater
