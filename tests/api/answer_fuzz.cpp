// Feeds arbitrary answers to the answer reader: two bytes of status, one byte saying whether the
// body arrived whole, then the body. Whatever comes in, the result must be valid UTF-8 and keep
// the status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/answer.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmorant;
    if (size < 3) return 0;
    const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const bool complete = (data[2] & 1) != 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);

    const auto r = api::evaluate_answer(status, body, complete);
    if (r) {
        if (status < 200 || status > 299 || !util::is_valid_utf8(*r)) std::abort();
        const auto j = api::read_json_answer(*r);
        if (!j && j.error().status != 0) std::abort();
    } else {
        if (r.error().status != status || r.error().message.empty() || !util::is_valid_utf8(r.error().message))
            std::abort();
    }
    const std::string text = util::decode_utf8_lossy(body);
    if (!util::is_valid_utf8(api::upper_first(text))) std::abort();
    return 0;
}
