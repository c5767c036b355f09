#include <zip.h>

#include <memory>

#include "updater/unzip.hpp"

namespace velmorant::updater {
namespace {

struct ArchiveCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_text(zip_error_t* e) {
    std::string s = zip_error_strerror(e);
    zip_error_fini(e);
    return s;
}

}  // namespace

tl::expected<std::vector<UnpackedFile>, std::string> unzip_to(std::string_view archive,
                                                              const std::filesystem::path& dir, System& sys) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
    if (src == nullptr) return tl::unexpected("the update archive could not be read: " + zip_text(&err));
    std::unique_ptr<zip_t, ArchiveCloser> z(zip_open_from_source(src, ZIP_RDONLY, &err));
    if (!z) {
        zip_source_free(src);
        return tl::unexpected("the update archive could not be read: " + zip_text(&err));
    }
    zip_error_fini(&err);

    std::vector<UnpackedFile> written;
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // UTF-8 whatever the archive holds: the names it marks as UTF-8 as they are, the others
        // taken as UTF-8 when they are, else converted from code page 437.
        const char* raw_name = zip_get_name(z.get(), index, ZIP_FL_ENC_GUESS);
        if (raw_name == nullptr) return tl::unexpected(std::string("the update archive could not be read"));
        const std::string name(raw_name);
        const auto target = safe_entry_name(name) ? entry_path(dir, name) : std::nullopt;
        if (!target) return tl::unexpected("the update archive holds a bad entry name: " + name);
        std::error_code ec;
        if (name.back() == '/' || name.back() == '\\') {
            std::filesystem::create_directories(*target, ec);
            if (ec) return tl::unexpected("could not unpack " + name + ": " + ec.message());
            continue;
        }
        std::filesystem::create_directories(target->parent_path(), ec);
        if (ec) return tl::unexpected("could not unpack " + name + ": " + ec.message());

        std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z.get(), index, 0));
        if (!f) return tl::unexpected("could not unpack " + name + ": " + zip_strerror(z.get()));
        std::string bytes;
        char buf[65536];
        for (;;) {
            const zip_int64_t got = zip_fread(f.get(), buf, sizeof buf);
            if (got < 0) return tl::unexpected("could not unpack " + name + ": " + zip_file_strerror(f.get()));
            if (got == 0) break;
            bytes.append(buf, static_cast<std::size_t>(got));
        }
        if (auto w = sys.write_file(*target, bytes); !w) return tl::unexpected(w.error());
        written.push_back({name, *target, blake2b_512(bytes)});
    }
    return written;
}

}  // namespace velmorant::updater
