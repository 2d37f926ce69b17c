#include <gtest/gtest.h>

#include <set>

#include "common/run_state.h"
#include "install/update_scan.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::Exists;
using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

class UpdateScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runState = RunState{};
    runState.targetDir = L"C:\\App\\";
    runState.updaterPath = L"C:\\App\\Updater.exe";
    runState.clientExeName = L"Kestrin.exe";
  }

  // Scans with the layout of "kupdates\ready" as the root, unless the marker
  // has been written.
  ScanOutcome Scan() {
    LogCapture capture;
    const UpdateLayout layout =
        Exists(L"kupdates\\temp\\ready")
            ? UpdateLayout{L"kupdates\\temp", L"kupdates\\temp\\kdata", L"kupdates\\temp\\ready"}
            : UpdateLayout{L"kupdates\\ready", L"kupdates\\ready\\kdata", L"kupdates\\temp\\ready"};
    plan_ = UpdatePlan{};
    const ScanOutcome outcome = ScanUpdateTree(layout, plan_);
    lines_ = capture.Lines();
    return outcome;
  }

  TempDir dir_;
  UpdatePlan plan_;
  Lines lines_;
};

TEST_F(UpdateScanTest, NoUpdateFolderIsAbsentAndLogsNothing) {
  EXPECT_EQ(Scan(), ScanOutcome::UpdateAbsent);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(UpdateScanTest, EmptyRootIsACompleteEmptyPlan) {
  MakeDirs(L"kupdates\\ready");
  EXPECT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_TRUE(plan_.directories.empty() && plan_.sources.empty() && plan_.destinations.empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(UpdateScanTest, WalksBreadthFirst) {
  // a holds x and c, b holds y, c holds z: c is listed only after b, so z
  // comes after y whatever order each single listing returns.
  WriteBytes(L"kupdates\\ready\\a\\x", "x");
  WriteBytes(L"kupdates\\ready\\a\\c\\z", "z");
  WriteBytes(L"kupdates\\ready\\b\\y", "y");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  ASSERT_EQ(plan_.directories.size(), 3u);
  EXPECT_EQ(plan_.directories[2], L"C:\\App\\a\\c\\");
  EXPECT_EQ(std::set<std::wstring>(plan_.directories.begin(), plan_.directories.begin() + 2),
            (std::set<std::wstring>{L"C:\\App\\a\\", L"C:\\App\\b\\"}));
  ASSERT_EQ(plan_.sources.size(), 3u);
  EXPECT_EQ(plan_.sources[2], L"kupdates\\ready\\a\\c\\z");
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(plan_.destinations[i], L"C:\\App\\" + plan_.sources[i].substr(15));

  // The log follows the walk: each folder's lines come after its parsing line.
  const auto at = [&](const std::wstring& line) {
    const auto it = std::find(lines_.begin(), lines_.end(), line);
    EXPECT_NE(it, lines_.end()) << testing::PrintToString(line);
    return it - lines_.begin();
  };
  EXPECT_EQ(lines_.size(), 9u);
  EXPECT_LT(at(L"Added dir 'kupdates\\ready\\b' in update tree.."),
            at(L"Parsing dir 'C:\\App\\a\\' in update tree.."));
  EXPECT_LT(at(L"Parsing dir 'C:\\App\\a\\' in update tree.."),
            at(L"Added dir 'kupdates\\ready\\a\\c' in update tree.."));
  EXPECT_LT(at(L"Added file 'kupdates\\ready\\b\\y' to be copied to 'C:\\App\\b\\y'"),
            at(L"Parsing dir 'C:\\App\\a\\c\\' in update tree.."));
  EXPECT_LT(at(L"Parsing dir 'C:\\App\\a\\c\\' in update tree.."),
            at(L"Added file 'kupdates\\ready\\a\\c\\z' to be copied to 'C:\\App\\a\\c\\z'"));
}

TEST_F(UpdateScanTest, DataFolderIsSkippedInExactCaseAtTheRootOnly) {
  WriteBytes(L"kupdates\\ready\\kdata\\version", "v");
  WriteBytes(L"kupdates\\ready\\sub\\kdata\\nested", "n");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_EQ(
      std::count(lines_.begin(), lines_.end(), L"Skipped 'kdata' path 'kupdates\\ready\\kdata'"),
      1);
  EXPECT_EQ(plan_.destinations, Lines{L"C:\\App\\sub\\kdata\\nested"});

  // The file system folds case, so KDATA stands alone in its own update.
  testing_support::RemoveTree(L"kupdates");
  WriteBytes(L"kupdates\\ready\\KDATA\\keep", "k");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_EQ(plan_.directories, Lines{L"C:\\App\\KDATA\\"});
  EXPECT_EQ(plan_.destinations, Lines{L"C:\\App\\KDATA\\keep"});
}

TEST_F(UpdateScanTest, DataFolderRuleAlsoSkipsAFileNamedKdata) {
  WriteBytes(L"kupdates\\ready\\kdata", "not a folder");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_EQ(lines_, Lines{L"Skipped 'kdata' path 'kupdates\\ready\\kdata'"});
  EXPECT_TRUE(plan_.sources.empty());
}

TEST_F(UpdateScanTest, ReadyFileIsSkippedOnlyAsTheMarker) {
  WriteBytes(L"kupdates\\temp\\ready", "");
  WriteBytes(L"kupdates\\temp\\sub\\ready", "r");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), L"Skipped ready file 'kupdates\\temp\\ready'"),
            lines_.end());
  EXPECT_EQ(plan_.sources, Lines{L"kupdates\\temp\\sub\\ready"});

  // With "kupdates\ready" as the root, its own "ready" file is an ordinary file.
  testing_support::RemoveTree(L"kupdates");
  WriteBytes(L"kupdates\\ready\\ready", "r");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_EQ(plan_.destinations, Lines{L"C:\\App\\ready"});
}

