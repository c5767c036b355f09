// The default window icon: the program's own icon group at the system's icon size, as RGBA.
#include <windows.h>

#include "shell/window_icon_win.hpp"

namespace velmorant::shell {
namespace {

constexpr WORD ICON_GROUP = 32512;

// Reads `bmp` as 32-bit pixels, top row first; false when it cannot be read.
bool read_bitmap(HDC dc, HBITMAP bmp, int width, int height, std::vector<std::uint8_t>& out) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    out.assign(std::size_t(width) * height * 4, 0);
    return GetDIBits(dc, bmp, 0, static_cast<UINT>(height), out.data(), &bi, DIB_RGB_COLORS) != 0;
}

std::optional<Icon> icon_from_module(HMODULE module) {
    int width = GetSystemMetrics(SM_CXICON);
    int height = GetSystemMetrics(SM_CYICON);
    if (width < 1) width = 32;
    if (height < 1) height = 32;

    HICON icon = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(ICON_GROUP), IMAGE_ICON, width, height, 0));
    if (!icon) return std::nullopt;
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) {
        DestroyIcon(icon);
        return std::nullopt;
    }
    std::optional<Icon> result;
    // A monochrome icon has no colour bitmap: no picture to make.
    if (info.hbmColor) {
        HDC dc = GetDC(nullptr);
        std::vector<std::uint8_t> px;
        if (dc && read_bitmap(dc, info.hbmColor, width, height, px)) {
            bool any_alpha = false;
            for (std::size_t i = 3; i < px.size(); i += 4) any_alpha = any_alpha || px[i] != 0;
            bool ok = true;
            if (!any_alpha) {
                // No alpha in the colour bitmap: the mask says which pixels are opaque.
                std::vector<std::uint8_t> mask;
                ok = info.hbmMask && read_bitmap(dc, info.hbmMask, width, height, mask);
                if (ok) {
                    const std::size_t n = std::min(px.size(), mask.size()) / 4;
                    for (std::size_t i = 0; i < n; ++i) px[i * 4 + 3] = mask[i * 4] == 0 ? 255 : 0;
                }
            }
            if (ok) {
                for (std::size_t i = 0; i + 3 < px.size(); i += 4) std::swap(px[i], px[i + 2]);
                result = Icon{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), std::move(px)};
            }
        }
        if (dc) ReleaseDC(nullptr, dc);
    }
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(icon);
    return result;
}

}  // namespace

std::optional<Icon> default_window_icon() { return icon_from_module(GetModuleHandleW(nullptr)); }

std::optional<Icon> window_icon_of_program(const std::filesystem::path& program) {
    HMODULE m = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) return std::nullopt;
    auto icon = icon_from_module(m);
    FreeLibrary(m);
    return icon;
}

}  // namespace velmorant::shell
