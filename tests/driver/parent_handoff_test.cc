// The hand-off against real processes under Wine.
#include <gtest/gtest.h>

#include "common/run_state.h"
#include "diagnostics/diagnostics.h"
#include "driver/parent_handoff.h"
#include "driver/run_updater.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::LogCapture;
using testing_support::ProgramPath;
using Lines = std::vector<std::wstring>;

// Checks WaitForUpdateParent by its return code, the log lines it writes and, where a child is
// involved, what becomes of that child. The fixture's Start launches a real process and records
// its id and creation time, the pair that tests pass on, exact or altered, to identify the parent.
// The handle it keeps lets a test query the child even after it has ended. Tests with unusable ids
// need no child, and the last one drives the hand-off through RunUpdateSteps instead.
class ParentHandoffTest : public ::testing::Test {
 protected:
  // The run state is shared by the whole test process, so each test starts from a fresh one.
  void SetUp() override { runState = RunState{}; }
  // Children started with "hang" may still be running here; ending one that has already exited
  // just fails without effect.
  void TearDown() override {
    if (process_) {
      TerminateProcess(process_, 0);
      CloseHandle(process_);
    }
  }

  // Starts the test process with |arguments|; keeps its handle.
  void Start(const std::wstring& arguments) {
    process_ = testing_support::StartProgram(
        testing_support::Quote(ProgramPath(L"test_process.exe")) + L" " + arguments, L"", &pid_);
    ASSERT_NE(process_, nullptr);
    created_ = testing_support::CreationTimeOf(process_);
  }

  // Takes the time as a parameter because the reused-id test expects the altered value in the
  // line, not created_.
  std::wstring WaitingLine(uint64_t created) const {
    return L"Waiting for update parent " + std::to_wstring(pid_) + L" (created " +
           std::to_wstring(created) + L").";
  }

  DWORD ExitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }

  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  uint64_t created_ = 0;
};

TEST_F(ParentHandoffTest, ParentAlreadyGone) {
  Start(L"sleep 0");
  ASSERT_EQ(WaitForSingleObject(process_, 10000), WAIT_OBJECT_0);
  {
    // The process object still exists (we hold it): the wait returns at once.
    LogCapture capture;
    EXPECT_EQ(WaitForUpdateParent(pid_, created_), 0u);
    EXPECT_EQ(capture.Lines(), Lines{WaitingLine(created_)});
  }
  // Gone for good: the id no longer opens. Under Wine an ended process
  // still opens for a moment after its last handle is closed.
  CloseHandle(process_);
  // Keeps TearDown from using the closed handle again.
  process_ = nullptr;
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        HANDLE open = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid_);
        if (open == nullptr)
          return GetLastError() == ERROR_INVALID_PARAMETER;
        CloseHandle(open);
        return false;
      },
      10000));
  LogCapture capture;
  EXPECT_EQ(WaitForUpdateParent(pid_, created_), 0u);
  EXPECT_EQ(capture.Lines(), Lines{WaitingLine(created_)});
}

TEST_F(ParentHandoffTest, ParentExitingInTimeIsNotTerminated) {
  Start(L"sleep 2000");
  LogCapture capture;
  EXPECT_EQ(WaitForUpdateParent(pid_, created_), 0u);
  // A running process would give 259 (STILL_ACTIVE) and a terminated one 1067, so 0 proves that
  // the child ended by itself.
  EXPECT_EQ(ExitCode(), 0u);
  EXPECT_EQ(capture.Lines(), Lines{WaitingLine(created_)});
}

TEST_F(ParentHandoffTest, HangingParentIsTerminatedWith1067) {
  Start(L"hang");
  LogCapture capture;
  FILETIME called;
  GetSystemTimeAsFileTime(&called);
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(WaitForUpdateParent(pid_, created_), 0u);
  const ULONGLONG elapsed = GetTickCount64() - start;
  // The zero timeout requires the child to be gone by the time the call returns.
  ASSERT_EQ(WaitForSingleObject(process_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(), 1067u);
  // Ended after the whole first wait of 5 s, not sooner; with room above
  // for a slow machine.
  FILETIME created, exited, kernel, user;
  ASSERT_TRUE(GetProcessTimes(process_, &created, &exited, &kernel, &user));
  // FILETIME counts units of 100 ns, so dividing by 10000 gives milliseconds: 50,000,000 units are
  // 5000 ms, and the bound of 4950 leaves 50 ms for coarse clocks.
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  EXPECT_GE((ticks(exited) - ticks(called)) / 10000, 4950) << "ended before its 5 s were up";
  EXPECT_LE(elapsed, 8000u);
  EXPECT_EQ(capture.Lines(),
            (Lines{WaitingLine(created_), L"Update parent teardown timed out; terminating it."}));
}

TEST_F(ParentHandoffTest, ReusedIdIsLeftRunning) {
  Start(L"hang");
  LogCapture capture;
  // One unit off is the smallest mismatch, so only an exact comparison of the times spares this
  // child.
  EXPECT_EQ(WaitForUpdateParent(pid_, created_ + 1), 0u);
  EXPECT_EQ(WaitForSingleObject(process_, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(capture.Lines(), (Lines{WaitingLine(created_ + 1),
                                    L"Update parent already exited; process id was reused."}));
}

TEST_F(ParentHandoffTest, UnusableArgumentsGive87WithoutALine) {
  LogCapture capture;
  // 87 is ERROR_INVALID_PARAMETER: a zero id, a zero time and the caller's own id are each refused
  // before the waiting line is logged.
  EXPECT_EQ(WaitForUpdateParent(0, 5), 87u);
  EXPECT_EQ(WaitForUpdateParent(5, 0), 87u);
  EXPECT_EQ(WaitForUpdateParent(GetCurrentProcessId(), 5), 87u);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(ParentHandoffTest, RunHandsOffOnlyAfterAnAcceptedFinishProcessAndInstallsAnyway) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    bool handoffValid;
    std::wstring logStart;
  };
  const Case cases[] = {
      // The updater's own id: the hand-off fails with 87, logged with its text.
      {"Accepted", true,
       FormatErrorText(L"Could not finish closing Kestrin; continuing with copy retries.", 87) +
           L"\nUpdate started..\n"},
      // A rejected "-finishprocess" leaves no hand-off at all.
      {"Rejected", false, L"Update started..\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFlags flags;
    flags.updateRequested = true;
    flags.handoffValid = c.handoffValid;
    // Both cases pass the same unusable parent, so handoffValid alone decides whether the failure
    // text appears.
    flags.parentProcessId = GetCurrentProcessId();
    flags.parentCreationTime = 5;
    LogCapture capture;
    RunUpdateSteps(flags);
    std::wstring log;
    for (const auto& line : capture.Lines())
      log += line + L"\n";
    // rfind from position 0 is a prefix test: what the update steps log after the expected start
    // is not checked.
    EXPECT_EQ(log.rfind(c.logStart, 0), 0u) << testing::PrintToString(log);
  }
}

}  // namespace
}  // namespace updater
