/*
 * Tests the settings file end to end. parse_cfg accepts only an object or a four- or five-element
 * array of exact types. format_cfg writes one fixed layout within MAX_STATE_BYTES and protects the
 * token. load_cfg turns any refused or missing file into defaults, and save_cfg replaces the file
 * whole, even under concurrent saves. Harness runs start-up as the setup hook does: an optional
 * file is planted, load_cfg builds the AppState, and save_cfg runs at once, so the saved text
 * shows how the input was repaired. file_text builds the exact expected layout, so comparisons are
 * byte for byte.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "main/cfg.hpp"
#include "main/startup.hpp"
#include "platform/platform.hpp"
#include "support/server_lists.hpp"
#include "support/sparse_file.hpp"
#include "support/support.hpp"
#include "util/json_read.hpp"

namespace velmorant::core {
namespace {

using testing::files_in;
using testing::TempDir;

// The built-in server as it appears inside the saved "servers" array: keys in sorted order, entry
// members at six spaces and the entry itself at four, under the two-space member indent.
const std::string BUILTIN_TEXT = R"([
    {
      "city": "Варшава",
      "connected": false,
      "country_code": "PL",
      "id": 1,
      "load_pct": 0,
      "max_users": 200,
      "name": "Польша#1 · 1 GB/s",
      "online_users": 0,
      "ping_ms": null,
      "short_name": "Польша#1",
      "status": "ok"
    }
  ])";

// Builds the exact layout format_cfg writes: the members token, iid, mode, dev and servers in that
// order, each on its own two-space-indented line, with no newline after the closing brace. Each
// argument is already JSON text, so strings must come quoted, as "\"abc\"", and absent values as
// "null".
std::string file_text(const std::string& token, const std::string& iid, const std::string& mode,
                      const std::string& dev, const std::string& servers) {
    return "{\n  \"token\": " + token + ",\n  \"iid\": " + iid + ",\n  \"mode\": " + mode + ",\n  \"dev\": " + dev +
           ",\n  \"servers\": " + servers + "\n}";
}

// Reads in binary so the bytes compare exactly. A file that cannot be opened gives empty text,
// because both iterators then start at the end.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode writes the bytes unchanged, including NULs and a byte-order mark, which the parse
// cases depend on.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Members are destroyed in reverse order, so app goes before the runtime it was built with and the
// folder it saves into.
struct Harness {
    TempDir dir;
    runtime::Runtime runtime;
    std::shared_ptr<AppState> app;

    // Start-up as the setup hook does it: read and repair, then save at once.
    void start(const std::optional<std::string>& existing) {
        // The file must exist before load_cfg reads it; nullopt leaves the folder empty, which is
        // the "no file" case.
        if (existing) write_file(dir.path() / "state.json", *existing);
        app = std::make_shared<AppState>(dir.path(), dir.path(), dir.path(), api::new_api_client(),
                                         load_cfg(dir.path()), System::native(), runtime);
        // Saving right after loading makes saved() show the repaired settings, not the input.
        save_cfg(*app);
    }
    std::string saved() const { return read_file(dir.path() / "state.json"); }
    // The saved text with the installation id, which is random when made, replaced by "IID".
    std::string saved_with_iid_masked() const {
        // Only a 36-character lowercase hex-and-dash value is masked. Ids such as "not-a-uuid" or
        // "an-existing-installation-id" stay visible, which is how cases tell a kept id from a new
        // one.
        return std::regex_replace(saved(), std::regex(R"("iid": "[0-9a-f-]{36}")"), "\"iid\": \"IID\"");
    }
};

TEST(ParseCfg, AcceptsTheTwoFormsAndNothingElse) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"object", R"({"token":null,"iid":"i","mode":"m","dev":5,"servers":[]})", true},
        {"members in another order and extras", R"({"servers":[],"x":[1,{"y":2}],"mode":"m","iid":"i"})", true},
        {"token and dev missing", R"({"iid":"i","mode":"m"})", true},
        {"array of four", R"([null,"i","m",null])", true},
        {"array of five", R"(["t","i","m",-1,[1]])", true},
        {"white space around", " \r\n\t{\"iid\":\"i\",\"mode\":\"\"}\n ", true},
        {"dev at the bottom of the range", R"({"iid":"i","mode":"m","dev":-9223372036854775808})", true},
        {"byte-order mark", "\xEF\xBB\xBF{\"iid\":\"i\",\"mode\":\"m\"}", false},
        {"trailing characters", R"({"iid":"i","mode":"m"} x)", false},
        {"two values", R"({"iid":"i","mode":"m"}{})", false},
        {"dev 5.0", R"({"iid":"i","mode":"m","dev":5.0})", false},
        {"dev 1e3", R"({"iid":"i","mode":"m","dev":1e3})", false},
        {"dev 2^63", R"({"iid":"i","mode":"m","dev":9223372036854775808})", false},
        {"dev as text", R"({"iid":"i","mode":"m","dev":"5"})", false},
        {"duplicate key", R"({"iid":"i","mode":"m","iid":"j"})", false},
        {"duplicate key in an extra member", R"({"iid":"i","mode":"m","x":{"a":1,"a":2}})", false},
        {"iid missing", R"({"mode":"m"})", false},
        {"mode missing", R"({"iid":"i"})", false},
        {"mode not a string", R"({"iid":"i","mode":1})", false},
        {"key in another letter case", R"({"IID":"i","mode":"m"})", false},
        {"token a number", R"({"token":1,"iid":"i","mode":"m"})", false},
        {"servers null", R"({"iid":"i","mode":"m","servers":null})", false},
        {"servers an object", R"({"iid":"i","mode":"m","servers":{}})", false},
        {"array of three", R"([null,"i","m"])", false},
        {"array of six", R"([null,"i","m",null,[],1])", false},
        {"not UTF-8", "{\"iid\":\"\xFF\",\"mode\":\"m\"}", false},
        {"empty", "", false},
        {"NUL and text after the object", "{\"iid\":\"i\",\"mode\":\"m\"}\0{\"x\":1}"s, false},
        {"NUL at the end", "{\"iid\":\"i\",\"mode\":\"m\"}\0"s, false},
        {"NUL before the object", "\0{\"iid\":\"i\",\"mode\":\"m\"}"s, false},
        {"NUL escaped in a string", R"({"iid":"i\u0000","mode":"m"})", true},
    };
    // Only validity is checked here; the values of two parses are checked below.
    for (const auto& c : cases) EXPECT_EQ(parse_cfg(c.text).has_value(), c.valid) << c.name;

    // The five-element array maps by position to token, iid, mode, dev and servers.
    const auto five = parse_cfg(R"(["t","i","full",-1,[1,"x"]])");
    ASSERT_TRUE(five);
    EXPECT_EQ(*five, (Cfg{"t", "i", "full", -1, {1, "x"}}));
    const auto bare = parse_cfg(R"({"iid":"","mode":""})");
    // A missing token and dev become nullopt, and missing servers become an empty list.
    EXPECT_EQ(*bare, (Cfg{std::nullopt, "", "", std::nullopt, {}}));
}

TEST(FormatCfg, WritesTheExactLayout) {
    Cfg cfg{std::nullopt, "abc", "split", -1, {builtin_server()}};
    EXPECT_EQ(*format_cfg(cfg), file_text("null", "\"abc\"", "\"split\"", "-1", BUILTIN_TEXT));

    cfg.dev.reset();
    cfg.mode = "q\"b\\s\x01\b\t\n\f\r/é\x7f";
    // Empty containers print as {} and [], 1.5 stays a float, and 12345678901234567890 is written
    // as an unsigned integer without loss. Nested values add two spaces of indent per level.
    cfg.servers = {json::object(), json::array(), json(1.5), json(12345678901234567890ull), json({{"a", {1, json::array()}}})};
    EXPECT_EQ(*format_cfg(cfg), file_text("null", "\"abc\"", "\"q\\\"b\\\\s\\u0001\\b\\t\\n\\f\\r/é\x7f\"", "null",
                                          "[\n    {},\n    [],\n    1.5,\n    12345678901234567890,\n    {\n"
                                          "      \"a\": [\n        1,\n        []\n      ]\n    }\n  ]"));
}

TEST(FormatCfg, IndentsWhileTheFileFitsItsBoundAndThenKeepsEachEntryToOneLine) {
    const std::string indented = "[\n    [\n      [\n        1,\n        2\n      ]\n    ],\n    {}\n  ]";
    // The same two entries with each entry compacted to one line; the list itself keeps one entry
    // per line.
    const std::string one_line = "[\n    [[1,2]],\n    {}\n  ]";
    // The mode that makes the file with `servers` exactly as long as the bound.
    const auto filling = [](const std::string& servers) {
        // The file text grows by exactly one byte for each 'm' in mode. So if the file with an
        // empty mode is N bytes, a mode of MAX_STATE_BYTES - N letters makes it exactly the bound.
        return std::string(MAX_STATE_BYTES - file_text("null", "\"i\"", "\"\"", "null", servers).size(), 'm');
    };
    Cfg cfg{std::nullopt, "i", filling(indented), std::nullopt, {json::parse("[[1,2]]"), json::object()}};
    auto text = format_cfg(cfg);
    // At exactly the bound the fully indented form is still chosen.
    EXPECT_EQ(text->size(), MAX_STATE_BYTES);
    EXPECT_TRUE(text->ends_with("\"servers\": " + indented + "\n}"));
    cfg.mode += 'm';
    text = format_cfg(cfg);
    // One byte over the bound switches to one-line entries. The size is then the indented size
    // plus one, minus what compaction saves.
    EXPECT_EQ(text->size(), MAX_STATE_BYTES + 1 - (indented.size() - one_line.size()));
    EXPECT_TRUE(text->ends_with("\"servers\": " + one_line + "\n}"));
    cfg.mode = filling(one_line);
    // When even the one-line form fills the bound exactly it is accepted; one byte more leaves no
    // layout that fits, so format_cfg returns nothing.
    EXPECT_EQ(format_cfg(cfg)->size(), MAX_STATE_BYTES);
    cfg.mode += 'm';
    EXPECT_FALSE(format_cfg(cfg));
}

// The list of the most values that an answer can hold, whose numbers lie 8 levels down: indented,
// its file would be 92 MiB.
TEST(FormatCfg, TheDensestListFitsTheFileAndReadsBackWhileOneValueMoreIsInvalid) {
    Cfg cfg{std::nullopt, "i", "split", std::nullopt,
            std::move(util::read_json(testing::densest_list())->get_ref<json::array_t&>())};
    const auto text = format_cfg(cfg);
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), MAX_STATE_BYTES);
    // The expected tail rebuilds the one-line layout from the list's own compact text, with its
    // outer brackets stripped.
    EXPECT_TRUE(text->ends_with("\"servers\": [\n    " + cfg.servers.text().substr(1, cfg.servers.text().size() - 2) +
                                "\n  ]\n}"));
    EXPECT_TRUE(parse_cfg(*text) == cfg);
    std::string more = *text;
    // Inserting "0," before the first "0,0" adds one value to the densest list, and the parse must
    // then refuse the whole file.
    more.insert(more.find("0,0"), "0,");
    EXPECT_FALSE(parse_cfg(more));
}

TEST(FormatCfg, ProtectsTheTokenAndReadsItBack) {
    Cfg cfg{"secret-token", "i", "split", 42, {}};
    const auto text = format_cfg(cfg);
    ASSERT_TRUE(text);
    // The plain token must not appear anywhere in the text; only the "protected:" form is stored,
    // and parsing restores the original value.
    EXPECT_EQ(text->find("secret-token"), std::string::npos);
    EXPECT_NE(text->find("\"token\": \"protected:"), std::string::npos);
    EXPECT_EQ(parse_cfg(*text), cfg);
}

TEST(ParseCfg, AProtectedTokenThatCannotBeUnprotectedIsNone) {
    // A value that looks protected but cannot be unprotected still leaves a valid Cfg; only the
    // token becomes none.
    const auto cfg = parse_cfg(R"({"token":"protected:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","iid":"i","mode":"m"})");
    ASSERT_TRUE(cfg);
    EXPECT_FALSE(cfg->token);
    EXPECT_FALSE(parse_cfg(R"({"token":"protected:not base64","iid":"i","mode":"m"})")->token);
}

TEST(LoadCfg, StartUpRewritesTheFileInTheProgramsLayout) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string written;  // with the installation id masked when it is new
    };
    const std::string iid = "\"an-existing-installation-id\"";
    // Any refused file, whether it has a byte-order mark, trailing text, 5.0, 2^63, duplicate keys
    // or a NUL, resets everything, including the existing iid. Valid files keep iid, dev and mode
    // as written (even "FULL"). An empty mode becomes "split", missing or empty servers become the
    // built-in entry, unknown members are dropped, and keys inside entries are re-sorted.
    const Case cases[] = {
        {"no file", std::nullopt, file_text("null", "\"IID\"", "\"split\"", "null", BUILTIN_TEXT)},
        {"byte-order mark", "\xEF\xBB\xBF{\"iid\":" + iid + ",\"mode\":\"full\",\"dev\":7}",
         file_text("null", "\"IID\"", "\"split\"", "null", BUILTIN_TEXT)},
        {"trailing characters", "{\"iid\":" + iid + ",\"mode\":\"full\",\"dev\":7}}",
         file_text("null", "\"IID\"", "\"split\"", "null", BUILTIN_TEXT)},
        {"dev 5.0", "{\"iid\":" + iid + ",\"mode\":\"full\",\"dev\":5.0}",
         file_text("null", "\"IID\"", "\"split\"", "null", BUILTIN_TEXT)},
        {"dev 2^63", "{\"iid\":" + iid + ",\"mode\":\"full\",\"dev\":9223372036854775808}",
         file_text("null", "\"IID\"", "\"split\"", "null", BUILTIN_TEXT)},
        {"duplicate keys", "{\"iid\":" + iid + ",\"mode\":\"full\",\"mode\":\"split\"}",
         file_text("null", "\"IID\"", "\"split\"", "null", BUILTIN_TEXT)},
        {"other order, extras, servers missing", "{\"dev\":-1,\"zz\":true,\"mode\":\"FULL\",\"iid\":" + iid + "}",
         file_text("null", iid, "\"FULL\"", "-1", BUILTIN_TEXT)},
        {"array form with servers", "[null," + iid + ",\"\",3,[{\"b\":1,\"a\":2}]]",
         file_text("null", iid, "\"split\"", "3", "[\n    {\n      \"a\": 2,\n      \"b\": 1\n    }\n  ]")},
        {"empty mode and empty servers", "{\"iid\":" + iid + ",\"mode\":\"\",\"servers\":[]}",
         file_text("null", iid, "\"split\"", "null", BUILTIN_TEXT)},
        {"iid that is no UUID stays", R"({"iid":"not-a-uuid","mode":"split"})",
         file_text("null", "\"not-a-uuid\"", "\"split\"", "null", BUILTIN_TEXT)},
        {"NUL after the object", "{\"iid\":" + iid + ",\"mode\":\"full\"}" + std::string(1, '\0') + "junk",
         file_text("null", "\"IID\"", "\"split\"", "null", BUILTIN_TEXT)},
    };
    for (const auto& c : cases) {
        Harness h;
        h.start(c.file);
        EXPECT_EQ(h.saved_with_iid_masked(), c.written) << c.name;
    }
}

// A file longer than the program writes is invalid, refused by its size before any of it is
// read: a sparse file of a terabyte gives the defaults as any invalid file does.
TEST(LoadCfg, AFileLongerThanTheBoundIsInvalidAndNotRead) {
    const std::string valid = R"({"iid":"kept","mode":"full"})";
    // Pads valid JSON with trailing spaces, which parse_cfg accepts, so only the size decides the
    // result. For example, MAX_STATE_BYTES bytes keeps "kept", while one byte more gives the
    // defaults.
    const auto file_of = [&](std::uint64_t size) {
        TempDir dir;
        write_file(dir.path() / "state.json", valid + std::string(size - valid.size(), ' '));
        return load_cfg(dir.path());
    };
    EXPECT_EQ(file_of(MAX_STATE_BYTES).iid, "kept");
    EXPECT_NE(file_of(MAX_STATE_BYTES + 1).iid, "kept");

    TempDir dir;
    write_file(dir.path() / "state.json", valid);
    // 2^40 bytes, a terabyte, whose first bytes are still valid JSON. Loading must refuse it by
    // its size rather than by reading it.
    ASSERT_TRUE(testing::make_sparse(dir.path() / "state.json", std::uint64_t{1} << 40));
    const Cfg cfg = load_cfg(dir.path());
    EXPECT_NE(cfg.iid, "kept");
    EXPECT_EQ(cfg.mode, "split");
    EXPECT_EQ(cfg.servers.entries(), std::vector<json>{builtin_server()});
}

TEST(LoadCfg, ANewInstallationIdIsARandomVersion4Uuid) {
    Harness a, b;
    a.start(std::nullopt);
    b.start(std::nullopt);
    const std::string iid = a.app->cfg.get().iid;
    // The pattern requires version nibble 4 and a variant nibble of 8, 9, a or b. The second
    // harness shows that two fresh installations get different ids.
    EXPECT_TRUE(std::regex_match(iid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << iid;
    EXPECT_NE(iid, b.app->cfg.get().iid);
}

TEST(LoadCfg, ATokenInTheClearIsWrittenBackProtected) {
    Harness h;
    h.start(R"({"token":"clear-token","iid":"i","mode":"split"})");
    EXPECT_EQ(h.saved().find("clear-token"), std::string::npos);
    EXPECT_EQ(load_cfg(h.dir.path()).token, "clear-token");

    Harness empty;
    empty.start(R"({"token":"","iid":"i","mode":"split"})");
    // An empty token survives a save and load as "" rather than becoming none.
    EXPECT_EQ(load_cfg(empty.dir.path()).token, "");
}

TEST(SaveCfg, ConcurrentSavesLeaveTheLastCopyWhole) {
    Harness h;
    h.start(std::nullopt);
    std::vector<std::thread> threads;
    // Eight threads each change mode and save twenty times. After the joins the file must equal
    // the in-memory record and no temporary file may remain.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k) {
                h.app->cfg.with([&](Cfg& c) { c.mode = "mode-" + std::to_string(i) + "-" + std::to_string(k); });
                save_cfg(*h.app);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(parse_cfg(h.saved()), h.app->cfg.get());
    EXPECT_EQ(files_in(h.dir.path()), std::vector<std::string>{"state.json"});
}

TEST(SaveCfg, TwoProgramsSavingAtOnceNeverLeaveAMixedCutOrEmptyFile) {
    // Two settings records on one data folder save as two running copies of the program would;
    // their lists are long, so that two writes through one file would interleave.
    Harness first;
    first.start(std::nullopt);
    // A second AppState on the same folder and runtime, starting from the first one's settings,
    // acts as another running copy of the program.
    const auto second = std::make_shared<AppState>(first.dir.path(), first.dir.path(), first.dir.path(),
                                                   api::new_api_client(), first.app->cfg.get(), System::native(),
                                                   first.runtime);
    // Each save is identifiable: mode is the program letter followed by k, dev is k, and 2000
    // entries of 40 letters make the write long.
    const auto copy_of = [](char program, int k) {
        return Cfg{std::nullopt, "iid", std::string(1, program) + std::to_string(k), k,
                   std::vector<json>(2000, json(std::string(40, program)))};
    };
    // What the file may hold at any moment: the start-up save, or one whole save of either.
    const Cfg initial = first.app->cfg.get();
    const auto whole = [&](const std::optional<Cfg>& c) {
        // Rebuilds the expected copy from mode[0] and dev. For example, mode "b17" with dev 17
        // must equal copy_of('b', 17), so any mix or cut of two saves fails either the parse or
        // the comparison.
        return c && (*c == initial || (c->dev && !c->mode.empty() && *c == copy_of(c->mode[0], static_cast<int>(*c->dev))));
    };
    // Stops the reader only after both writers have joined, so it samples the whole run.
    std::atomic<bool> done = false;
    std::vector<std::thread> programs;
    for (const auto& entry : {std::pair{'a', first.app}, std::pair{'b', second}})
        programs.emplace_back([&, program = entry.first, app = entry.second] {
            for (int k = 0; k < 40; ++k) {
                app->cfg.set(copy_of(program, k));
                save_cfg(*app);
            }
        });
    std::thread reader([&] {
        int bad = 0;
        while (!done) {
            const auto text = platform::read_regular_file(first.dir.path() / "state.json");
            // A read that returns nothing counts as bad too, so the file must never be missing
            // while it is being replaced.
            if (!whole(text ? parse_cfg(*text) : std::nullopt)) ++bad;
        }
        EXPECT_EQ(bad, 0);
    });
    for (auto& t : programs) t.join();
    done = true;
    reader.join();
    // A save that meets the other program's replacement can fail (on Windows the move is then
    // refused) and is ignored like any failed save; what is there is always one whole save.
    EXPECT_TRUE(whole(parse_cfg(first.saved())));
    EXPECT_EQ(files_in(first.dir.path()), std::vector<std::string>{"state.json"});
}

// The program never writes a file that it would refuse to read.
TEST(SaveCfg, ATextPastTheBoundLeavesTheLastSave) {
    Harness h;
    h.start(R"({"iid":"i","mode":"full"})");
    const std::string before = h.saved();
    // A mode of MAX_STATE_BYTES letters alone exceeds the bound, so format_cfg refuses and
    // save_cfg must leave the earlier text untouched.
    h.app->cfg.with([](Cfg& c) { c.mode = std::string(MAX_STATE_BYTES, 'm'); });
    save_cfg(*h.app);
    EXPECT_TRUE(h.saved() == before);
    EXPECT_EQ(files_in(h.dir.path()), std::vector<std::string>{"state.json"});
}

TEST(SaveCfg, ASaveThatCannotReplaceTheFileLeavesNothingBehind) {
    Harness h;
    h.start(std::nullopt);
    std::filesystem::remove(h.dir.path() / "state.json");
    // A non-empty directory takes the file's name, so the replace step must fail, and the save
    // must still remove its temporary file.
    std::filesystem::create_directories(h.dir.path() / "state.json" / "in the way");
    save_cfg(*h.app);
    EXPECT_EQ(files_in(h.dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_TRUE(std::filesystem::is_directory(h.dir.path() / "state.json"));
}

}  // namespace
}  // namespace velmorant::core
