/*
 * Checks the util helpers against fixed cases: UTF-8 validation, lossy decoding and white-space
 * trimming, base64 encoding and strict decoding, the JSON reader and its JsonReadRules limits,
 * json_i64 range checks, and Windows command-line quoting. Each test stands alone, and most loop
 * over a case array and print the input when a case fails. A refused read_json or base64_decode
 * shows up as an empty result that converts to false, not as a thrown exception.
 */
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/command_line.hpp"
#include "util/json_read.hpp"
#include "util/utf8.hpp"

namespace velmorant::util {
namespace {

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"Привет, мир", true},
        {"\xF0\x9F\x98\x80", true},    // U+1F600
        {"\xEF\xBB\xBF{}", true},      // a byte-order mark is valid UTF-8
        {"\xC0\xAF", false},           // overlong "/"
        {"\xE0\x80\xAF", false},       // overlong
        {"\xED\xA0\x80", false},       // surrogate
        {"\xF4\x90\x80\x80", false},   // above U+10FFFF
        {"\xD0", false},               // truncated
        {"\x80", false},               // lone continuation
        {"\xFF", false},
    };
    // PrintToString escapes non-printable bytes, so a failing invalid case stays readable in the
    // test output.
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    EXPECT_EQ(decode_utf8_lossy("ok"), "ok");
    // The Unicode standard's own example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64
    EXPECT_EQ(decode_utf8_lossy("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
              "a" + R + R + R + "b" + R + "c" + R + R + "d");
    // No valid sequence starts with more than the first byte here, so each of the three bytes is
    // replaced on its own.
    EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), R + R + R);
    // A truncated sequence that was valid so far is one maximal subpart and gives one replacement.
    EXPECT_EQ(decode_utf8_lossy("\xE2\x82"), R);
    // The complete first character survives, and only the dangling lead byte is replaced.
    EXPECT_EQ(decode_utf8_lossy("\xD0\x9F\xD0"), "\xD0\x9F" + R);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
    EXPECT_EQ(trim_white_space("\xE3\x80\x80mail@x\xC2\xA0"), "mail@x");  // U+3000, U+00A0
    // The literal is split so that the hex escape cannot absorb the following "a" as another hex
    // digit.
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");   // U+200B is not White_Space
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space(""), "");
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalForms) {
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(base64_decode(base64_encode(s)), s);
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    // These cover missing padding, nonzero unused bits, too much padding, padding in mid-text, a
    // space and a character outside the standard alphabet.
    for (const char* bad : {"Zm8", "Zm9=", "Zg", "Zh==", "Z===", "Zm8=Zm8=", "Zm 8=", "Zm-8"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(ReadJson, AcceptsOneValueWithWhiteSpaceAround) {
    EXPECT_EQ(read_json(" \t\r\n{\"a\":1} \n"), json({{"a", 1}}));
    EXPECT_EQ(read_json("null"), json(nullptr));
    // A byte-order mark passes the UTF-8 check above but is refused here, as are trailing commas
    // and comments.
    for (const char* bad : {"", " ", "{} x", "{}{}", "\xEF\xBB\xBF{}", "[1,]", "{\"a\":1,}", "// c\n{}",
                            "\"\xC0\xAF\"", "nul"})
        EXPECT_FALSE(read_json(bad)) << bad;
}

TEST(ReadJson, ANulByteAnywhereMakesTheTextUnreadable) {
    using namespace std::string_literals;
    // The s suffix keeps embedded NUL bytes, while a plain char pointer would end the text at the
    // first NUL and test something else.
    for (const std::string& bad : {"\0"s, "{}\0"s, "{\"a\":1}\0 trailing"s, "{\"a\":1}\0{\"b\":2}"s, "\0{}"s,
                                   " \0 {}"s, "[1,\0 2]"s, "\"a\0b\""s, "null\0"s})
        EXPECT_FALSE(read_json(bad)) << testing::PrintToString(bad);
    // Written as an escape, the character is an ordinary part of a string.
    EXPECT_EQ(read_json(R"("a\u0000b")"), json("a\0b"s));
}

TEST(ReadJson, RefusesNestingOf128Levels) {
    const auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    // The default depth limit lets 127 nested arrays through and refuses 128.
    EXPECT_TRUE(read_json(nest(127)));
    EXPECT_FALSE(read_json(nest(128)));
    EXPECT_FALSE(read_json(nest(100000)));
    EXPECT_TRUE(read_json(nest(300), {.max_depth = 512}));
}

TEST(ReadJson, BoundsTheOutermostElementsAndAllValues) {
    struct Case {
        std::string text;
        JsonReadRules rules;
        bool readable;
    };
    // max_entries limits only the outermost container's elements, and max_values counts every
    // array, object and scalar but no keys or bytes.
    const Case cases[] = {
        {"[1,2,3]", {.max_entries = 3}, true},
        {"[1,2,3,4]", {.max_entries = 3}, false},
        {R"({"a":1,"b":2,"c":3,"d":4})", {.max_entries = 3}, false},
        {"[[1,2,3,4],{\"a\":1,\"b\":2,\"c\":3,\"d\":4}]", {.max_entries = 3}, true},  // only the outermost
        {"7", {.max_entries = 0}, true},
        {"[]", {.max_entries = 0}, true},
        {"[[1,2],3]", {.max_values = 5}, true},  // the two arrays and three numbers
        {"[[1,2],3,4]", {.max_values = 5}, false},
        {"[[[[]]]]", {.max_values = 4}, true},
        {"[[[[[]]]]]", {.max_values = 4}, false},
        {R"({"a":{"b":null}})", {.max_values = 3}, true},  // keys are no values
        {R"({"a":{"b":null,"c":1}})", {.max_values = 3}, false},
        {"\"one\"", {.max_values = 1}, true},
        {"[\"" + std::string(99999, 'a') + "\"]", {.max_entries = 1, .max_values = 2}, true},  // bytes are not counted
    };
    for (const auto& c : cases) EXPECT_EQ(read_json(c.text, c.rules).has_value(), c.readable) << c.text.substr(0, 40);
}

TEST(ReadJson, DuplicateKeysOnlyWhenAsked) {
    const char* text = R"({"a":1,"b":{"c":1,"c":2}})";
    // Without the option, the later duplicate key wins, which leaves 2.
    EXPECT_EQ(read_json(text)->at("b").at("c"), 2);
    EXPECT_FALSE(read_json(text, {.reject_duplicate_keys = true}));
    // The same key in two different objects is not a duplicate.
    EXPECT_TRUE(read_json(R"({"a":{"c":1},"b":{"c":1}})", {.reject_duplicate_keys = true}));
}

TEST(JsonI64, TakesOnlyIntegersInRange) {
    // Both int64 bounds are accepted and one past the maximum is refused, while 5.0 and 1e3 are
    // refused even though their values are whole numbers.
    EXPECT_EQ(json_i64(json::parse("9223372036854775807")), INT64_MAX);
    EXPECT_EQ(json_i64(json::parse("-9223372036854775808")), INT64_MIN);
    EXPECT_FALSE(json_i64(json::parse("9223372036854775808")));
    EXPECT_FALSE(json_i64(json::parse("5.0")));
    EXPECT_FALSE(json_i64(json::parse("1e3")));
    EXPECT_FALSE(json_i64(json::parse("\"5\"")));
}

TEST(CommandLine, WindowsQuoting) {
    // An argument is quoted only when it is empty or holds a space, tab or quote. Backslashes are
    // doubled only when they precede a quote, including the closing quote added after a trailing
    // backslash.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"/i", "C:\\T\\u.msi", "/passive"}, "/i C:\\T\\u.msi /passive"},
        {{"C:\\Users\\Ann Lee\\u.msi"}, "\"C:\\Users\\Ann Lee\\u.msi\""},
        {{""}, "\"\""},
        {{"a\"b"}, "\"a\\\"b\""},
        {{"a\\\"b"}, "\"a\\\\\\\"b\""},
        {{"dir with space\\"}, "\"dir with space\\\\\""},
        {{"a\\b"}, "a\\b"},
        {{"tab\there"}, "\"tab\there\""},
        {{}, ""},
    };
    for (const auto& [args, line] : cases) EXPECT_EQ(windows_command_line(args), line) << line;
}

}  // namespace
}  // namespace velmorant::util
