// A copy that fails part-way leaves the destination whole: the old file or
// the new one, never a torn one, and no temporary file beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/run_state.h"
#include "diagnostics/diagnostics.h"
#include "install/update_apply.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::BoxAnswerer;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

constexpr UINT kCopyBox = MB_ICONERROR | MB_RETRYCANCEL;
const std::string kOldClient = "old client " + std::string(4096, 'o');
const std::string kNewClient = std::string(1 << 20, 'n');  // more than the disk has free

// What the user does once the disk is full.
struct FullDiskRow {
  const char* name;
  int answer;            // on the copy's box
  bool freeBeforeRetry;  // space is freed before the box is answered
};

void PrintTo(const FullDiskRow& row, std::ostream* os) {
  *os << row.name;
}

class WholeFileTest : public ::testing::TestWithParam<FullDiskRow> {
 protected:
  void SetUp() override { runState = RunState{}; }

  // The update: Kestrin.exe between two small files.
  UpdatePlan Plan(const std::wstring& install) {
    WriteBytes(L"kupdates\\ready\\a.txt", "new a");
    WriteBytes(L"kupdates\\ready\\Kestrin.exe", kNewClient);
    WriteBytes(L"kupdates\\ready\\z.txt", "new z");
    UpdatePlan plan;
    for (const wchar_t* name : {L"a.txt", L"Kestrin.exe", L"z.txt"}) {
      plan.sources.push_back(std::wstring(L"kupdates\\ready\\") + name);
      plan.destinations.push_back(install + name);
    }
    return plan;
  }

  // Frees the disk in the pause after the first series' last try.
  static void Pause(void* context, DWORD) {
    auto* test = static_cast<WholeFileTest*>(context);
    if (++test->pauses_ == kTries && GetParam().freeBeforeRetry)
      DeleteFileW(test->filler_.c_str());
  }

  static constexpr int kTries = 3;
  TempDir dir_;
  std::wstring filler_;
  int pauses_ = 0;
};

TEST_P(WholeFileTest, FullDiskLeavesTheOldClientWhole) {
  const FullDiskRow& row = GetParam();
  ASSERT_TRUE(testing_support::RequireDisplay());
  testing_support::FullDisk disk;
  ASSERT_TRUE(disk.ok());
  const std::wstring install = disk.path();
  WriteBytes(install + L"a.txt", "old a");
  WriteBytes(install + L"Kestrin.exe", kOldClient);
  WriteBytes(install + L"z.txt", "old z");
  // The space freed later: a file of its own, beside what Fill leaves.
  filler_ = install + L"filler.bin";
  WriteBytes(filler_, std::string(2 << 20, 'f'));
  disk.Fill(64 * 1024);

  CopyRetryPolicy policy;
  policy.triesPerSeries = kTries;
  policy.pause = Pause;
  policy.context = this;
  BoxAnswerer answerer(L"Update error!", kCopyBox, {row.answer});
  const bool installed = ApplyUpdate(Plan(install), policy);

  ASSERT_EQ(answerer.Texts().size(), 1u);
  EXPECT_EQ(answerer.Texts()[0], FormatErrorText(L"Failed to update Kestrin :(\nCould not copy:\n"
                                                 L"kupdates\\ready\\Kestrin.exe\nTo:\n" +
                                                     install + L"Kestrin.exe",
                                                 ERROR_DISK_FULL));
  EXPECT_EQ(installed, row.answer == IDRETRY);
  EXPECT_EQ(ReadBytes(install + L"a.txt"), "new a");
  EXPECT_EQ(ReadBytes(install + L"Kestrin.exe"), installed ? kNewClient : kOldClient);
  EXPECT_EQ(ReadBytes(install + L"z.txt"), installed ? "new z" : "old z");
  // Nothing but the install and the fillers: no temporary file stays.
  for (const auto& [path, content] : ListTree(install))
    EXPECT_TRUE(path == L"a.txt" || path == L"Kestrin.exe" || path == L"z.txt" ||
                path.find(L"fill") != std::wstring::npos)
        << testing::PrintToString(path);

  if (!installed) {
    // Once there is room, the same update goes in whole.
    DeleteFileW(filler_.c_str());
    EXPECT_TRUE(ApplyUpdate(Plan(install), policy));
    EXPECT_EQ(ReadBytes(install + L"Kestrin.exe"), kNewClient);
    EXPECT_EQ(ReadBytes(install + L"z.txt"), "new z");
  }
}

const FullDiskRow kFullDiskRows[] = {
    {"CancelKeepsTheOldClient", IDCANCEL, false},
    {"RetryAfterSpaceIsFreedInstallsIt", IDRETRY, true},
};

INSTANTIATE_TEST_SUITE_P(Answers,
                         WholeFileTest,
                         ::testing::ValuesIn(kFullDiskRows),
                         [](const ::testing::TestParamInfo<FullDiskRow>& info) {
                           return std::string(info.param.name);
                         });

// A destination in use: the same box and code as a copy over it would
// meet, no temporary file while it waits, and Retry once it is free
// installs the file.
TEST(WholeFileInUseTest, HeldClientAsksWithItsCodeAndRetryInstallsIt) {
  ASSERT_TRUE(testing_support::RequireDisplay());
  runState = RunState{};
  TempDir dir;
  WriteBytes(L"app\\Kestrin.exe", kOldClient);
  WriteBytes(L"kupdates\\ready\\Kestrin.exe", kNewClient);
  HANDLE holder = CreateFileW((dir / L"app\\Kestrin.exe").c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  UpdatePlan plan;
  plan.sources = {L"kupdates\\ready\\Kestrin.exe"};
  plan.destinations = {dir / L"app\\Kestrin.exe"};
  struct Context {
    HANDLE holder;
    std::wstring app;
    int pauses = 0;
    size_t filesWhileHeld = 0;
  } context{holder, dir / L"app"};
  CopyRetryPolicy policy;
  policy.triesPerSeries = 3;
  policy.context = &context;
  policy.pause = [](void* raw, DWORD) {
    auto* held = static_cast<Context*>(raw);
    held->filesWhileHeld = std::max(held->filesWhileHeld, ListTree(held->app).size());
    if (++held->pauses == 3)
      CloseHandle(held->holder);  // the client lets go before the box is answered
  };
  BoxAnswerer answerer(L"Update error!", kCopyBox, {IDRETRY});
  EXPECT_TRUE(ApplyUpdate(plan, policy));
  EXPECT_EQ(answerer.Texts(),
            Lines{FormatErrorText(L"Failed to update Kestrin :(\nCould not copy:\n"
                                  L"kupdates\\ready\\Kestrin.exe\nTo:\n" +
                                      (dir / L"app\\Kestrin.exe"),
                                  ERROR_SHARING_VIOLATION)});
  EXPECT_EQ(context.filesWhileHeld, 1u);
  EXPECT_EQ(ReadBytes(L"app\\Kestrin.exe"), kNewClient);
  EXPECT_EQ(ListTree(dir / L"app").size(), 1u);
}

}  // namespace
}  // namespace updater
