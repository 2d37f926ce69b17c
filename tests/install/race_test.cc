// An ordinary user who can write to "kupdates" swaps an entry of the update
// after the updater has checked it: for a link to a victim outside, or for a
// pipe. Each row is one installation; the attacker is a plain Unix process
// of the test user (under Wine the strongest one: share modes do not bind
// it), started at the moment the row names through the working directory's
// check seam or the copy's pause.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/run_state.h"
#include "common/work_dir.h"
#include "diagnostics/diagnostics.h"
#include "install/install.h"
#include "install/update_apply.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::BoxAnswerer;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::UnixPath;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

constexpr char kSecret[] = "the victim's secret";

// When the attacker strikes.
enum class Moment {
  AtCheck,    // right after the |nth| check of |watched| passed
  BeforeBox,  // in the pause after the last try of the first series
  NoSwap,     // the tree is hostile from the start
};

// What the box that follows shows and how it is answered.
struct Box {
  UINT style = 0;  // 0: no box expected
  int answer = 0;
};

struct RaceRow {
  const char* name;
  Lines files;  // relative to the update root, with content "new <name>"
  Moment moment;
  std::wstring watched;  // relative to the working directory
  int nth;               // which check of |watched| (1: the first)
  std::string attack;    // shell commands, run in the working folder; $V is the victim folder
  Box box;
  bool installs;  // the update is still installed (the swap came too late to matter)
};

std::wstring Root() {
  return L"kupdates\\temp\\";
}

void PrintTo(const RaceRow& row, std::ostream* os) {
  *os << row.name;
}

class RaceTest : public ::testing::TestWithParam<RaceRow> {
 protected:
  void SetUp() override {
    runState = RunState{};
    runState.targetDir = dir_ / L"app\\";
    runState.updaterPath = dir_ / L"app\\Updater.exe";
    runState.clientExeName = L"Kestrin.exe";
    WriteBytes(L"app\\old.txt", "old install");
    // The victim: a folder outside the update with files of the update's
    // names, so that a path through a link finds one.
    WriteBytes(L"victim\\data.bin", kSecret);
    WriteBytes(L"victim\\inner.txt", kSecret);
    WriteBytes(L"victim\\version", std::string("\x09\0\0\0\x02\0\0\0"
                                               "9\0",
                                               10));
    WriteBytes(Root() + L"ready", "");
    WriteBytes(Root() + L"kdata\\version", std::string("\x01\0\0\0\x02\0\0\0"
                                                       "1\0",
                                                       10));
    for (const std::wstring& file : GetParam().files)
      WriteBytes(Root() + file, "new " + std::string(file.begin(), file.end()));
    victim_ = ListTree(dir_ / L"victim");
  }

  void TearDown() override { SetAfterCheckHook(nullptr, nullptr); }

  // Runs the attack as a Unix process and waits until it has done.
  void Attack() {
    if (attacked_)
      return;
    attacked_ = true;
    const std::string done = UnixPath(dir_ / L"attack.done");
    const std::string script = "cd '" + UnixPath(dir_.path()) + "' && V='" +
                               UnixPath(dir_ / L"victim") + "' && " + GetParam().attack +
                               "; touch '" + done + "'";
    testing_support::RunProgram(
        L"Z:\\bin\\sh -c " + testing_support::Quote(std::wstring(script.begin(), script.end())),
        L"C:\\", 20000);
    ASSERT_TRUE(testing_support::WaitForFile(dir_ / L"attack.done")) << script;
  }

  static void AfterCheck(void* context, std::wstring_view path) {
    auto* test = static_cast<RaceTest*>(context);
    if (path == GetParam().watched && ++test->checks_ == GetParam().nth)
      test->Attack();
  }

  static void Pause(void* context, DWORD) {
    auto* test = static_cast<RaceTest*>(context);
    if (++test->pauses_ == kTries)
      test->Attack();
  }

  // The installation as the run makes it, with quick copy retries.
  bool Install() {
    CopyRetryPolicy policy;
    policy.triesPerSeries = kTries;
    policy.pause = Pause;
    policy.context = this;
    return InstallUpdateWith(policy);
  }

  static constexpr int kTries = 3;
  TempDir dir_;
  std::map<std::wstring, std::string> victim_;
  int checks_ = 0;
  int pauses_ = 0;
  bool attacked_ = false;
};

