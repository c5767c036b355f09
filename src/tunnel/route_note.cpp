/*
 * Keeps the tunnel's host route in a file in the program folder, as the route row's bytes in
 * lowercase hex, so that a later run can delete a route that a killed run left behind. note_route
 * writes it once the route is added, remove_route_note drops it at teardown, and
 * delete_noted_route reads it back and deletes the route before a new daemon starts. Reads go
 * through read_regular_file with links refused.
 */
#include "tunnel/route_note.hpp"

#include <system_error>

#include "platform/platform.hpp"

namespace velmorant::tunnel {

namespace fs = std::filesystem;

namespace {

std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // High nibble first: byte 0xA5 becomes "a5".
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view text) {
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // An odd length or any character outside 0-9 and a-f, uppercase included, yields none, so a
    // damaged note deletes no route.
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "7f" gives 7 * 16 + 15 = 127.
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::optional<std::string> read_note(const fs::path& path) {
    return platform::read_regular_file(path, platform::Links::Refuse);
}

void remove_entry(const fs::path& path) {
    std::error_code ec;
    // Errors are swallowed: a missing entry or one that cannot go is left as it is.
    fs::remove(path, ec);
}

}  // namespace

std::optional<RouteNote> note_route(os::RouteRow& row, const fs::path& exe_dir) {
    RouteNote note{exe_dir / ROUTE_NOTE_NAME, to_hex(os::route_bytes(row))};
    // A new file moved into place: the move replaces a link or FIFO at the name itself, and an
    // empty folder there makes way first.
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(note.path, ec))) remove_entry(note.path);
    if (platform::write_file_atomically(note.path, note.text)) return note;
    return std::nullopt;
}

void remove_route_note(const RouteNote& note) {
    // A missing or unreadable note reads as none, which never equals the text, so nothing is
    // removed.
    if (read_note(note.path) == note.text) remove_entry(note.path);
}

void delete_noted_route(const fs::path& exe_dir) {
    const fs::path path = exe_dir / ROUTE_NOTE_NAME;
    if (const auto text = read_note(path))
        if (const auto bytes = from_hex(*text))
            if (auto row = os::route_from_bytes(*bytes)) os::delete_route(*row);
    // Removed even when unparsable, so a bad note does not stay.
    remove_entry(path);
}

}  // namespace velmorant::tunnel
