// The packer, a program of the build machine, run on folders made by the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using velmorant::testing::read_file;

TEST(AssetTable, PackerWorksWithoutTheScripts) {
    velmorant::testing::TempDir dir;
    fs::create_directories(dir.path() / "ui" / "deep");
    std::ofstream(dir.path() / "ui" / "index.html") << "<p>@VELMORANT_CABINET@</p>";
    std::ofstream(dir.path() / "ui" / "deep" / "x.bin") << "@VELMORANT_CABINET@";
    const fs::path out = dir.path() / "table.cpp";
    // --function names the generated function, --replace substitutes the token in the packed
    // files, and the last argument is the folder to pack.
    const std::string cmd = std::string(VELMORANT_PACKER) + " --out " + out.string() +
                            " --function t --replace @VELMORANT_CABINET@=https://c.example " +
                            (dir.path() / "ui").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string src = read_file(out);
    // Entries are keyed by their path inside the packed folder with a leading slash, nested
    // folders included.
    EXPECT_NE(src.find("\"/index.html\""), std::string::npos);
    EXPECT_NE(src.find("\"/deep/x.bin\""), std::string::npos);
    // The folder holds no scripts, so the table of script hashes has length zero.
    EXPECT_NE(src.find("std::span<const CspHash>(script_hashes, 0)"), std::string::npos);
    // An empty folder still makes a table.
    fs::create_directories(dir.path() / "empty");
    // Writes over the same output file, so the next check sees only the empty folder's table.
    const std::string cmd2 = std::string(VELMORANT_PACKER) + " --out " + out.string() + " --function t " +
                             (dir.path() / "empty").string();
    ASSERT_EQ(std::system(cmd2.c_str()), 0);
    EXPECT_NE(read_file(out).find("std::span<const AssetEntry>(entries, 0)"), std::string::npos);
}

}  // namespace