TEST_P(RaceTest, NothingOfTheVictimIsReadWrittenOrDeleted) {
  const RaceRow& row = GetParam();
  ASSERT_TRUE(row.box.style == 0 || testing_support::RequireDisplay());
  if (row.moment == Moment::AtCheck)
    SetAfterCheckHook(AfterCheck, this);
  if (row.moment == Moment::NoSwap)
    Attack();
  // A destination held without write sharing brings the copy's box.
  HANDLE holder = INVALID_HANDLE_VALUE;
  if (row.moment == Moment::BeforeBox) {
    WriteBytes(L"app\\data.bin", "held");
    holder = CreateFileW((dir_ / L"app\\data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  }

  LogCapture capture;
  bool installed = false;
  {
    BoxAnswerer answerer(L"Update error!", row.box.style, {row.box.answer});
    if (row.moment == Moment::BeforeBox) {
      // Let go once the box is there, so that Retry can copy.
      std::thread release([&] {
        testing_support::WaitUntil([&] { return attacked_; }, 60000);
        CloseHandle(holder);
      });
      installed = Install();
      release.join();
    } else {
      installed = Install();
    }
    EXPECT_EQ(answerer.Texts().size(), row.box.style ? 1u : 0u)
        << testing::PrintToString(answerer.Texts());
  }
  const Lines lines = capture.Lines();

  EXPECT_TRUE(attacked_);
  EXPECT_EQ(ListTree(dir_ / L"victim"), victim_);
  for (const auto& [path, content] : ListTree(dir_ / L"app"))
    EXPECT_NE(content, kSecret) << testing::PrintToString(path);
  EXPECT_EQ(installed, row.installs);
  const bool succeeded =
      std::find(lines.begin(), lines.end(), L"Update succeed! Clearing folder..") != lines.end();
  EXPECT_EQ(succeeded, row.installs) << testing::PrintToString(lines);
  // The uninstall entry would get the version of the checked file alone,
  // never the victim's (9).
  EXPECT_NE(runState.versionNumber, 9);
}

const RaceRow kRows[] = {
    // After the scan, before the copy: the copy opens its source again and
    // checks it; the bytes come only from that handle.
    {"FileSwappedAfterTheScan",
     {L"data.bin", L"z.txt"},
     Moment::AtCheck,
     Root() + L"data.bin",
     1,
     "mv kupdates/temp/data.bin kupdates/temp/data.gone && ln -s \"$V/data.bin\" "
     "kupdates/temp/data.bin",
     {MB_OK | MB_ICONERROR, IDOK},
     false},
    {"FolderSwappedAfterTheScan",
     {L"sub\\inner.txt"},
     Moment::AtCheck,
     Root() + L"sub\\inner.txt",
     1,
     "mv kupdates/temp/sub kupdates/temp/sub.gone && ln -s \"$V\" kupdates/temp/sub",
     {MB_OK | MB_ICONERROR, IDOK},
     false},
    // While the copy's box waits: Retry copies the checked source, Cancel
    // clears without reaching the victim.
    {"FileSwappedWhileTheBoxWaitsThenRetry",
     {L"data.bin"},
     Moment::BeforeBox,
     L"",
     0,
     "mv kupdates/temp/data.bin kupdates/temp/data.gone && ln -s \"$V/data.bin\" "
     "kupdates/temp/data.bin",
     {MB_ICONERROR | MB_RETRYCANCEL, IDRETRY},
     true},
    {"FileSwappedWhileTheBoxWaitsThenCancel",
     {L"data.bin"},
     Moment::BeforeBox,
     L"",
     0,
     "mv kupdates/temp/data.bin kupdates/temp/data.gone && ln -s \"$V/data.bin\" "
     "kupdates/temp/data.bin",
     {MB_ICONERROR | MB_RETRYCANCEL, IDCANCEL},
     false},
    {"FolderSwappedWhileTheBoxWaitsThenCancel",
     {L"data.bin", L"sub\\inner.txt"},
     Moment::BeforeBox,
     L"",
     0,
     "mv kupdates/temp/sub kupdates/temp/sub.gone && ln -s \"$V\" kupdates/temp/sub",
     {MB_ICONERROR | MB_RETRYCANCEL, IDCANCEL},
     false},
    // During the clearing: the second check of a folder is the clearing's
    // (the scan's is the first), made just before its listing.
    {"FileSwappedDuringTheClearing",
     {L"a.txt", L"data.bin"},
     Moment::AtCheck,
     L"kupdates\\temp",
     2,
     "mv kupdates/temp/data.bin kupdates/temp/data.gone && ln -s \"$V/data.bin\" "
     "kupdates/temp/data.bin",
     {},
     true},
    {"FolderSwappedDuringTheClearing",
     {L"sub\\inner.txt"},
     Moment::AtCheck,
     Root() + L"sub",
     2,
     "mv kupdates/temp/sub kupdates/temp/sub.gone && ln -s \"$V\" kupdates/temp/sub",
     {},
     true},
    // Between the check and the read of the marker and the version file.
    {"VersionFileSwappedAfterItsCheck",
     {L"a.txt"},
     Moment::AtCheck,
     Root() + L"kdata\\version",
     1,
     "mv kupdates/temp/kdata/version kupdates/temp/kdata/version.gone && ln -s \"$V/version\" "
     "kupdates/temp/kdata/version",
     {MB_OK | MB_ICONERROR, IDOK},
     false},
    {"MarkerSwappedAfterItsCheck",
     {L"a.txt"},
     Moment::AtCheck,
     Root() + L"ready",
     1,
     "rm kupdates/temp/ready && ln -s \"$V/data.bin\" kupdates/temp/ready",
     {MB_OK | MB_ICONERROR, IDOK},
     false},
    // Two Unix names that Wine lists as one name: the plain file and a link.
    {"TwoNamesListedAsOne",
     {L"a.txt"},
     Moment::NoSwap,
     L"",
     0,
     "printf plain > \"$(printf 'kupdates/temp/x\\351.dat')\" && "
     "ln -s \"$V/data.bin\" \"$(printf 'kupdates/temp/x\\352.dat')\"",
     {MB_OK | MB_ICONERROR, IDOK},
     false},
    // Pipes: refused before anything reads them, so nothing waits.
    {"PipeAsTheVersionFile",
     {L"a.txt"},
     Moment::NoSwap,
     L"",
     0,
     "rm kupdates/temp/kdata/version && mkfifo kupdates/temp/kdata/version",
     {MB_OK | MB_ICONERROR, IDOK},
     false},
    {"PipeAsTheMarker",
     {L"a.txt"},
     Moment::NoSwap,
     L"",
     0,
     "rm kupdates/temp/ready && mkfifo kupdates/temp/ready",
     {MB_OK | MB_ICONERROR, IDOK},
     false},
    {"PipeInTheTree",
     {L"a.txt"},
     Moment::NoSwap,
     L"",
     0,
     "mkfifo kupdates/temp/pipe.bin",
     {MB_OK | MB_ICONERROR, IDOK},
     false},
};

INSTANTIATE_TEST_SUITE_P(Swaps,
                         RaceTest,
                         ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<RaceRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace updater
