// The DLL guard: its pure pieces here, its fatal paths in a child process
// (they end the process), and a planted DLL against a real run.
#include <gtest/gtest.h>

#include "safety/dll_guard.h"
#include "safety/safety.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::BoxAnswerer;
using testing_support::MakeDirs;
using testing_support::ProgramPath;
using testing_support::TempDir;

TEST(FindPathCutTest, LaterSeparatorWins) {
  EXPECT_EQ(FindPathCut(L"C:\\Apps\\Kestrin\\Updater.exe"), 15u);
  EXPECT_EQ(FindPathCut(L"C:/Apps/Kestrin/Updater.exe"), 15u);
  EXPECT_EQ(FindPathCut(L"C:\\Apps/Kestrin\\Updater.exe"), 15u);
  EXPECT_EQ(FindPathCut(L"C:/Apps\\Kestrin/Updater.exe"), 15u);
  EXPECT_EQ(FindPathCut(L"Updater.exe"), std::wstring_view::npos);
}

// The fatal box's text for |dll| found beside Updater.exe in |folder|,
// written out as the user reads it.
std::wstring UnknownDllText(const std::wstring& dll, const std::wstring& folder) {
  return L"Unknown DLL library \"" + dll +
         L"\" found in the directory with Updater.exe.\n\n"
         L"This may be a virus or a malicious program. \n\nPlease remove all DLL libraries "
         L"from this directory:\n\n" +
         folder + L"\n\nAlternatively, you can move Updater.exe to a new directory.";
}

TEST(BuildUnknownDllMessageTest, ExactText) {
  EXPECT_EQ(BuildUnknownDllMessage(L"version.dll", L"Updater.exe", L"C:\\Apps\\Kestrin"),
            UnknownDllText(L"version.dll", L"C:\\Apps\\Kestrin"));
}

// Runs the probe, copied as |exeName| into a folder holding |setup|, with
// |arguments|; answers its boxes titled "Fatal Error" with OK and returns
// their texts.
class GuardProbeTest : public ::testing::Test {
 protected:
  DWORD RunProbe(const std::wstring& arguments,
                 std::vector<std::wstring>* boxes = nullptr,
                 const std::wstring& exeName = L"Updater.exe") {
    const std::wstring exe = dir_.path() + exeName;
    EXPECT_TRUE(CopyFileW(ProgramPath(L"guard_probe.exe").c_str(), exe.c_str(), FALSE));
    BoxAnswerer answerer(L"Fatal Error", MB_OK | MB_ICONERROR, {IDOK}, 0);
    DWORD pid = 0;
    HANDLE process = testing_support::StartProgram(testing_support::Quote(exe) + L" " + arguments,
                                                   dir_.path(), &pid);
    answerer.WatchProcess(pid);
    const DWORD code = testing_support::WaitForExit(process, 60000);
    if (boxes)
      *boxes = answerer.Texts();
    return code;
  }

  TempDir dir_{false};
};

TEST_F(GuardProbeTest, CleanFolderAndDllNamedFolderPass) {
  EXPECT_EQ(RunProbe(L"scan"), 0u);
  MakeDirs(dir_.path() + L"plugins.dll");
  testing_support::WriteBytes(dir_.path() + L"readme.txt", "not a dll");
  EXPECT_EQ(RunProbe(L"scan"), 0u);
}

TEST_F(GuardProbeTest, DllBesideTheProgramIsFatal) {
  if (!testing_support::RequireDisplay())
    return;
  // Not named like a system library: the fatal box needs user32, whose own
  // dependencies Wine would then look for in this folder first, and the
  // planted junk would stop the box from loading.
  testing_support::WriteBytes(dir_.path() + L"unknown.dll", "any content counts");
  std::vector<std::wstring> boxes;
  const DWORD code = RunProbe(L"scan", &boxes);
  EXPECT_EQ(code, 3u) << "abort() ends the process abnormally";
  ASSERT_EQ(boxes.size(), 1u);
  const std::wstring folder = dir_.path().substr(0, dir_.path().size() - 1);
  const std::wstring message = UnknownDllText(L"unknown.dll", folder);
  // The code shown is whatever the thread's last error is at that moment.
  EXPECT_EQ(boxes[0].substr(0, message.size()), message);
  const std::wstring rest = boxes[0].substr(message.size());
  EXPECT_TRUE(rest.empty() || rest.rfind(L"\n\nError Code: ", 0) == 0)
      << testing::PrintToString(rest);
}

TEST_F(GuardProbeTest, FatalErrorCodeRules) {
  if (!testing_support::RequireDisplay())
    return;
  std::vector<std::wstring> boxes;
  EXPECT_EQ(RunProbe(L"fatal 1460", &boxes), 3u);
  EXPECT_EQ(boxes, std::vector<std::wstring>{L"Something failed!\n\nError Code: 1460"});
  // Code 0 takes the thread's last error (the probe leaves 5 there).
  EXPECT_EQ(RunProbe(L"fatal 0", &boxes), 3u);
  EXPECT_EQ(boxes, std::vector<std::wstring>{L"Something failed!\n\nError Code: 5"});
}

