/*
 * Builds the fixed settings record for the window shell from build constants: identity, the single
 * window "main", the update source and key, the packaging icons and the external program, and the
 * scripts placed in every page. The list of shell operations the window may call is built once,
 * from facility and operation names joined as "FACILITY|OPERATION". It is then cached, and the
 * settings record's capability refers to that same list.
 */
#include "main/settings.hpp"

#include "build_settings.hpp"
#include "shell/bridge.hpp"

namespace velmorant::core {
namespace {

// For example, ("event", {"emit", "listen"}) gives "event|emit" and "event|listen", in the order
// given.
std::vector<std::string> with_prefix(const char* facility, std::initializer_list<const char*> ops) {
    std::vector<std::string> out;
    for (const char* op : ops) out.push_back(std::string(facility) + "|" + op);
    return out;
}

// The facilities are appended in the order listed, and no duplicate is removed, so the whole list
// is exactly what these calls spell out.
std::vector<std::string> permissions() {
    std::vector<std::string> all;
    const auto add = [&](std::vector<std::string> part) { all.insert(all.end(), part.begin(), part.end()); };
    // The shell's default core set: read-only queries and the facilities that neither start nor
    // end a program, nor move, resize, close or create a window, nor open a file.
    add(with_prefix("app", {"version", "name", "shell_version", "identifier", "bundle_type",
                            "supports_multiple_windows", "register_listener", "remove_listener"}));
    add(with_prefix("event", {"emit", "emit_to", "listen", "unlisten"}));
    add(with_prefix("image", {"new", "from_bytes", "from_path", "rgba", "size"}));
    add(with_prefix("menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                             "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                             "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                             "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}));
    add(with_prefix("path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                             "is_absolute"}));
    add(with_prefix("resources", {"close"}));
    add(with_prefix("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                             "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                             "set_show_menu_on_left_click"}));
    add(with_prefix("webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
    add(with_prefix("window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                               "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
                               "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                               "is_visible", "is_enabled", "is_always_on_top", "is_always_on_bottom",
                               "is_content_protected", "title", "current_monitor", "primary_monitor",
                               "monitor_from_point", "available_monitors", "cursor_position", "theme",
                               "internal_toggle_maximize"}));
    // The updater and process operations go beyond the core set, letting the page check for,
    // download and install updates and exit or restart the program.
    add(with_prefix("updater", {"check", "download", "install", "download_and_install"}));
    add(with_prefix("process", {"exit", "restart"}));
    return all;
}

}  // namespace

const std::vector<std::string>& main_window_permissions() {
    // A function-local static is built once, with thread-safe start-up, so every caller gets the
    // same vector.
    static const std::vector<std::string> list = permissions();
    return list;
}

shell::Context build_context(shell::AssetTable assets) {
    shell::Context c;
    c.product_name = std::string(PRODUCT_NAME);
    c.version = std::string(VERSION);
    c.identifier = std::string(APP_IDENTIFIER);
    // The path is relative; the page's files themselves reach the shell through the embedded asset
    // table set below.
    c.frontend_dist = "../ui";
    c.global_bridge = true;
    c.csp = std::nullopt;

    shell::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = std::string(PRODUCT_NAME);
    // The window opens at 1000 by 720 and cannot be made smaller than 900 by 660.
    w.width = 1000;
    w.height = 720;
    w.min_width = 900;
    w.min_height = 660;
    w.background = {0x0B, 0x0B, 0x0C, 0xFF};
    w.zoom_hotkeys = true;
    c.windows.push_back(std::move(w));

    c.updater.endpoints = {std::string(UPDATE_ENDPOINT)};
    c.updater.pubkey = std::string(UPDATE_PUBKEY);

    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    // The path is relative to the bundle and must match where the packaging places the program.
    c.bundle.external_bin = {"bin/amneziawg-go"};

    // The window list must name the label given to the window above; with another label the
    // permission list would apply to no window.
    c.capabilities.push_back({"default", {"main"}, main_window_permissions()});
    c.default_window_icon = shell::default_window_icon();
    c.package = {std::string(PRODUCT_NAME), std::string(VERSION), {}, "", "velmorant"};
    // The process and updater scripts go with the process and updater permissions granted above.
    c.scripts = {shell::bridge_core_script(), shell::bridge_process_script(), shell::bridge_updater_script()};
    c.assets = assets;
    return c;
}

}  // namespace velmorant::core
