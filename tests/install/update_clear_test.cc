#include <gtest/gtest.h>

#include "common/run_state.h"
#include "install/update_clear.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::Exists;
using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

class ClearUpdateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { runState = RunState{}; }
  TempDir dir_;
};

TEST_F(ClearUpdateFolderTest, RemovesBothPlacesAndTheEmptyFolder) {
  WriteBytes(L"kupdates\\temp\\deep\\er\\file.txt", "x");
  WriteBytes(L"kupdates\\ready\\file.txt", "x");
  SetFileAttributesW(L"kupdates\\ready\\file.txt", FILE_ATTRIBUTE_READONLY);
  LogCapture capture;
  ClearUpdateFolder();
  EXPECT_FALSE(Exists(L"kupdates"));
  EXPECT_EQ(capture.Lines(), (Lines{L"Fully clearing path 'kupdates\\ready'..",
                                    L"Fully clearing path 'kupdates\\temp'.."}));
}

TEST_F(ClearUpdateFolderTest, MissingPlacesAreLoggedAndOtherContentKept) {
  WriteBytes(L"kupdates\\temp\\file.txt", "x");
  WriteBytes(L"kupdates\\other\\keep.txt", "keep");
  LogCapture capture;
  ClearUpdateFolder();
  EXPECT_FALSE(Exists(L"kupdates\\temp"));
  EXPECT_TRUE(Exists(L"kupdates\\other\\keep.txt"));
  EXPECT_EQ(capture.Lines(),
            (Lines{L"Fully clearing path 'kupdates\\ready'..", L"Error: failed to clear path! :(",
                   L"Fully clearing path 'kupdates\\temp'.."}));
}

TEST_F(ClearUpdateFolderTest, NothingThereGivesTwoErrorLinesAndNoDialog) {
  LogCapture capture;
  ClearUpdateFolder();
  EXPECT_EQ(capture.Lines(),
            (Lines{L"Fully clearing path 'kupdates\\ready'..", L"Error: failed to clear path! :(",
                   L"Fully clearing path 'kupdates\\temp'..", L"Error: failed to clear path! :("}));
}

TEST_F(ClearUpdateFolderTest, FileHeldOpenKeepsTheFolder) {
  WriteBytes(L"kupdates\\temp\\held.txt", "x");
  HANDLE holder = CreateFileW(L"kupdates\\temp\\held.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  LogCapture capture;
  ClearUpdateFolder();
  CloseHandle(holder);
  EXPECT_TRUE(Exists(L"kupdates\\temp\\held.txt"));
  EXPECT_EQ(capture.Lines().back(), L"Error: failed to clear path! :(");
}

TEST_F(ClearUpdateFolderTest, WithoutLogTheFoldersGoTheSameWay) {
  WriteBytes(L"kupdates\\ready\\file.txt", "x");
  ClearUpdateFolder();
  EXPECT_FALSE(Exists(L"kupdates"));
}

}  // namespace
}  // namespace updater
