#pragma once
// The note of the host route of the tunnel that runs, kept in the program folder, so that the
// next connect deletes a route that a run which was killed could not. The program folder is the
// program's own (like the daemon beside it): the user's data folder would let an unelevated
// program have the elevated one delete a route of its choosing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/tunnel_os.hpp"

namespace velmorant::tunnel {

// The note's file name in the program folder.
inline constexpr std::string_view ROUTE_NOTE_NAME = "velmorant-route";

struct RouteNote {
    std::filesystem::path path;
    std::string text;
};

// Notes `row` in `exe_dir`: written whole as a new file that takes the place of whatever is at
// the note's name (an empty folder included), never through a link there and never waiting on
// it. None when it cannot be written; then only a run that is killed leaves its route behind.
std::optional<RouteNote> note_route(os::RouteRow& row, const std::filesystem::path& exe_dir);

// Removes the note if it is still `note`: another run may have noted its own route since.
void remove_route_note(const RouteNote& note);

// Deletes the route that the note in `exe_dir` names, when it is a host route that the program
// made, and removes whatever is at the note's name (a link itself, a FIFO, an empty folder).
// The note is read without following a link and without waiting.
void delete_noted_route(const std::filesystem::path& exe_dir);

}  // namespace velmorant::tunnel
