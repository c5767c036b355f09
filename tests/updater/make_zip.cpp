#include "updater/make_zip.hpp"

#include <zip.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace velmorant::testing {

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Written into memory, so that no path of the test system's own text is involved.
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_error_fini(&err);
    if (out == nullptr) {
        ADD_FAILURE() << "zip_source_buffer_create failed";
        return {};
    }
    zip_source_keep(out);  // for reading the archive after zip_close
    zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, nullptr);
    if (z == nullptr) {
        ADD_FAILURE() << "zip_open_from_source failed";
        zip_source_free(out);
        return {};
    }
    for (const auto& [name, content] : entries) {
        if (!name.empty() && name.back() == '/') {
            zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // libzip reads the buffer when the archive is closed, so it must outlive this loop.
        zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
        if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(src);
            ADD_FAILURE() << "zip_file_add failed for " << name;
        }
    }
    if (zip_close(z) != 0) ADD_FAILURE() << "zip_close failed";

    std::string bytes;
    if (zip_source_open(out) == 0) {
        char buf[65536];
        for (zip_int64_t n; (n = zip_source_read(out, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
        zip_source_close(out);
    }
    zip_source_free(out);
    if (bytes.empty()) ADD_FAILURE() << "the archive could not be read back";
    return bytes;
}

}  // namespace velmorant::testing
