// Feeds arbitrary bytes to the settings-file reader; whatever it accepts must write and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/cfg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cfg = velmorant::core::parse_cfg(text);
    if (!cfg) return 0;
    cfg->token.reset();  // keeps the round trip free of the per-user key
    const auto written = velmorant::core::format_cfg(*cfg);
    if (!written || velmorant::core::parse_cfg(*written) != cfg) std::abort();
    return 0;
}
