// An ordinary user who can write to "kupdates" swaps an entry of the update
// after the updater has checked it: for a link to a victim outside, or for a
// pipe, or swaps a folder and a link to a victim back and forth as fast as
// it can. Each row is one installation; the attacker is a plain Unix process
// of the test user (under Wine the strongest one: share modes do not bind
// it), started at the moment the row names through the working directory's
// check seam (keyed on what is checked, and for which use) or the copy's
// pause. Every assertion holds whatever the attacker's timing, and each row
// ends with the installation's result, not after a time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <utility>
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
  AtCheck,    // right after the first check of |watched| for |use| passed
  BeforeBox,  // in the pause after the last try of the first series
  NoSwap,     // the tree is hostile from the start
  Swapping,   // as AtCheck, and from then on "sub" and a link to the victim
              // trade places (renameat2 RENAME_EXCHANGE) until the run ends
};

// What the box that follows shows and how it is answered.
struct Box {
  UINT style = 0;  // 0: no box expected
  int answer = 0;
};

// The box of an update refused as a whole.
constexpr Box kRefusedBox = {MB_OK | MB_ICONERROR, IDOK};

struct RaceRow {
  const char* name;
  Lines files = {L"a.txt"};  // relative to the update root, with content "new <name>"
  Moment moment;
  WorkDirUse use = WorkDirUse::Read;  // whose check of |watched| is meant
  std::wstring watched = {};          // relative to the working directory
  std::string attack = {};  // shell commands, run in the working folder; $V is the victim folder
  Box box = {};
  bool installs;          // the update is still installed (the swap came too late to matter)
  int swappedFiles = 0;   // Swapping: how many files "sub" holds
  bool readOnly = false;  // the update's files and the victim's are read-only
  // Installed, or refused as holding a link (its box, nothing installed),
  // as the attacker's timing falls. Under Wine a name opened below a folder
  // that was swapped for a link is recorded through the link, so its final
  // path refuses it.
  bool eitherWay = false;
  bool refusedForALink = false;  // the box is that of an update holding a link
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
    // Names the victim does not hold: Wine's server deletes a file at its
    // last close by the name it recorded at the open, and a link swapped
    // into that name at that moment would lead the deletion to the
    // victim's file of the same name (docs/platform.md says so).
    for (int i = 0; i < GetParam().swappedFiles; ++i)
      WriteBytes(Root() + L"sub\\f" + std::to_wstring(i) + L".dat", "new f");
    if (GetParam().readOnly) {
      for (const auto& [path, content] : ListTree(dir_ / L"victim"))
        SetFileAttributesW((dir_ / L"victim\\" + path).c_str(), FILE_ATTRIBUTE_READONLY);
      for (const auto& [path, content] : ListTree(dir_ / Root()))
        SetFileAttributesW((dir_ / Root() + path).c_str(), FILE_ATTRIBUTE_READONLY);
    }
    victim_ = ListTree(dir_ / L"victim");
    victimAttributes_ = Attributes(dir_ / L"victim\\");
  }

  void TearDown() override {
    SetAfterCheckHookForTesting({});
    StopSwapping();
  }

  // The attributes of every entry below |root|, by name.
  static std::map<std::wstring, DWORD> Attributes(const std::wstring& root) {
    std::map<std::wstring, DWORD> attributes;
    for (const auto& [path, content] : ListTree(root))
      attributes[path] = GetFileAttributesW((root + path).c_str());
    return attributes;
  }

  // Builds the swapper (a plain C program of the Unix side), plants the link
  // and starts the swapper in the background; returns once it has swapped.
  void StartSwapping() {
    WriteBytes(L"swap.c", testing_support::kSwapperSource);
    const std::string work = UnixPath(dir_.path());
    const std::string script =
        "cd '" + work + "' && gcc -O2 -o swap swap.c && ln -s '" + UnixPath(dir_ / L"victim") +
        "' kupdates/temp/sub.link && { ./swap kupdates/temp/sub kupdates/temp/sub.link "
        "swap.started swap.stop; for n in kupdates/temp/sub kupdates/temp/sub.link; do "
        "[ -L \"$n\" ] && rm \"$n\"; done; touch swap.done; } </dev/null >/dev/null 2>&1 &";
    testing_support::RunProgram(
        L"Z:\\bin\\sh -c " + testing_support::Quote(std::wstring(script.begin(), script.end())),
        L"C:\\", 60000);
    swapping_ = true;
    ASSERT_TRUE(testing_support::WaitForFile(dir_ / L"swap.started", 60000)) << script;
  }

  // Ends the swapper and waits until it has taken its link away.
  void StopSwapping() {
    if (!std::exchange(swapping_, false))
      return;
    WriteBytes(L"swap.stop", "");
    EXPECT_TRUE(testing_support::WaitForFile(dir_ / L"swap.done", 60000));
  }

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

  static void AfterCheck(void* context, WorkDirUse use, std::wstring_view path) {
    auto* test = static_cast<RaceTest*>(context);
    if (use != GetParam().use || path != GetParam().watched || test->attacked_)
      return;
    if (GetParam().moment == Moment::Swapping) {
      test->attacked_ = true;
      test->StartSwapping();
      return;
    }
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

  void RunRow();

  static constexpr int kTries = 3;
  TempDir dir_;
  std::map<std::wstring, std::string> victim_;
  std::map<std::wstring, DWORD> victimAttributes_;
  int pauses_ = 0;
  bool attacked_ = false;
  bool swapping_ = false;
};