TEST_F(UpdateScanTest, UpdaterInAnyCaseRejectsAndClearsTheUpdate) {
  WriteBytes(L"kupdates\\ready\\a.txt", "a");
  WriteBytes(L"kupdates\\ready\\UPDATER.EXE", "evil");
  WriteBytes(L"kupdates\\keep.txt", "stays");
  EXPECT_EQ(Scan(), ScanOutcome::ScanFailed);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                      L"Error: bad update, has Updater.exe! 'C:\\App\\UPDATER.EXE' equal "
                      L"'C:\\App\\Updater.exe'"),
            lines_.end());
  EXPECT_FALSE(Exists(L"kupdates\\ready"));
  EXPECT_TRUE(Exists(L"kupdates\\keep.txt"));
}

TEST_F(UpdateScanTest, UpdaterOfAnotherTargetIsOrdinary) {
  runState.targetDir = L"D:\\Other\\";
  WriteBytes(L"kupdates\\ready\\UPDATER.EXE", "fine");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_EQ(plan_.destinations, Lines{L"D:\\Other\\UPDATER.EXE"});
}

TEST_F(UpdateScanTest, ClientRuleTable) {
  struct Case {
    const wchar_t* clientExeName;
    const wchar_t* rootFile;
    Lines destinations;
    bool logged;
  };
  const Case cases[] = {
      {L"Kestrin.exe",
       L"Kestrin.exe",
       {L"C:\\App\\Kestrin.exe", L"C:\\App\\sub\\Kestrin.exe"},
       false},
      {L"Other.exe", L"kestrin.EXE", {L"C:\\App\\Other.exe", L"C:\\App\\sub\\Kestrin.exe"}, true},
      {L"kestrin.exe",
       L"Kestrin.exe",
       {L"C:\\App\\kestrin.exe", L"C:\\App\\sub\\Kestrin.exe"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.clientExeName)));
    testing_support::RemoveTree(L"kupdates");
    runState.clientExeName = c.clientExeName;
    WriteBytes(std::wstring(L"kupdates\\ready\\") + c.rootFile, "client");
    WriteBytes(L"kupdates\\ready\\sub\\Kestrin.exe", "not the client");
    ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
    EXPECT_EQ(plan_.destinations, c.destinations);
    const std::wstring line = std::wstring(L"Target binary found: 'C:\\App\\") + c.rootFile +
                              L"', changing to 'C:\\App\\" + c.clientExeName + L"'";
    EXPECT_EQ(std::find(lines_.begin(), lines_.end(), line) != lines_.end(), c.logged);
  }
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

TEST_F(UpdateScanTest, UnlistableRootShowsTheBoxAndClears) {
  if (!testing_support::RequireDisplay())
    return;
  // A file where the update root belongs cannot be listed as a folder.
  WriteBytes(L"kupdates\\ready", "not a folder");
  WriteBytes(L"kupdates\\temp\\left.txt", "x");
  testing_support::BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK});
  EXPECT_EQ(Scan(), ScanOutcome::ScanFailed);
  EXPECT_EQ(lines_[0], L"Error: failed to find update files :(");
  ASSERT_EQ(answerer.Texts().size(), 1u);
  EXPECT_EQ(answerer.Texts()[0].rfind(L"Failed to find update files\nError code: ", 0), 0u);
  EXPECT_FALSE(Exists(L"kupdates\\temp"));
}

}  // namespace
}  // namespace updater
