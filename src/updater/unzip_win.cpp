/*
 * Gives unzip_to a body that unpacks nothing and fails every call with one fixed text.
 */
#include "updater/unzip.hpp"

namespace velmorant::updater {

tl::expected<std::vector<std::string>, std::string> unzip_to(std::string_view, const std::filesystem::path&, System&) {
    return tl::unexpected(std::string("this build cannot unpack ZIP update packages"));
}

}  // namespace velmorant::updater
