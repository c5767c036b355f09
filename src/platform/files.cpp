#include <charconv>
#include <cstdint>
#include <string>

#include "platform/platform.hpp"

namespace velmorant::platform {
namespace {

// The name of a write's new file beside `target`: its name, a dot, a number and ".tmp".
fs::path temp_name(const fs::path& target, std::uint64_t n) {
    fs::path temp = target;
    temp += ".";
    temp += std::to_string(n);
    temp += ".tmp";
    return temp;
}

// Whether `name` is a name that temp_name gives beside the file `target_name`.
bool is_temp_name(std::string_view target_name, std::string_view name) {
    constexpr std::string_view tail = ".tmp";
    if (name.size() <= target_name.size() + 1 + tail.size() || !name.starts_with(target_name) ||
        name[target_name.size()] != '.' || !name.ends_with(tail))
        return false;
    const std::string_view digits = name.substr(target_name.size() + 1, name.size() - target_name.size() - 1 - tail.size());
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return ec == std::errc() && end == digits.data() + digits.size() && std::to_string(n) == digits;
}

}  // namespace

bool write_file_atomically(const fs::path& target, std::string_view bytes, bool replace) {
    const std::string target_name = target.filename().string();
    remove_own_files(
        target.parent_path(), [&](std::string_view name) { return is_temp_name(target_name, name); },
        std::chrono::minutes(1));
    // A random name: two writers never share a temporary file, and nobody can know the name in
    // advance (and create_private_file writes through nothing that is there anyway).
    std::uint64_t r = 0;
    if (!random_bytes(&r, sizeof r)) return false;
    const fs::path temp = temp_name(target, r);
    if (!create_private_file(temp, bytes)) return false;
    if (move_file(temp, target, replace)) return true;
    std::error_code ec;
    fs::remove(temp, ec);
    return false;
}

}  // namespace velmorant::platform
