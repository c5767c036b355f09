#pragma once
// The application settings that the window shell is built from: who the program is, its one
// window, what the page may call of the shell, the update settings, the packaging settings, the
// default window icon, the scripts placed in every document and the page's files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace velmorant::shell {

struct Rgba {
    std::uint8_t r, g, b, a;
};

struct WindowConfig {
    std::string label;
    std::string url;  // a page of the embedded files
    std::string title;
    double width = 0, height = 0;          // logical pixels
    double min_width = 0, min_height = 0;  // logical pixels
    std::optional<double> max_width, max_height;
    std::optional<double> x, y;  // none: the system places the window
    bool center = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    Rgba background{0, 0, 0, 255};
    bool zoom_hotkeys = false;
    bool incognito = false;
    bool browser_extensions = false;
    bool drag_drop = true;
};

// An RGBA image, 4 bytes a pixel, rows from the top.
struct Icon {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of the two-line public key
};

struct BundleConfig {
    std::vector<std::string> icons;
    std::vector<std::string> external_bin;
    std::vector<std::string> resources;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::vector<std::string> authors;
    std::string description;
    std::string crate_name;  // the program's lower-case build name
};

// What the documents of the listed windows may call of the shell's own operations, by name
// ("window|title"); the program's own commands need no entry.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;         // where the build took the page's files from
    bool global_bridge = true;         // the bridge object is a global of every document
    std::optional<std::string> csp;    // none: no policy is added to the page's responses
    std::vector<WindowConfig> windows;
    UpdaterConfig updater;
    BundleConfig bundle;
    std::vector<Capability> capabilities;
    std::optional<Icon> default_window_icon;
    PackageInfo package;
    std::vector<std::string> scripts;  // placed in every document of the own origin, in order
    AssetTable assets;
};

// The icon made from the program's own icon group 32512 at the system's icon size (Windows), or
// from the embedded icon picture (Linux); nullopt when it cannot be made.
std::optional<Icon> default_window_icon();

}  // namespace velmorant::shell