TEST_F(GuardProbeTest, GuardWithSetDefaultDllDirectoriesIgnoresADll) {
  testing_support::WriteBytes(dir_.path() + L"unknown.dll", "never looked at");
  EXPECT_EQ(RunProbe(L"guard"), 0u);
}

// The restriction refused: the start-up is not taken as guarded. The
// folder is checked as on a system without the call, so a DLL beside the
// program stops the run with the fatal box, and a clean folder lets it go
// on after one request.
TEST_F(GuardProbeTest, RefusedRestrictionFallsBackToTheScan) {
  EXPECT_EQ(RunProbe(L"guard-refused"), 11u);
  if (!testing_support::RequireDisplay())
    return;
  testing_support::WriteBytes(dir_.path() + L"unknown.dll", "looked at now");
  std::vector<std::wstring> boxes;
  EXPECT_EQ(RunProbe(L"guard-refused", &boxes), 3u);
  ASSERT_EQ(boxes.size(), 1u);
  const std::wstring folder = dir_.path().substr(0, dir_.path().size() - 1);
  const std::wstring message = UnknownDllText(L"unknown.dll", folder);
  EXPECT_EQ(boxes[0].substr(0, message.size()), message);
}

// Sets Wine's per-program DLL override so that Wine, like Windows, prefers a
// shlwapi.dll beside |exeName| to its own: without it the test could not
// fail. Removed again on destruction.
class NativeShlwapiFor {
 public:
  explicit NativeShlwapiFor(std::wstring exeName)
      : key_(L"Software\\Wine\\AppDefaults\\" + std::move(exeName) + L"\\DllOverrides") {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                    nullptr);
    const wchar_t value[] = L"native,builtin";
    RegSetValueExW(key, L"shlwapi", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value));
    RegCloseKey(key);
  }
  ~NativeShlwapiFor() { RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }

 private:
  std::wstring key_;
};

// The guard, called twice as a start-up may, asks for the restriction once;
// after it a library loaded by name comes from the system folder, not from
// beside the program, while the same program unguarded loads the planted
// one. System libraries still load by name under the restriction.
TEST_F(GuardProbeTest, PlantedDllIsNotLoadedAfterTheGuardButIsWithout) {
  const std::wstring marker = dir_.path() + L"planted_loaded.txt";
  ASSERT_TRUE(CopyFileW(ProgramPath(L"planted\\shlwapi.dll").c_str(),
                        (dir_.path() + L"shlwapi.dll").c_str(), FALSE));
  NativeShlwapiFor override(L"GuardLoad.exe");
  EXPECT_EQ(RunProbe(L"load", nullptr, L"GuardLoad.exe"), 0u);
  ASSERT_TRUE(testing_support::Exists(marker)) << "Wine would not load a planted DLL at all";
  ASSERT_TRUE(DeleteFileW(marker.c_str()));

  EXPECT_EQ(RunProbe(L"guard-load", nullptr, L"GuardLoad.exe"), 11u);
  EXPECT_FALSE(testing_support::Exists(marker));
}

TEST(PlantedDllTest, RealRunDoesNotLoadItButAnUnguardedProgramWould) {
  TempDir dir(false);
  const std::wstring planted = ProgramPath(L"planted\\shlwapi.dll");
  const std::wstring marker = dir.path() + L"planted_loaded.txt";
  ASSERT_TRUE(CopyFileW(planted.c_str(), (dir.path() + L"shlwapi.dll").c_str(), FALSE));

  // The control: the same name, loaded with the default search.
  ASSERT_TRUE(CopyFileW(ProgramPath(L"dll_control.exe").c_str(),
                        (dir.path() + L"PlantControl.exe").c_str(), FALSE));
  {
    NativeShlwapiFor override(L"PlantControl.exe");
    testing_support::RunProgram(testing_support::Quote(dir.path() + L"PlantControl.exe"),
                                dir.path());
  }
  ASSERT_TRUE(testing_support::Exists(marker)) << "Wine would not load a planted DLL at all";
  DeleteFileW(marker.c_str());

  // A real run: shell32 (and through it shlwapi) is loaded on every run,
  // after the guard.
  ASSERT_TRUE(CopyFileW(ProgramPath(L"Updater.exe").c_str(),
                        (dir.path() + L"PlantUpdater.exe").c_str(), FALSE));
  {
    NativeShlwapiFor override(L"PlantUpdater.exe");
    EXPECT_EQ(
        testing_support::RunProgram(
            testing_support::Quote(dir.path() + L"PlantUpdater.exe") + L" -debug", dir.path()),
        0u);
  }
  EXPECT_FALSE(testing_support::Exists(marker));
  const auto lines = testing_support::SplitLog(testing_support::ReadOnlyLog(dir.path()));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), L"Executed 'Kestrin.exe', closing log and quitting..");
}

}  // namespace
}  // namespace updater
