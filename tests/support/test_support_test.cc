// The shared fixtures' own promises that other tests rely on.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::TempDir;

// Path lengths that tests compute from one folder hold for every other:
// neither the counter's digits nor the clock change a name's length.
TEST(TempDirTest, EveryFolderNameHasTheSameLength) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (int i = 0; i < 12; ++i)
    dirs.push_back(std::make_unique<TempDir>(false));
  for (const auto& dir : dirs) {
    EXPECT_EQ(dir->path().size(), dirs[0]->path().size()) << testing::PrintToString(dir->path());
    EXPECT_TRUE(testing_support::IsDirectory(dir->path()));
  }
}

TEST(TempDirTest, FolderGoesWithWhatItHolds) {
  std::wstring path;
  {
    TempDir dir(false);
    path = dir.path();
    testing_support::WriteBytes(dir / L"a\\b\\c.txt", "c");
    SetFileAttributesW((dir / L"a\\b\\c.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  }
  EXPECT_FALSE(testing_support::Exists(path));
}

}  // namespace