// The row's installation and what it must leave: the victim as it was,
// nothing of it in the install, the update installed or not as the row
// says.
void RaceTest::RunRow() {
  const RaceRow& row = GetParam();
  const Box box = row.eitherWay ? kRefusedBox : row.box;
  ASSERT_TRUE(box.style == 0 || testing_support::RequireDisplay());
  if (row.moment == Moment::AtCheck || row.moment == Moment::Swapping)
    SetAfterCheckHookForTesting({AfterCheck, this});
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
    BoxAnswerer answerer(L"Update error!", box.style, {box.answer});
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
    const std::vector<std::wstring> texts = answerer.Texts();
    if (!row.eitherWay) {
      EXPECT_EQ(texts.size(), row.box.style ? 1u : 0u) << testing::PrintToString(texts);
    } else {
      EXPECT_EQ(texts.size(), installed ? 0u : 1u) << testing::PrintToString(texts);
    }
    if (row.eitherWay || row.refusedForALink) {
      for (const std::wstring& text : texts)
        EXPECT_EQ(text.rfind(L"Failed to update Kestrin :(\nThe update holds a link:\n", 0), 0u)
            << testing::PrintToString(text);
    }
  }
  const bool installs = row.eitherWay ? installed : row.installs;
  const Lines lines = capture.Lines();
  StopSwapping();

  EXPECT_TRUE(attacked_);
  EXPECT_EQ(ListTree(dir_ / L"victim"), victim_);
  EXPECT_EQ(Attributes(dir_ / L"victim\\"), victimAttributes_);
  for (const auto& [path, content] : ListTree(dir_ / L"app"))
    EXPECT_NE(content, kSecret) << testing::PrintToString(path);
  EXPECT_EQ(installed, installs);
  const bool succeeded =
      std::find(lines.begin(), lines.end(), L"Update succeed! Clearing folder..") != lines.end();
  EXPECT_EQ(succeeded, installs) << testing::PrintToString(lines);
  // The uninstall entry would get the version of the checked file alone,
  // never the victim's (9).
  EXPECT_NE(runState.versionNumber, 9);
}

TEST_P(RaceTest, NothingOfTheVictimIsReadWrittenOrDeleted) {
  RunRow();
}

// The same rows on a volume that refuses every open by id (FAT, exFAT,
// shares): its folders too are opened by their names relative to their
// checked parents, and a swap is still told by the handle's id.
class RaceTestWhereOpensByIdAreRefused : public RaceTest {
 protected:
  void SetUp() override {
    RaceTest::SetUp();
    previous_ = SetOpenByIdForTesting({Refuse, this});
  }
  void TearDown() override {
    SetOpenByIdForTesting(previous_);
    RaceTest::TearDown();
  }
  static LONG Refuse(void* context, std::wstring_view) {
    ++static_cast<RaceTestWhereOpensByIdAreRefused*>(context)->refused_;
    return static_cast<LONG>(0xC0000002);  // STATUS_NOT_IMPLEMENTED
  }
  OpenByIdForTesting previous_;
  int refused_ = 0;
};

TEST_P(RaceTestWhereOpensByIdAreRefused, NothingOfTheVictimIsReadWrittenOrDeleted) {
  RunRow();
  // Refused once, at the first open by id of the run; by name from then on.
  EXPECT_EQ(refused_, 1);
}

// The attacks that swap an entry the updater has checked for a link to the
// victim's entry of the same name.
const std::string kFileToVictim =
    "mv kupdates/temp/data.bin kupdates/temp/data.gone && ln -s \"$V/data.bin\" "
    "kupdates/temp/data.bin";
const std::string kFolderToVictim =
    "mv kupdates/temp/sub kupdates/temp/sub.gone && ln -s \"$V\" kupdates/temp/sub";

// The copy's box, and the box of an update refused as a whole.
constexpr Box CopyBox(int answer) {
  return {MB_ICONERROR | MB_RETRYCANCEL, answer};
}

