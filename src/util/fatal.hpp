#pragma once
#include <string_view>

namespace velmorant::util {

// Ends the process at once: the message goes to standard error, then the process exits
// without unwinding or clean-up. Reserved for start-up failures and broken invariants.
[[noreturn]] void fatal(std::string_view message);

}  // namespace velmorant::util
