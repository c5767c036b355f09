// The Brotli decoder of the asset table.
#include <brotli/decode.h>

#include <memory>

#include "shell/assets.hpp"

namespace velmorant::shell {

std::optional<std::vector<unsigned char>> brotli_decompress(std::span<const unsigned char> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!dec) return std::nullopt;
    std::vector<unsigned char> out;
    // Page files shrink to about a third; start there and grow as the decoder asks.
    out.resize(stream.size() * 3 + 64);
    std::size_t avail_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::size_t total = 0;
    for (;;) {
        std::size_t avail_out = out.size() - total;
        std::uint8_t* next_out = out.data() + total;
        const auto r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, &total);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean it was not one complete stream.
            if (avail_in != 0) return std::nullopt;
            out.resize(total);
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            out.resize(out.size() * 2);
            continue;
        }
        return std::nullopt;  // an error, or the stream ended early
    }
}

}  // namespace velmorant::shell
