#include <zip.h>

#include <map>
#include <memory>
#include <utility>

#include "updater/unzip.hpp"

namespace velmorant::updater {
namespace {

namespace fs = std::filesystem;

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

// How much of a file is unpacked and written at a time.
constexpr std::size_t PIECE_BYTES = std::size_t{64} << 10;

const std::string PAST_BYTES = "the update archive unpacks to more than 1 GiB";
const std::string PAST_ENTRIES =
    "the update archive holds more than " + std::to_string(MAX_UNPACKED_ENTRIES) + " entries";

// Writes the new file `relative` of `dir` from the pieces that `next` hands over (a
// tl::expected<std::string_view, std::string>, empty at the end), taking their bytes from
// `bytes_left`; a piece past it is not written. Answers the digest of what was written.
template <class Next>
tl::expected<Blake2b512, std::string> write_pieces(System& sys, const PrivateDir& dir, const fs::path& relative,
                                                   std::uint64_t& bytes_left, Next next) {
    auto file = sys.create_file(dir, relative);
    if (!file) return tl::unexpected(file.error());
    Blake2b512Stream digest;
    for (;;) {
        const tl::expected<std::string_view, std::string> piece = next();
        if (!piece) return tl::unexpected(piece.error());
        if (piece->empty()) break;
        if (piece->size() > bytes_left) return tl::unexpected(PAST_BYTES);
        bytes_left -= piece->size();
        digest.update(*piece);
        if (auto w = file->write(*piece); !w) return tl::unexpected(w.error());
    }
    if (auto done = file->finish(); !done) return tl::unexpected(done.error());
    return digest.finish();
}

// The folders that one unpacking made, so that each is counted once, when it is made, before any
// of a name's missing folders is made. Each is kept by the folder above it (0 for the unpacking's
// own folder) and its name there, so that looking a name up costs the length of its parts.
// (Windows takes two names that differ in case alone for one folder: it is counted twice then.)
class MadeFolders {
public:
    // Makes the folder `relative` of `dir` and those above it that are missing, counting each
    // one in `entries`. Fails, and makes none, when they would take `entries` past the bound.
    tl::expected<void, std::string> make(System& sys, const PrivateDir& dir, const fs::path& relative,
                                         std::size_t& entries) {
        std::vector<fs::path::string_type> parts;
        for (const auto& part : relative)
            if (!part.empty()) parts.push_back(part.native());
        std::size_t at = 0, known = 0;
        for (; known < parts.size(); ++known) {
            const auto it = ids_.find({at, parts[known]});
            if (it == ids_.end()) break;
            at = it->second;
        }
        if (known == parts.size()) return {};
        if (parts.size() - known > MAX_UNPACKED_ENTRIES - entries) return tl::unexpected(PAST_ENTRIES);
        if (auto made = sys.make_folder(dir, relative); !made) return tl::unexpected(made.error());
        for (; known < parts.size(); ++known, ++entries) {
            const std::size_t id = ids_.size() + 1;
            ids_.emplace(std::pair{at, std::move(parts[known])}, id);
            at = id;
        }
        return {};
    }

private:
    std::map<std::pair<std::size_t, fs::path::string_type>, std::size_t> ids_;
};

}  // namespace

tl::expected<Blake2b512, std::string> write_in_pieces(std::string_view bytes, const PrivateDir& dir,
                                                      const fs::path& relative, System& sys) {
    std::uint64_t bytes_left = MAX_UNPACKED_BYTES;
    return write_pieces(sys, dir, relative, bytes_left, [&]() -> tl::expected<std::string_view, std::string> {
        const std::string_view piece = bytes.substr(0, PIECE_BYTES);
        bytes.remove_prefix(piece.size());
        return piece;
    });
}

tl::expected<std::vector<UnpackedFile>, std::string> unzip_to(std::string_view archive, const PrivateDir& dir,
                                                              System& sys) {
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
    MadeFolders folders;
    std::size_t entries = 0;
    std::uint64_t bytes_left = MAX_UNPACKED_BYTES;
    std::vector<char> buf(PIECE_BYTES);
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // UTF-8 whatever the archive holds: the names it marks as UTF-8 as they are, the others
        // taken as UTF-8 when they are, else converted from code page 437.
        const char* raw_name = zip_get_name(z.get(), index, ZIP_FL_ENC_GUESS);
        if (raw_name == nullptr) return tl::unexpected(std::string("the update archive could not be read"));
        const std::string name(raw_name);
        const auto relative = safe_entry_name(name) ? entry_path(name) : std::nullopt;
        if (!relative) return tl::unexpected("the update archive holds a bad entry name: " + name);
        if (name.back() == '/' || name.back() == '\\') {
            if (auto made = folders.make(sys, dir, *relative, entries); !made) return tl::unexpected(made.error());
            continue;
        }
        if (auto made = folders.make(sys, dir, relative->parent_path(), entries); !made)
            return tl::unexpected(made.error());
        if (entries == MAX_UNPACKED_ENTRIES) return tl::unexpected(PAST_ENTRIES);
        ++entries;

        std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z.get(), index, 0));
        if (!f) return tl::unexpected("could not unpack " + name + ": " + zip_strerror(z.get()));
        const auto next = [&]() -> tl::expected<std::string_view, std::string> {
            const zip_int64_t got = zip_fread(f.get(), buf.data(), buf.size());
            if (got < 0) return tl::unexpected("could not unpack " + name + ": " + zip_file_strerror(f.get()));
            return std::string_view(buf.data(), static_cast<std::size_t>(got));
        };
        auto digest = write_pieces(sys, dir, *relative, bytes_left, next);
        if (!digest) return tl::unexpected(digest.error());
        written.push_back({name, *relative, *digest});
    }
    return written;
}

}  // namespace velmorant::updater
