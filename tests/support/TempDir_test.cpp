/*
 * Checks that two TempDirs alive together differ, start empty, and remove nested contents on
 * destruction.
 */
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace al_test {
namespace {

TEST(TempDir, IsFreshAndTakesItsContentsWithIt) {
  std::filesystem::path kept;
  {
    TempDir a;
    TempDir b;
    // Copied out, because the directory object is gone when its path is checked.
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    EXPECT_EQ(a.file("x.wav").parent_path(), a.path());

    std::filesystem::create_directories(a.file("nested/deeper"));
    std::ofstream(a.file("nested/deeper/data.bin")) << "bytes";
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace al_test
