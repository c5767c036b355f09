#include <cstdint>
#include <string>

#include "platform/platform.hpp"

namespace velmorant::platform {

bool write_file_atomically(const fs::path& target, std::string_view bytes, bool replace) {
    // A random name: two writers never share a temporary file, and nobody can know the name in
    // advance (and create_private_file writes through nothing that is there anyway).
    std::uint64_t r = 0;
    if (!random_bytes(&r, sizeof r)) return false;
    fs::path temp = target;
    temp += ".";
    temp += std::to_string(r);
    temp += ".tmp";
    if (!create_private_file(temp, bytes)) return false;
    if (move_file(temp, target, replace)) return true;
    std::error_code ec;
    fs::remove(temp, ec);
    return false;
}

}  // namespace velmorant::platform
