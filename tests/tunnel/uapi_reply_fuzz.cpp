// Any byte stream as a daemon's reply, delivered in pieces whose sizes the input chooses.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tunnel/uapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorant::tunnel;
    if (size == 0) return 0;
    const std::size_t chunk = data[0] % 64 + 1;
    std::size_t pos = 1;
    (void)read_uapi_reply([&](char* buf, std::size_t len) -> tl::expected<std::size_t, os::OsError> {
        const std::size_t n = std::min({chunk, len, size - pos});
        std::memcpy(buf, data + pos, n);
        pos += n;
        return n;
    });
    return 0;
}
