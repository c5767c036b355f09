#pragma once
// Readable ApiError values in test failures.
#include <gtest/gtest.h>

#include <ostream>

#include "api/api.hpp"

namespace velmorant::api {
inline void PrintTo(const ApiError& e, std::ostream* os) { *os << "{\"" << e.message << "\", " << e.status << "}"; }
// A request's result: its value, or its failure as above.
template <class T>
void PrintTo(const tl::expected<T, ApiError>& r, std::ostream* os) {
    if (r) *os << ::testing::PrintToString(*r);
    else PrintTo(r.error(), os);
}
}  // namespace velmorant::api
