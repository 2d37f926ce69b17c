// An ordinary user who owns the working directory attacks the two files
// that the updater writes there, the debug log and the shell link: a link
// to the victim's file stands at each name the updater will write, and a
// folder beside it trades places with a link to the victim's folder as
// fast as a process can (Wine's open by id searches the folder's tree by
// name, and a listing shows a file link with its target's id: a search
// that enters the swapped folder finds the victim). The attacker is a
// plain Unix process of the test user, as in the race table of the
// installation; every try is one opening of the log, or one relaunch, and
// the victim must be unchanged after all of them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/run_state.h"
#include "diagnostics/diagnostics.h"
#include "driver/client_launch.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::ListTree;
using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::UnixPath;
using testing_support::WriteBytes;

constexpr char kSecret[] = "the victim's secret";

struct SwapRow {
  const char* name;
  bool log;  // the debug log's names, else the shell link's
  int tries;
};

void PrintTo(const SwapRow& row, std::ostream* os) {
  *os << row.name;
}

// The log's time of try |i|: a second of its own, so that every try meets
// a link at the name it is first given.
SYSTEMTIME TryTime(int i) {
  return testing_support::TimeAt(2001, 2, 3, 4, 5 + i / 60, i % 60);
}

class CreatedFileSwapTest : public ::testing::TestWithParam<SwapRow> {
 protected:
  void SetUp() override {
    runState = RunState{};
    WriteBytes(outside_ / L"victim\\secret.txt", kSecret);
    folder_ = GetParam().log ? L"DebugLogs" : L"kupdates\\temp";
    MakeDirs(dir_ / folder_ + L"\\sub");
    WriteBytes(dir_ / folder_ + L"\\sub\\mine.txt", "mine");
    std::vector<std::wstring> names;
    if (GetParam().log) {
      for (int i = 0; i < GetParam().tries; ++i) {
        const std::wstring name = testing_support::LogNameAt(TryTime(i));
        names.push_back(name.substr(name.find(L'\\') + 1));
      }
    } else {
      names.push_back(kShellLink);
    }
    victim_ = ListTree(outside_.path());
    StartAttack(names);
  }

  void TearDown() override {
    if (!std::exchange(attacking_, false))
      return;
    WriteBytes(dir_ / L"swap.stop", "");
    // The attacker takes its links away before it says it is done, so that
    // the folder's removal reaches nothing of the victim's.
    EXPECT_TRUE(testing_support::WaitForFile(dir_ / L"swap.done", 60000));
  }

  // Builds the swapper, plants the links and starts the swapping in the
  // background; returns once it has swapped. The swapper ends within the
  // test's time-out even when the test process dies before its end.
  void StartAttack(const std::vector<std::wstring>& names) {
    WriteBytes(dir_ / L"swap.c", testing_support::kSwapperSource);
    // The names are ASCII.
    std::string links;
    for (const std::wstring& name : names)
      links += " '" + std::string(name.begin(), name.end()) + "'";
    std::string unixFolder(folder_.begin(), folder_.end());
    for (char& c : unixFolder)
      c = c == '\\' ? '/' : c;
    const std::string script =
        "cd '" + UnixPath(dir_.path()) + "' && gcc -O2 -o swap swap.c && ln -s '" +
        UnixPath(outside_ / L"victim") + "' " + unixFolder + "/sub.link && for n in" + links +
        "; do ln -s '" + UnixPath(outside_ / L"victim\\secret.txt") + "' \"" + unixFolder +
        "/$n\"; done && { timeout 230 ./swap " + unixFolder + "/sub " + unixFolder +
        "/sub.link swap.started swap.stop; find " + unixFolder +
        " -type l -delete; touch swap.done; } </dev/null >/dev/null 2>&1 &";
    testing_support::RunProgram(
        L"Z:\\bin\\sh -c " + testing_support::Quote(std::wstring(script.begin(), script.end())),
        L"C:\\", 60000);
    attacking_ = true;
    ASSERT_TRUE(testing_support::WaitForFile(dir_ / L"swap.started", 60000)) << script;
  }

  static constexpr wchar_t kShellLink[] = L"temp.lnk";
  TempDir dir_;
  TempDir outside_{false};
  std::wstring folder_;
  std::map<std::wstring, std::string> victim_;
  bool attacking_ = false;
};

TEST_P(CreatedFileSwapTest, TheVictimStaysAsItWasInEveryTry) {
  const SwapRow& row = GetParam();
  if (row.log) {
    if (!testing_support::RequireDisplay())
      return;
    // A log refused for a link would show its box: none may come.
    testing_support::BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR,
                                          std::vector<int>(row.tries, IDOK));
    runState.debugMode = true;
    for (int i = 0; i < row.tries; ++i) {
      SCOPED_TRACE(i);
      OpenDebugLogAt(TryTime(i));
      EXPECT_TRUE(runState.logFile.valid());
      WriteDebugLog(L"try");
      CloseDebugLog();
      // The run's log is a new file of its own, under the next name.
      std::wstring next = dir_ / testing_support::LogNameAt(TryTime(i));
      next.insert(next.size() - 4, L"-2");
      EXPECT_EQ(testing_support::ReadBytes(next), testing_support::Utf16Bytes(L"try\n"));
      ASSERT_EQ(ListTree(outside_.path()), victim_);
    }
    EXPECT_EQ(answerer.Texts(), std::vector<std::wstring>{});
  } else {
    const std::wstring app = dir_ / L"app\\";
    MakeDirs(app);
    ASSERT_TRUE(CopyFileW(testing_support::ProgramPath(L"stand_in_client.exe").c_str(),
                          (app + L"Kestrin.exe").c_str(), FALSE));
    runState.targetDir = app;
    runState.clientExeName = L"Kestrin.exe";
    for (int i = 0; i < row.tries; ++i) {
      SCOPED_TRACE(i);
      LaunchClient(false, false, true);
      // The client was started (directly: the link's place was skipped);
      // its end frees the folder for the next try and the removal.
      EXPECT_TRUE(testing_support::ReadClientRecord(app, nullptr));
      DeleteFileW((app + L"client_record.txt").c_str());
      ASSERT_EQ(ListTree(outside_.path()), victim_);
    }
  }
}

const SwapRow kRows[] = {
    {"DebugLog", true, 40},
    {"ShellLink", false, 12},
};

INSTANTIATE_TEST_SUITE_P(Swaps,
                         CreatedFileSwapTest,
                         ::testing::ValuesIn(kRows),
                         testing_support::RowName);

}  // namespace
}  // namespace updater
