// On Linux the window icon is the icon picture packed into the program.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "shell/context.hpp"

extern const unsigned char velmorant_window_icon_png[];
extern const std::size_t velmorant_window_icon_png_size;

namespace velmorant::shell {

std::optional<Icon> default_window_icon() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    std::optional<Icon> icon;
    // The whole embedded PNG is written in one call, and the picture exists only after the close
    // succeeds.
    if (gdk_pixbuf_loader_write(loader, velmorant_window_icon_png, velmorant_window_icon_png_size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
        // Only 8-bit RGBA pictures are copied; a PNG decoded without alpha or at another depth
        // leaves the result empty.
        if (pb && gdk_pixbuf_get_n_channels(pb) == 4 && gdk_pixbuf_get_bits_per_sample(pb) == 8) {
            Icon out;
            out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pb));
            out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pb));
            // Rows may be padded: with a width of 3 and a stride of 16, each row copies 12 bytes
            // and skips the 4 extra.
            const int stride = gdk_pixbuf_get_rowstride(pb);
            const guchar* px = gdk_pixbuf_read_pixels(pb);
            out.rgba.resize(std::size_t(out.width) * out.height * 4);
            for (std::uint32_t y = 0; y < out.height; ++y)
                std::memcpy(out.rgba.data() + std::size_t(y) * out.width * 4, px + std::size_t(y) * stride, out.width * 4);
            icon = std::move(out);
        }
    } else {
        // The loader is closed on the failing path too, so it is finished in every case before it
        // is released below.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return icon;
}

}  // namespace velmorant::shell
