// The shared fixtures' own promises that other tests rely on.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::ProcessRef;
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

// Wine gives an ended process's id to the next process at once, and the
// prefix's services keep ids of long-gone parents: a process whose parent id
// is a process's id is its child only when it was created while that
// process ran.
TEST(ChildrenOfTest, CountsOnlyWhatWasStartedWhileTheParentRan) {
  TempDir dir(false);
  DWORD childId = 0;
  HANDLE child = testing_support::StartProgram(
      testing_support::Quote(testing_support::ProgramPath(L"test_process.exe")) + L" hang",
      dir.path(), &childId);
  ASSERT_NE(child, nullptr);
  const ProcessRef self = testing_support::CurrentProcessRef();
  const uint64_t born = testing_support::CreationTimeOf(child);
  EXPECT_EQ(testing_support::ChildrenOf(self).count(childId), 1u);
  // The child's parent id named other processes: one that got the id after
  // the child was started, and one that had ended before.
  for (const ProcessRef& other :
       {ProcessRef{self.id, born + 1, 0}, ProcessRef{self.id, 1, born - 1}}) {
    SCOPED_TRACE(testing::Message() << "created " << other.created << ", ended " << other.exited);
    EXPECT_EQ(testing_support::ChildrenOf(other).count(childId), 0u);
    testing_support::ExpectRunLeftNothingBehind(other, dir.path(), dir.path(), 0);
    EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a process that is not the run's own was ended";
  }
  TerminateProcess(child, 0);
  WaitForSingleObject(child, 20000);
  CloseHandle(child);
}

}  // namespace
