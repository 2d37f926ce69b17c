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
// installs the file. The holder is a handle without write sharing, or the
// running client itself, which lets go when it ends.
enum class Holder { Handle, RunningClient };

class WholeFileInUseTest : public ::testing::TestWithParam<Holder> {};

TEST_P(WholeFileInUseTest, HeldClientAsksWithItsCodeAndRetryInstallsIt) {
  ASSERT_TRUE(testing_support::RequireDisplay());
  runState = RunState{};
  TempDir dir;
  const std::wstring client = dir / L"app\\Kestrin.exe";
  WriteBytes(L"kupdates\\ready\\Kestrin.exe", kNewClient);
  struct Context {
    HANDLE holder = INVALID_HANDLE_VALUE;  // a handle, or the running client's process
    bool process = false;
    std::wstring app;
    std::wstring client;
    std::string old;
    int pauses = 0;
    size_t filesWhileHeld = 0;
    bool oldWhole = true;
  } context;
  context.app = dir / L"app";
  context.client = client;
  if (GetParam() == Holder::Handle) {
    WriteBytes(client, kOldClient);
    context.holder = CreateFileW(client.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  } else {
    testing_support::MakeDirs(context.app);
    ASSERT_TRUE(CopyFileW(testing_support::ProgramPath(L"test_process.exe").c_str(), client.c_str(),
                          FALSE));
    context.holder =
        testing_support::StartProgram(testing_support::Quote(client) + L" hang", dir.path());
    context.process = true;
  }
  ASSERT_TRUE(context.holder != INVALID_HANDLE_VALUE && context.holder != nullptr);
  context.old = ReadBytes(client);
  UpdatePlan plan;
  plan.sources = {L"kupdates\\ready\\Kestrin.exe"};
  plan.destinations = {client};
  CopyRetryPolicy policy;
  policy.triesPerSeries = 3;
  policy.context = &context;
  policy.pause = [](void* raw, DWORD) {
    auto* held = static_cast<Context*>(raw);
    held->filesWhileHeld = std::max(held->filesWhileHeld, ListTree(held->app).size());
    held->oldWhole = held->oldWhole && ReadBytes(held->client) == held->old;
    if (++held->pauses != 3)
      return;
    // The client lets go before the box is answered.
    if (held->process) {
      TerminateProcess(held->holder, 0);
      WaitForSingleObject(held->holder, 20000);
    }
    CloseHandle(held->holder);
  };
  BoxAnswerer answerer(L"Update error!", kCopyBox, {IDRETRY});
  EXPECT_TRUE(ApplyUpdate(plan, policy));
  EXPECT_EQ(answerer.Texts(),
            Lines{FormatErrorText(L"Failed to update Kestrin :(\nCould not copy:\n"
                                  L"kupdates\\ready\\Kestrin.exe\nTo:\n" +
                                      client,
                                  ERROR_SHARING_VIOLATION)});
  // While it was held, the old client stayed whole and nothing stood beside it.
  EXPECT_EQ(context.filesWhileHeld, 1u);
  EXPECT_TRUE(context.oldWhole);
  EXPECT_EQ(ReadBytes(client), kNewClient);
  EXPECT_EQ(ListTree(context.app).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Holders,
                         WholeFileInUseTest,
                         ::testing::Values(Holder::Handle, Holder::RunningClient),
                         [](const ::testing::TestParamInfo<Holder>& info) {
                           return std::string(info.param == Holder::Handle ? "Handle"
                                                                           : "RunningClient");
                         });

}  // namespace
}  // namespace updater