const RaceRow kRows[] = {
    // After the scan, before the copy: the copy opens its source by its
    // name relative to the folder's handle, as itself, and the handle must
    // have the id that the scan checked: the link in its place refuses the
    // update as a whole. Under Wine the name below a folder swapped for a
    // link is recorded through the link, so its final path refuses it.
    {.name = "FileSwappedAfterTheScan",
     .files = {L"data.bin", L"z.txt"},
     .moment = Moment::AtCheck,
     .use = WorkDirUse::Inspect,
     .watched = Root() + L"data.bin",
     .attack = kFileToVictim,
     .box = kRefusedBox,
     .installs = false,
     .refusedForALink = true},
    {.name = "FolderSwappedAfterTheScan",
     .files = {L"sub\\inner.txt"},
     .moment = Moment::AtCheck,
     .use = WorkDirUse::Inspect,
     .watched = Root() + L"sub\\inner.txt",
     .attack = kFolderToVictim,
     .box = kRefusedBox,
     .installs = false,
     .refusedForALink = true},
    // While the copy's box waits: Retry copies the checked source, Cancel
    // clears without reaching the victim.
    {.name = "FileSwappedWhileTheBoxWaitsThenRetry",
     .files = {L"data.bin"},
     .moment = Moment::BeforeBox,
     .attack = kFileToVictim,
     .box = CopyBox(IDRETRY),
     .installs = true},
    {.name = "FileSwappedWhileTheBoxWaitsThenCancel",
     .files = {L"data.bin"},
     .moment = Moment::BeforeBox,
     .attack = kFileToVictim,
     .box = CopyBox(IDCANCEL),
     .installs = false},
    {.name = "FolderSwappedWhileTheBoxWaitsThenCancel",
     .files = {L"data.bin", L"sub\\inner.txt"},
     .moment = Moment::BeforeBox,
     .attack = kFolderToVictim,
     .box = CopyBox(IDCANCEL),
     .installs = false},
    // During the clearing: right after its check of the update root, made
    // just before its listing, and of a folder below it.
    {.name = "FileSwappedDuringTheClearing",
     .files = {L"a.txt", L"data.bin"},
     .moment = Moment::AtCheck,
     .use = WorkDirUse::Delete,
     .watched = L"kupdates\\temp",
     .attack = kFileToVictim,
     .installs = true},
    {.name = "FolderSwappedDuringTheClearing",
     .files = {L"sub\\inner.txt"},
     .moment = Moment::AtCheck,
     .use = WorkDirUse::Delete,
     .watched = Root() + L"sub",
     .attack = kFolderToVictim,
     .installs = true},
    // A folder of the update and a link to the victim trading places as
    // fast as a process can, from the clearing's first deletion (the ready
    // marker's) on, and from the copy's first file on; a few thousand files
    // in the swapped folder, so that a window is met if there is one.
    {.name = "FolderAndLinkSwappedFromTheFirstDeletion",
     .moment = Moment::Swapping,
     .use = WorkDirUse::Delete,
     .watched = Root() + L"ready",
     .installs = true,
     .swappedFiles = 2000},
    {.name = "FolderAndLinkSwappedFromTheFirstDeletionReadOnly",
     .moment = Moment::Swapping,
     .use = WorkDirUse::Delete,
     .watched = Root() + L"ready",
     .installs = true,
     .swappedFiles = 2000,
     .readOnly = true},
    {.name = "FolderAndLinkSwappedFromTheFirstCopy",
     .moment = Moment::Swapping,
     .watched = Root() + L"a.txt",
     .installs = true,
     .swappedFiles = 2000,
     .eitherWay = true},
    // Between the check and the read of the marker and the version file.
    {.name = "VersionFileSwappedAfterItsCheck",
     .moment = Moment::AtCheck,
     .watched = Root() + L"kdata\\version",
     .attack = "mv kupdates/temp/kdata/version kupdates/temp/kdata/version.gone && "
               "ln -s \"$V/version\" kupdates/temp/kdata/version",
     .box = kRefusedBox,
     .installs = false},
    {.name = "MarkerSwappedAfterItsCheck",
     .moment = Moment::AtCheck,
     .watched = Root() + L"ready",
     .attack = "rm kupdates/temp/ready && ln -s \"$V/data.bin\" kupdates/temp/ready",
     .box = kRefusedBox,
     .installs = false},
    // Two Unix names that Wine lists as one name: the plain file and a link.
    {.name = "TwoNamesListedAsOne",
     .moment = Moment::NoSwap,
     .attack = "printf plain > \"$(printf 'kupdates/temp/x\\351.dat')\" && "
               "ln -s \"$V/data.bin\" \"$(printf 'kupdates/temp/x\\352.dat')\"",
     .box = kRefusedBox,
     .installs = false},
    // Pipes: refused before anything reads them, so nothing waits.
    {.name = "PipeAsTheVersionFile",
     .moment = Moment::NoSwap,
     .attack = "rm kupdates/temp/kdata/version && mkfifo kupdates/temp/kdata/version",
     .box = kRefusedBox,
     .installs = false},
    {.name = "PipeAsTheMarker",
     .moment = Moment::NoSwap,
     .attack = "rm kupdates/temp/ready && mkfifo kupdates/temp/ready",
     .box = kRefusedBox,
     .installs = false},
    {.name = "PipeInTheTree",
     .moment = Moment::NoSwap,
     .attack = "mkfifo kupdates/temp/pipe.bin",
     .box = kRefusedBox,
     .installs = false},
};

INSTANTIATE_TEST_SUITE_P(Swaps, RaceTest, ::testing::ValuesIn(kRows), testing_support::RowName);
INSTANTIATE_TEST_SUITE_P(Swaps,
                         RaceTestWhereOpensByIdAreRefused,
                         ::testing::ValuesIn(kRows),
                         testing_support::RowName);

}  // namespace
}  // namespace updater
