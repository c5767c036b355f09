// Writing and reading the program's own files: new files only, whole replacements, regular
// files only.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/support.hpp"

namespace velmorant::platform {
namespace {

using testing::files_in;
using testing::read_file;
using testing::TempDir;

TEST(CreatePrivateFile, MakesANewFileAndNeverWritesOneThatIsThere) {
    TempDir dir;
    const auto path = dir.path() / "f";
    ASSERT_TRUE(create_private_file(path, "first"));
    EXPECT_EQ(read_file(path), "first");
    EXPECT_FALSE(create_private_file(path, "second"));
    EXPECT_EQ(read_file(path), "first");
    EXPECT_FALSE(create_private_file(dir.path() / "missing folder" / "f", "x"));
}

TEST(WriteFileAtomically, ReplacesOrKeepsTheTargetAndLeavesNoOtherFile) {
    TempDir dir;
    const auto target = dir.path() / "state.json";
    EXPECT_TRUE(write_file_atomically(target, "one", /*replace=*/false));
    EXPECT_EQ(read_file(target), "one");
    EXPECT_FALSE(write_file_atomically(target, "two", /*replace=*/false));
    EXPECT_EQ(read_file(target), "one");
    EXPECT_TRUE(write_file_atomically(target, "three"));
    EXPECT_EQ(read_file(target), "three");
    EXPECT_TRUE(write_file_atomically(target, ""));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomically, AFolderInThePlaceOfTheTargetFailsAndLeavesNoOtherFile) {
    TempDir dir;
    fs::create_directories(dir.path() / "state.json" / "inside");
    EXPECT_FALSE(write_file_atomically(dir.path() / "state.json", "x"));
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(ReadRegularFile, ReadsFilesWholeAndNothingElse) {
    TempDir dir;
    const std::string bytes("a\0\xFF\r\nb", 6);
    ASSERT_TRUE(write_file_atomically(dir.path() / "f", bytes));
    EXPECT_EQ(read_regular_file(dir.path() / "f"), bytes);
    const std::string big(1 << 20, 'x');
    ASSERT_TRUE(write_file_atomically(dir.path() / "big", big));
    EXPECT_EQ(read_regular_file(dir.path() / "big"), big);
    EXPECT_FALSE(read_regular_file(dir.path() / "missing"));
    EXPECT_FALSE(read_regular_file(dir.path()));
}

}  // namespace
}  // namespace velmorant::platform
