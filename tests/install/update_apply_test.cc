#include <gtest/gtest.h>

#include <thread>

#include "diagnostics/diagnostics.h"
#include "common/run_state.h"
#include "install/install.h"
#include "install/update_apply.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::BoxAnswerer;
using testing_support::Exists;
using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

// Ten quick tries a series: the loop is the same, the test is not ten
// seconds long per series.
CopyRetryPolicy QuickRetries() {
  CopyRetryPolicy policy;
  policy.triesPerSeries = 10;
  policy.pauseMs = 10;
  return policy;
}

class ApplyUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runState = RunState{};
    target_ = dir_.path() + L"install\\";
    runState.targetDir = target_;
    MakeDirs(target_);
    WriteBytes(L"kupdates\\ready\\new.txt", "new");
  }

  UpdatePlan Plan(Lines directories, Lines files) {
    UpdatePlan plan;
    for (auto& d : directories)
      plan.directories.push_back(target_ + d);
    for (auto& f : files) {
      plan.sources.push_back(L"kupdates\\ready\\" + f);
      plan.destinations.push_back(target_ + f);
    }
    return plan;
  }

  TempDir dir_;
  std::wstring target_;
};

TEST_F(ApplyUpdateTest, EmptyPlanSucceedsAndClears) {
  LogCapture capture;
  EXPECT_TRUE(ApplyUpdate(UpdatePlan{}, QuickRetries()));
  EXPECT_FALSE(Exists(L"kupdates"));
  const Lines lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], L"Update succeed! Clearing folder..");
}

TEST_F(ApplyUpdateTest, FoldersAreForcedAndFilesOverwritten) {
  WriteBytes(L"kupdates\\ready\\a\\b\\deep.txt", "deep");
  WriteBytes(target_ + L"new.txt", "old content that is longer");
  MakeDirs(target_ + L"a");  // exists already
  LogCapture capture;
  EXPECT_TRUE(
      ApplyUpdate(Plan({L"a\\", L"a\\b\\"}, {L"new.txt", L"a\\b\\deep.txt"}), QuickRetries()));
  EXPECT_EQ(ReadBytes(target_ + L"new.txt"), "new");
  EXPECT_EQ(ReadBytes(target_ + L"a\\b\\deep.txt"), "deep");
  const Lines lines = capture.Lines();
  const Lines head(lines.begin(), lines.begin() + 6);
  EXPECT_EQ(head, (Lines{
                      L"Forcing dir '" + target_ + L"a\\'..",
                      L"Already exists!",
                      L"Forcing dir '" + target_ + L"a\\b\\'..",
                      L"Copying file 'kupdates\\ready\\new.txt' to '" + target_ + L"new.txt'..",
                      L"Copying file 'kupdates\\ready\\a\\b\\deep.txt' to '" + target_ +
                          L"a\\b\\deep.txt'..",
                      L"Update succeed! Clearing folder..",
                  }));
}

TEST_F(ApplyUpdateTest, UncreatableFolderShowsBoxClearsAndFails) {
  if (!testing_support::RequireDisplay())
    return;
  BoxAnswerer answerer(L"Update error!", {IDOK});
  LogCapture capture;
  // The parent does not exist and is not in the plan: error 3.
  EXPECT_FALSE(ApplyUpdate(Plan({L"missing\\child\\"}, {L"new.txt"}), QuickRetries()));
  EXPECT_FALSE(Exists(L"kupdates"));
  EXPECT_FALSE(Exists(target_ + L"new.txt"));
  ASSERT_EQ(answerer.Texts().size(), 1u);
  EXPECT_EQ(answerer.Texts()[0], FormatErrorText(L"Failed to create directory", 3));
  const Lines lines = capture.Lines();
  EXPECT_EQ(lines[1], L"Error: failed to create dir '" + target_ + L"missing\\child\\'..");
}

