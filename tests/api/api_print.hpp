#pragma once
// Readable ApiError values in test failures.
#include <ostream>

#include "api/api.hpp"

namespace velmorant::api {
inline void PrintTo(const ApiError& e, std::ostream* os) { *os << "{\"" << e.message << "\", " << e.status << "}"; }
}  // namespace velmorant::api
