#pragma once
#include "main/app_state.hpp"

namespace velmorant::core {

// Takes the tunnel down: status "off", no error, and the tunnel taken out and torn down after
// the lock is released. The start time and the counters keep their values.
void disconnect(AppState& app);

}  // namespace velmorant::core
