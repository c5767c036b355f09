/*
 * Builds ZIP archives in memory with libzip for the updater tests. Both public functions go
 * through archive_of. It opens an archive over an in-memory buffer source, adds the listed entries
 * in order and lets an optional callback append more. It then closes the archive and reads the
 * finished bytes back out of the kept source. make_zip_with_zeros uses that callback to add an
 * entry fed by read_zeros, a callback source that makes zero bytes on demand from a Zeros counter,
 * so a large entry is compressed as it is read. Failures are non-fatal gtest failures and usually
 * leave an empty result.
 */
#include "updater/make_zip.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace velmorant::testing {
namespace {

// Zero bytes to read, for zip_source_function.
struct Zeros {
    // Total bytes of the entry, reported on ZIP_SOURCE_STAT and copied into left on every open.
    std::uint64_t size = 0;
    // Bytes still to hand out in the current read pass.
    std::uint64_t left = 0;
};

zip_int64_t read_zeros(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* zeros = static_cast<Zeros*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        // Resetting here lets libzip open the source again and get the full size each time.
        zeros->left = zeros->size;
        return 0;
    case ZIP_SOURCE_READ: {
        // Each read gives at most len bytes and 0 once left reaches zero, which ends the data; for
        // size 100000 and 65536-byte requests that is 65536, then 34464, then 0.
        const zip_uint64_t n = std::min<zip_uint64_t>(len, zeros->left);
        std::memset(data, 0, n);
        zeros->left -= n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = zeros->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof *st;
    }
    case ZIP_SOURCE_FREE:
        // The source owns its Zeros, made with new in make_zip_with_zeros, and deletes it when
        // libzip frees the source.
        delete zeros;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // Only these commands are advertised; any other command falls to default and gets -1.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_FREE, -1);
    default:
        return -1;
    }
}

// The archive that `add` fills after `entries`.
std::string archive_of(const std::vector<std::pair<std::string, std::string>>& entries,
                       const std::function<void(zip_t*)>& add) {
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
        // A name ending in '/' becomes a directory entry, and its content is ignored.
        if (!name.empty() && name.back() == '/') {
            zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // libzip reads the buffer when the archive is closed, so it must outlive this loop.
        zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
        // When the add fails libzip has not taken the source, so it is freed here.
        if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(src);
            ADD_FAILURE() << "zip_file_add failed for " << name;
        }
    }
    if (add) add(z);
    if (zip_close(z) != 0) ADD_FAILURE() << "zip_close failed";

    std::string bytes;
    // The closed archive is read back in 64 KiB chunks until a read returns 0 or an error.
    if (zip_source_open(out) == 0) {
        char buf[65536];
        for (zip_int64_t n; (n = zip_source_read(out, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
        zip_source_close(out);
    }
    zip_source_free(out);
    if (bytes.empty()) ADD_FAILURE() << "the archive could not be read back";
    return bytes;
}

}  // namespace

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    return archive_of(entries, nullptr);
}

std::string make_zip_with_zeros(const std::vector<std::pair<std::string, std::string>>& entries,
                                const std::string& name, std::uint64_t size) {
    return archive_of(entries, [&](zip_t* z) {
        // The source receives the Zeros with left already equal to size and deletes it on
        // ZIP_SOURCE_FREE.
        zip_source_t* src = zip_source_function(z, read_zeros, new Zeros{size, size});
        const zip_int64_t index = src != nullptr ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            zip_source_free(src);
            ADD_FAILURE() << "zip_file_add failed for " << name;
            return;
        }
        // The fastest deflate: zeros pack well whatever the level.
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    });
}

}  // namespace velmorant::testing
