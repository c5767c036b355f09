#pragma once
// How an answer of the service becomes a result: the messages, the reading of error bodies, the
// reading of JSON answers, and the encoding of text parameters.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "util/json_read.hpp"

namespace velmorant::api {

// {"Нет связи с сервером", 0}: no HTTP answer arrived.
ApiError no_answer_error();

// The message of the status table for `status`.
std::string status_message(std::uint16_t status);

// `text` (valid UTF-8) with its first Unicode scalar value replaced by its full upper-case mapping.
std::string upper_first(std::string_view text);

// The result of an answer with `status` and the raw body `body` (counted as empty unless
// `body_complete`): the decoded text for 2xx, otherwise the ApiError of the answer.
ApiResult<std::string> evaluate_answer(std::uint16_t status, std::string_view body, bool body_complete);

// A success text read as one JSON value; {"Странный ответ сервера", 0} when it cannot be read
// or passes a bound of `rules`.
ApiResult<json> read_json_answer(const std::string& text, util::JsonReadRules rules = {});

// Percent-encodes every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~".
std::string percent_encode(std::string_view text);

}  // namespace velmorant::api
