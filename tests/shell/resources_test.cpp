// The Windows resources of the built program, read back from the program file: the icon group
// and its six images, the manifest, every field of the version block, and the default window
// icon made from the group.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "shell/window_icon_win.hpp"

namespace {

const wchar_t* const PROGRAM = VELMORANT_PROGRAM;
// All resources are looked up in this language only.
const WORD EN_US = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

class Resources : public ::testing::Test {
protected:
    void SetUp() override {
        // Loaded as a data file and image resource, so its resources can be read without running
        // any of its code.
        module_ = LoadLibraryExW(PROGRAM, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << "cannot load the program file";
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
    }
    // The bytes of one resource in the language 1033; empty when there is none.
    std::string resource(LPCWSTR type, WORD id) const {
        // FindResourceExW takes the type first and then the name; a missing resource gives an
        // empty string, which the tests treat as absent.
        HRSRC r = FindResourceExW(module_, type, MAKEINTRESOURCEW(id), EN_US);
        if (!r) return {};
        HGLOBAL g = LoadResource(module_, r);
        const char* p = static_cast<const char*>(LockResource(g));
        return p ? std::string(p, SizeofResource(module_, r)) : std::string();
    }
    HMODULE module_ = nullptr;
};

#pragma pack(push, 2)
// Packing to 2 gives the 14-byte group entry (4 bytes, 2 words, a DWORD and a word) that holds the
// image's resource id.
struct GroupEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

// PNG stores integers big-endian; the casts to uint8_t stop signed chars from spreading their sign
// bit.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint8_t(s[at + 3]);
}

TEST_F(Resources, IconGroupHoldsSixPngImages) {
    const std::string group = resource(RT_GROUP_ICON, 32512);
    // A 6-byte header of three words followed by six 14-byte entries: 6 + 84 = 90 bytes.
    ASSERT_EQ(group.size(), 6u + 6 * sizeof(GroupEntry));
    const WORD* head = reinterpret_cast<const WORD*>(group.data());
    EXPECT_EQ(head[0], 0);
    EXPECT_EQ(head[1], 1);
    ASSERT_EQ(head[2], 6);
    const int sizes[] = {16, 24, 32, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        GroupEntry e;
        std::memcpy(&e, group.data() + 6 + i * sizeof(GroupEntry), sizeof e);
        // A size byte cannot hold 256, so 0 stands for it.
        EXPECT_EQ(e.width, sizes[i] == 256 ? 0 : sizes[i]);
        EXPECT_EQ(e.height, sizes[i] == 256 ? 0 : sizes[i]);
        EXPECT_EQ(e.colors, 0);
        EXPECT_EQ(e.planes, 1);
        EXPECT_EQ(e.bit_count, 32);
        EXPECT_EQ(e.id, i + 1);
        const std::string png = resource(RT_ICON, static_cast<WORD>(i + 1));
        ASSERT_EQ(png.size(), e.bytes) << "image " << i + 1;
        // 33 bytes is the 8-byte signature plus a full IHDR chunk (4 length, 4 type, 13 data, 4
        // checksum), enough to read every field checked below.
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        // After the signature and the 4-byte chunk length; width sits at 16, height at 20, and bit
        // depth and colour type at 24 and 25.
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        EXPECT_EQ(be32(png, 16), std::uint32_t(sizes[i]));
        EXPECT_EQ(be32(png, 20), std::uint32_t(sizes[i]));
        EXPECT_EQ(png[24], 8);  // bits a channel
        EXPECT_EQ(png[25], 6);  // red, green, blue and alpha
    }
}

TEST_F(Resources, ManifestAsksForAdministratorAndCommonControls6) {
    const std::string m = resource(RT_MANIFEST, 1);
    ASSERT_FALSE(m.empty());
    // Each attribute is checked as a substring of the manifest text, not by parsing the XML.
    for (const char* part : {"manifestVersion=\"1.0\"", "xmlns=\"urn:schemas-microsoft-com:asm.v1\"",
                             "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"", "type=\"win32\"",
                             "processorArchitecture=\"*\"", "language=\"*\"", "publicKeyToken=\"6595b64144ccf1df\"",
                             "xmlns=\"urn:schemas-microsoft-com:asm.v3\"", "level=\"requireAdministrator\"",
                             "uiAccess=\"false\""})
        EXPECT_NE(m.find(part), std::string::npos) << part;
    for (const char* absent : {"supportedOS", "dpiAware", "dpiAwareness", "longPathAware", "compatibility"})
        EXPECT_EQ(m.find(absent), std::string::npos) << absent;
    // The program has only one manifest, with id 1.
    EXPECT_EQ(resource(RT_MANIFEST, 2), "");
}

// One block of a version resource: its key, its value bytes and its children.
struct Block {
    std::wstring key;
    std::string value;
    std::vector<Block> children;
};

// Rounds up to a multiple of 4, e.g. 13 gives 16 and 16 stays 16.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Each block starts with three little-endian words (total length, value length, type), then a
// NUL-ended UTF-16 key, padding, the value, more padding and the children, up to `at + length`.
Block parse_block(const std::string& s, std::size_t at, std::size_t& next) {
    const auto word = [&](std::size_t p) { return WORD(std::uint8_t(s[p]) | (std::uint8_t(s[p + 1]) << 8)); };
    const std::size_t length = word(at), value_length = word(at + 2), type = word(at + 4);
    Block b;
    std::size_t p = at + 6;
    while (word(p) != 0) {
        b.key.push_back(static_cast<wchar_t>(word(p)));
        p += 2;
    }
    p = align4(p + 2);
    // For text values (type 1) the length counts UTF-16 units, so 5 units are 10 bytes.
    const std::size_t value_bytes = type == 1 ? value_length * 2 : value_length;
    b.value = s.substr(p, value_bytes);
    p = align4(p + value_bytes);
    while (p < at + length) {
        std::size_t after = 0;
        b.children.push_back(parse_block(s, p, after));
        p = align4(after);
    }
    // The end comes from the block's own length, not from where the child parsing stopped.
    next = at + length;
    return b;
}

std::wstring text_value(const Block& b) {
    // Reads the value as 2-byte wide characters, as wchar_t is on Windows, and drops the trailing
    // NULs.
    std::wstring w(reinterpret_cast<const wchar_t*>(b.value.data()), b.value.size() / 2);
    while (!w.empty() && w.back() == L'\0') w.pop_back();
    return w;
}

TEST_F(Resources, VersionBlock) {
    const std::string raw = resource(RT_VERSION, 1);
    ASSERT_FALSE(raw.empty());
    std::size_t end = 0;
    const Block root = parse_block(raw, 0, end);
    EXPECT_EQ(root.key, L"VS_VERSION_INFO");
    ASSERT_EQ(root.value.size(), sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO f;
    std::memcpy(&f, root.value.data(), sizeof f);
    EXPECT_EQ(f.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(f.dwFileVersionMS, 0x00000001u);
    EXPECT_EQ(f.dwFileVersionLS, 0x00030000u);
    EXPECT_EQ(f.dwProductVersionMS, 0x00000001u);
    EXPECT_EQ(f.dwProductVersionLS, 0x00030000u);
    EXPECT_EQ(f.dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(f.dwFileFlags, 0u);
    EXPECT_EQ(f.dwFileOS, 0x40004u);
    EXPECT_EQ(f.dwFileType, 1u);
    EXPECT_EQ(f.dwFileSubtype, 0u);
    EXPECT_EQ(f.dwFileDateMS, 0u);
    EXPECT_EQ(f.dwFileDateLS, 0u);

    ASSERT_EQ(root.children.size(), 2u);
    const Block& strings = root.children[0];
    EXPECT_EQ(strings.key, L"StringFileInfo");
    ASSERT_EQ(strings.children.size(), 1u);
    const Block& table = strings.children[0];
    EXPECT_EQ(table.key, L"000004b0");
    ASSERT_EQ(table.children.size(), 5u) << "exactly five strings";
    const std::vector<std::pair<std::wstring, std::wstring>> want = {{L"CompanyName", L"velmorant"},
                                                                      {L"FileDescription", L"Velmorant"},
                                                                      {L"FileVersion", L"0.1.3"},
                                                                      {L"ProductName", L"Velmorant"},
                                                                      {L"ProductVersion", L"0.1.3"}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(table.children[i].key, want[i].first);
        EXPECT_EQ(text_value(table.children[i]), want[i].second);
    }
    const Block& vars = root.children[1];
    EXPECT_EQ(vars.key, L"VarFileInfo");
    ASSERT_EQ(vars.children.size(), 1u);
    EXPECT_EQ(vars.children[0].key, L"Translation");
    // Two little-endian words, 0x0000 and 0x04b0, the same digits as the string table's key
    // "000004b0".
    EXPECT_EQ(vars.children[0].value, std::string("\x00\x00\xb0\x04", 4));
}

TEST(DefaultWindowIcon, MadeFromTheProgramsIconGroup) {
    const auto icon = velmorant::shell::window_icon_of_program(PROGRAM);
    ASSERT_TRUE(icon);
    ASSERT_EQ(icon->width, 32u) << "the system's icon size under this test is 32";
    ASSERT_EQ(icon->height, 32u);
    ASSERT_EQ(icon->rgba.size(), 32u * 32 * 4);
    const auto px = [&](int x, int y) {
        // Rows of 32 RGBA pixels, so (16, 11) starts at byte (11 * 32 + 16) * 4 = 1472.
        const auto* p = &icon->rgba[(std::size_t(y) * 32 + x) * 4];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // Every pixel is fully opaque.
    for (std::size_t i = 3; i < icon->rgba.size(); i += 4) ASSERT_EQ(icon->rgba[i], 255) << "pixel " << i / 4;
    // Each channel may differ from the wanted value by at most 8.
    const auto close_to = [](std::array<int, 4> got, std::array<int, 4> want) {
        for (int i = 0; i < 4; ++i)
            if (std::abs(got[i] - want[i]) > 8) return false;
        return true;
    };
    for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
        EXPECT_TRUE(close_to(px(x, y), {0x0B, 0x0B, 0x0C, 255})) << "corner " << x << "," << y;
    EXPECT_TRUE(close_to(px(16, 11), {255, 255, 255, 255})) << "bar";
    EXPECT_TRUE(close_to(px(11, 16), {0xFF, 0x6A, 0x00, 255})) << "arc, left";
    EXPECT_TRUE(close_to(px(16, 21), {0xFF, 0x6A, 0x00, 255})) << "arc, bottom";
}

}  // namespace
