/*
 * Prints a prefixed message to standard error and exits with status 1.
 */
#include "util/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmorant::util {

void fatal(std::string_view message) {
    std::fprintf(stderr, "velmorant: %.*s\n", static_cast<int>(message.size()), message.data());
    // std::_Exit need not flush streams, so the message is flushed first.
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace velmorant::util
