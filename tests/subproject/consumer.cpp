// Succeeds when the page's document is in the packed table and decodes.
#include <cstdio>

#include "shell/assets.hpp"

int main() {
    const auto page = velmorant::shell::embedded_assets().get("/index.html");
    if (!page || page->empty()) {
        std::fputs("index.html is missing from the packed table\n", stderr);
        return 1;
    }
    std::printf("index.html: %zu bytes\n", page->size());
    return 0;
}
