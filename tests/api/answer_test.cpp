// How answers become results: the status table, `detail`, decoding, JSON reading, encoding.
#include <gtest/gtest.h>

#include "api/answer.hpp"

namespace velmorant::api {
namespace {

// Returns `depth` arrays nested inside each other: nested(3) is "[[[]]]". Wrapped in an object,
// nested(126) reaches 127 levels, which is the deepest accepted; 128 levels are refused.
std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// Only the listed client statuses have their own text, and 500 through 599 share one. Any other
// status, including 3xx and 600 and above, gives "Ошибка" followed by the number.
TEST(StatusMessageTest, Table) {
    const std::pair<std::uint16_t, std::string> cases[] = {
        {401, "Сессия истекла, войдите заново"}, {402, "Пополните баланс"}, {403, "Нет доступа"},
        {404, "Не найдено"}, {409, "Сейчас нельзя, попробуйте позже"}, {500, "Сервер временно недоступен"},
        {503, "Сервер временно недоступен"}, {599, "Сервер временно недоступен"}, {400, "Ошибка 400"},
        {405, "Ошибка 405"}, {408, "Ошибка 408"}, {410, "Ошибка 410"}, {422, "Ошибка 422"}, {499, "Ошибка 499"},
        {300, "Ошибка 300"}, {304, "Ошибка 304"}, {600, "Ошибка 600"}, {999, "Ошибка 999"},
    };
    for (const auto& [status, message] : cases) EXPECT_EQ(status_message(status), message) << status;
}

struct AnswerCase {
    std::uint16_t status;
    std::string body;
    // False means the body broke off before its end.
    bool complete;
    std::string message;  // empty: success with `body` decoded
};

// These cases pin down when `detail` replaces the table text. The whole body, after surrounding
// white space, must be a single JSON object with a non-empty string `detail`. Trailing text, a raw
// NUL, an array or a bare string all fall back to the table, and duplicate keys keep the last
// value. The detail's first letter is upper-cased and invalid bytes become U+FFFD. An incomplete
// body is never read for an error.
TEST(EvaluateAnswerTest, Cases) {
    using namespace std::string_literals;
    const AnswerCase cases[] = {
        {204, "", true, ""},
        {200, "anything at all", true, ""},
        {401, R"({"detail":"токен отозван"})", true, "Токен отозван"},
        {409, R"({"detail":""})", true, "Сейчас нельзя, попробуйте позже"},
        {404, "<html><body>Not Found</body></html>", true, "Не найдено"},
        {400, R"({"detail":[{"loc":["body"],"msg":"bad"}]})", true, "Ошибка 400"},
        {400, R"({"detail":42})", true, "Ошибка 400"},
        {400, R"({"detail":null})", true, "Ошибка 400"},
        {422, "", true, "Ошибка 422"},
        {599, R"({"error":"x"})", true, "Сервер временно недоступен"},
        {600, "", true, "Ошибка 600"},
        {403, R"([{"detail":"в массиве"}])", true, "Нет доступа"},
        {403, R"("detail: в строке")", true, "Нет доступа"},
        {402, R"({"detail":"мало денег"} trailing)", true, "Пополните баланс"},
        {402, R"( {"detail":"мало денег"} )", true, "Мало денег"},
        {400, R"({"detail":"error in field"})", true, "Error in field"},
        {400, R"({"detail":"ошибка в Поле"})", true, "Ошибка в Поле"},
        {400, R"({"detail":"1 ошибка"})", true, "1 ошибка"},
        {400, R"({"detail":" ошибка"})", true, " ошибка"},
        {400, R"({"detail":"ßtraße"})", true, "SStraße"},
        {400, "{\"detail\":\"\xFF\xFEошибка\"}", true, "\xEF\xBF\xBD\xEF\xBF\xBDошибка"},
        {400, "{\"detail\":\"x\xE2\x82\"}", true, "X\xEF\xBF\xBD"},
        {401, R"({"detail":"отозван"})", false, "Сессия истекла, войдите заново"},  // body broke off
        {200, "part of a body", false, ""},
        {400, "{\"a\":" + nested(126) + ",\"detail\":\"глубоко\"}", true, "Глубоко"},
        {400, "{\"a\":" + nested(127) + ",\"detail\":\"глубоко\"}", true, "Ошибка 400"},
        {400, R"({"detail":"a","detail":"b"})", true, "B"},
        // A NUL byte anywhere makes the body unreadable; escaped, it is part of the text.
        {402, "{\"detail\":\"x\"}\0text"s, true, "Пополните баланс"},
        {401, "{\"detail\":\"x\"}\0"s, true, "Сессия истекла, войдите заново"},
        {400, "\0{\"detail\":\"x\"}"s, true, "Ошибка 400"},
        {400, "{\"detail\":\"x\0y\"}"s, true, "Ошибка 400"},
        {400, R"({"detail":"x\u0000y"})", true, "X\0y"s},
        {200, "{}\0text"s, true, ""},  // a success text is returned as it came
    };
    for (const auto& c : cases) {
        const auto r = evaluate_answer(c.status, c.body, c.complete);
        if (c.message.empty()) {
            ASSERT_TRUE(r.has_value()) << c.body;
            // A success whose body broke off gives an empty text rather than the part that
            // arrived.
            EXPECT_EQ(*r, c.complete ? c.body : "");
        } else {
            ASSERT_FALSE(r.has_value()) << c.body;
            // Both the message and the status must match, the status being the one passed in.
            EXPECT_EQ(r.error(), (ApiError{c.message, c.status})) << c.body;
        }
    }
}

TEST(EvaluateAnswerTest, SuccessTextIsDecodedLossily) {
    // C0 can never start a sequence, so C0 AF gives two replacements. ED allows only 80 to 9F
    // next, so in ED A0 80 each of the three bytes is its own invalid subpart.
    EXPECT_EQ(*evaluate_answer(200, "a\xC0\xAF" "b\xED\xA0\x80" "c", true),
              "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "c");
}

// Full case mappings apply, so one character can grow into several, as ß becomes SS. Only the
// first character changes. A first character with no upper-case form, such as a digit, a space or
// an emoji, leaves the text unchanged.
TEST(UpperFirstTest, FullMappings) {
    const std::pair<std::string, std::string> cases[] = {
        {"ошибка", "Ошибка"},     {"ёлка", "Ёлка"},       {"abc Def", "Abc Def"}, {"aBC", "ABC"},
        {"ß", "SS"},
        {"\u0149x", "\u02BCNx"},              // ŉ
        {"\u0390", "\u0399\u0308\u0301"},     // ΐ: three characters
        {"\uFB01le", "FIle"},                  // the ligature ﬁ
        {"\u01C6", "\u01C4"},                 // ǆ: upper case, not title case
        {"\u1FB3", "\u0391\u0399"},           // ᾳ
        {"é", "É"},
        {"Уже", "Уже"},
        {"7 дней", "7 дней"},
        {" пробел", " пробел"},
        {"\U0001F600 smile", "\U0001F600 smile"},
        {"\U00010428", "\U00010400"},          // Deseret, four bytes each
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(upper_first(in), out) << in;
}

TEST(ReadJsonAnswerTest, Cases) {
    using namespace std::string_literals;
    // Status 0 marks a failure that comes from the answer's content rather than from an HTTP
    // status.
    const ApiError strange{"Странный ответ сервера", 0};
    EXPECT_EQ(read_json_answer("").error(), strange);
    EXPECT_EQ(read_json_answer("   ").error(), strange);
    EXPECT_EQ(read_json_answer("{} {}").error(), strange);
    EXPECT_EQ(read_json_answer("{\"a\":1}x").error(), strange);
    // A leading byte order mark makes the text unreadable rather than being skipped.
    EXPECT_EQ(read_json_answer("\xEF\xBB\xBF{}").error(), strange);
    // These strings need the `s` suffix, or the literals would end at their first NUL.
    for (const std::string& nul : {"{\"a\":1}\0x"s, "5\0"s, "\0"s})
        EXPECT_EQ(read_json_answer(nul).error(), strange) << testing::PrintToString(nul);
    // 128 levels are refused and 127 accepted, the same bound `nested` is used for above.
    EXPECT_EQ(read_json_answer(nested(128)).error(), strange);
    EXPECT_EQ(*read_json_answer(nested(127)), json::parse(nested(127)));
    EXPECT_EQ(*read_json_answer("null"), json(nullptr));
    EXPECT_EQ(*read_json_answer("5"), json(5));
    EXPECT_EQ(*read_json_answer(" \r\n{\"a\":[1]}\t"), json::parse(R"({"a":[1]})"));
}

TEST(PercentEncodeTest, OneSegmentOrValue) {
    EXPECT_EQ(percent_encode("split"), "split");
    // Only letters, digits and the four marks -._~ stay as they are.
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("a/b?c#d%e f&g=h+"), "a%2Fb%3Fc%23d%25e%20f%26g%3Dh%2B");
    // Encoding works byte by byte, so each of the three Cyrillic letters yields two escapes in
    // upper-case hex.
    EXPECT_EQ(percent_encode("код"), "%D0%BA%D0%BE%D0%B4");
    // The explicit length keeps the NUL byte, which a plain C string would end at.
    EXPECT_EQ(percent_encode(std::string("\0\xFF", 2)), "%00%FF");
}

}  // namespace
}  // namespace velmorant::api