TEST_F(ApplyUpdateTest, FileReleasedDuringASeriesIsCopiedWithoutABox) {
  WriteBytes(target_ + L"new.txt", "old");
  HANDLE holder = CreateFileW((target_ + L"new.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  std::thread release([holder] {
    Sleep(2000);
    CloseHandle(holder);
  });
  LogCapture capture;
  // The run's own policy: a series of 100 tries 100 ms apart outlasts the hold.
  EXPECT_TRUE(ApplyUpdate(Plan({}, {L"new.txt"})));
  release.join();
  EXPECT_EQ(ReadBytes(target_ + L"new.txt"), "new");
  const Lines lines = capture.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::wstring& l) { return l.rfind(L"Copying file", 0) == 0; }),
            1);
}

TEST_F(ApplyUpdateTest, FileHeldForGoodAsksRetryThenCancelKeepsEarlierFiles) {
  if (!testing_support::RequireDisplay())
    return;
  WriteBytes(L"kupdates\\ready\\first.txt", "first");
  WriteBytes(target_ + L"new.txt", "old");
  HANDLE holder = CreateFileW((target_ + L"new.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  BoxAnswerer answerer(L"Update error!", {IDRETRY, IDCANCEL});
  LogCapture capture;
  EXPECT_FALSE(ApplyUpdate(Plan({}, {L"first.txt", L"new.txt"}), QuickRetries()));
  CloseHandle(holder);

  EXPECT_EQ(ReadBytes(target_ + L"first.txt"), "first") << "copied before the failure, kept";
  EXPECT_EQ(ReadBytes(target_ + L"new.txt"), "old");
  EXPECT_FALSE(Exists(L"kupdates"));
  const std::wstring text = FormatErrorText(
      L"Failed to update Kestrin :(\nCould not copy:\nkupdates\\ready\\new.txt\nTo:\n" + target_ +
          L"new.txt",
      ERROR_SHARING_VIOLATION);
  EXPECT_EQ(answerer.Texts(), (Lines{text, text}));
  const Lines lines = capture.Lines();
  const std::wstring copying =
      L"Copying file 'kupdates\\ready\\new.txt' to '" + target_ + L"new.txt'..";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), copying), 2) << "Retry starts a new series";
  // The box text spans several lines of the log; it is logged before each box.
  std::wstring log;
  for (const auto& line : lines)
    log += line + L"\n";
  size_t logged = 0;
  for (size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + 1))
    ++logged;
  EXPECT_EQ(logged, 2u);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), L"Update succeed! Clearing folder.."),
            lines.end());
}

TEST_F(ApplyUpdateTest, FileWhereAFolderBelongsFailsItsCopies) {
  if (!testing_support::RequireDisplay())
    return;
  WriteBytes(L"kupdates\\ready\\a\\in.txt", "in");
  WriteBytes(target_ + L"a", "a file, not a folder");
  BoxAnswerer answerer(L"Update error!", {IDCANCEL});
  LogCapture capture;
  EXPECT_FALSE(ApplyUpdate(Plan({L"a\\"}, {L"a\\in.txt"}), QuickRetries()));
  const Lines lines = capture.Lines();
  EXPECT_EQ(lines[0], L"Forcing dir '" + target_ + L"a\\'..");
  EXPECT_EQ(lines[1], L"Already exists!");
  EXPECT_EQ(answerer.Texts().size(), 1u);
}

class InstallUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runState = RunState{};
    runState.targetDir = dir_.path() + L"install\\";
    runState.updaterPath = runState.targetDir + L"Updater.exe";
    runState.clientExeName = L"Kestrin.exe";
    MakeDirs(runState.targetDir);
  }
  TempDir dir_;
};

TEST_F(InstallUpdateTest, NoUpdateFolderIsSuccessWithTwoLines) {
  LogCapture capture;
  EXPECT_TRUE(InstallUpdate());
  EXPECT_EQ(capture.Lines(),
            (Lines{L"Update started..", L"Could not open version file to update registry :("}));
}

TEST_F(InstallUpdateTest, RejectedUpdateIsFailure) {
  WriteBytes(L"kupdates\\ready\\updater.exe", "x");
  EXPECT_FALSE(InstallUpdate());
  EXPECT_FALSE(Exists(runState.targetDir + L"updater.exe"));
}

}  // namespace
}  // namespace updater
