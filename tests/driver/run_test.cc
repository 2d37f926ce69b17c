// Whole runs of the built Updater.exe under Wine, read back from the disk.
#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::SampleInstall;

TEST(RunTest, WithoutDebugNoLogFolderAndClientRelaunched) {
  SampleInstall install;
  EXPECT_EQ(install.Run(L""), 0u);
  EXPECT_FALSE(Exists(install.work() + L"DebugLogs"));
  std::wstring commandLine, workDir;
  ASSERT_TRUE(install.ClientRecord(&commandLine, &workDir));
  // No switches to hand back: exactly "-noupdate"; the client inherits the
  // updater's working folder.
  EXPECT_EQ(commandLine.substr(commandLine.size() - 10), L" -noupdate");
  EXPECT_EQ(workDir + L"\\", install.work());
}

TEST(RunTest, LinesBeforeDebugAreDroppedAndTheRestFollowsInOrder) {
  SampleInstall install;
  EXPECT_EQ(install.Run(L"-startintray hello -debug -autostart"), 0u);
  const std::wstring updaterPath = L"app\\Updater.exe";
  const std::vector<std::wstring> expected = {
      L"Argument: -autostart",
      L"From autostart!",
      L"Updater name is: " + updaterPath,
      L"Updater dir is: app\\",
      L"Update to: app\\",
      L"Result arguments:  -autostart -debug -startintray",
      L"Executed 'Kestrin.exe', closing log and quitting..",
  };
  EXPECT_EQ(install.LogLines(), expected);
  std::wstring name;
  testing_support::ReadOnlyLog(install.work(), &name);
  EXPECT_EQ(name.size(), 23u);
}

TEST(RunTest, ExistingLogFolderIsReused) {
  SampleInstall install;
  testing_support::MakeDirs(install.work() + L"DebugLogs");
  EXPECT_EQ(install.Run(L"-debug"), 0u);
  EXPECT_EQ(install.LogLines().back(), L"Executed 'Kestrin.exe', closing log and quitting..");
}

TEST(RunTest, BadNameStillRelaunchesAndExitsZero) {
  SampleInstall install;
  ASSERT_TRUE(MoveFileW(install.updater().c_str(), (install.app() + L"Updater2.exe").c_str()));
  const std::wstring line =
      L"app\\Updater2.exe -debug -update -writeprotected " + testing_support::Quote(install.app());
  EXPECT_EQ(install.RunCommand(line), 0u);
  const auto lines = install.LogLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), L"Error: bad exe name!"), lines.end());
  // No update steps and no version-file deletion after a failed check.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), L"Update started.."), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), L"Error: could not delete version file"),
            lines.end());
  EXPECT_EQ(lines.back(), L"Executed 'Kestrin.exe', closing log and quitting..");
}

TEST(RunTest, WriteProtectedWithoutUpdateDeletesVersionFile) {
  SampleInstall install;
  const std::wstring first = install.work() + L"kupdates\\temp\\kdata\\version";
  const std::wstring second = install.work() + L"kupdates\\ready\\kdata\\version";
  testing_support::WriteBytes(first, "abcd");
  testing_support::WriteBytes(second, "abcd");
  const std::wstring arguments = L"-debug -writeprotected " + testing_support::Quote(install.app());
  // The first place goes first, and then the second is left alone.
  EXPECT_EQ(install.Run(arguments), 0u);
  EXPECT_FALSE(Exists(first));
  EXPECT_TRUE(Exists(second));
  auto lines = install.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), L"Version file deleted!"), lines.end());
  // Without the first, the second.
  testing_support::RemoveTree(install.work() + L"DebugLogs");
  EXPECT_EQ(install.Run(arguments), 0u);
  EXPECT_FALSE(Exists(second));
  lines = install.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), L"Version file deleted!"), lines.end());
  // A third run finds no version file in either place.
  testing_support::RemoveTree(install.work() + L"DebugLogs");
  EXPECT_EQ(install.Run(arguments), 0u);
  const auto again = install.LogLines();
  EXPECT_NE(std::find(again.begin(), again.end(), L"Error: could not delete version file"),
            again.end());
}

TEST(RunTest, LogThatCannotBeWrittenShowsOneBoxAndTheRunGoesOn) {
  if (!testing_support::RequireDisplay())
    return;
  SampleInstall install;
  // The working folder, where the log goes, on a disk without a free byte:
  // the log's folder and empty file can be made, its first entry not.
  testing_support::FullDisk disk;
  if (!disk.ok())
    return;
  disk.Fill();
  testing_support::BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK, IDOK}, 0);
  DWORD processId = 0;
  HANDLE process = testing_support::StartProgram(
      testing_support::Quote(install.updater()) + L" -debug -startintray", disk.path(), &processId);
  answerer.WatchProcess(processId);
  EXPECT_EQ(testing_support::WaitForExit(process, 60000), 0u);
  EXPECT_EQ(answerer.Texts(),
            std::vector<std::wstring>{updater::FormatErrorText(
                L"Failed to write log entry 'Argument: -startintray'", ERROR_DISK_FULL)});
  EXPECT_EQ(testing_support::ReadOnlyLog(disk.path()), "");
  std::wstring commandLine;
  ASSERT_TRUE(install.ClientRecord(&commandLine));
  EXPECT_EQ(commandLine.substr(commandLine.find(L" -noupdate")), L" -noupdate -debug -startintray");
}

}  // namespace

namespace {

TEST(RunTest, ClientHandsOverAndIsBackAfterTheUpdate) {
  SampleInstall install;
  testing_support::WriteBytes(install.work() + L"kupdates\\ready\\new.txt", "new");
  // The client starts the updater with its id and creation time, then takes
  // a second to exit; the updater waits for it, installs, relaunches it.
  EXPECT_EQ(
      install.RunCommand(
          L"app\\Kestrin.exe --start-updater app\\Updater.exe exit-after:1000 -update -debug"),
      0u);
  std::wstring commandLine;
  ASSERT_TRUE(install.ClientRecord(&commandLine));
  EXPECT_EQ(commandLine.substr(commandLine.find(L" -noupdate")), L" -noupdate -debug");
  EXPECT_EQ(testing_support::ReadBytes(install.app() + L"new.txt"), "new");
  EXPECT_FALSE(Exists(install.work() + L"kupdates"));
  std::vector<std::wstring> lines;
  for (int i = 0; i < 100; ++i) {
    lines = install.LogLines();
    if (!lines.empty() && lines.back().rfind(L"Executed", 0) == 0)
      break;
    Sleep(50);
  }
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind(L"Argument: ", 0), std::wstring::npos) << "starts after -debug";
  const auto waiting = std::find_if(lines.begin(), lines.end(), [](const std::wstring& l) {
    return l.rfind(L"Waiting for update parent ", 0) == 0;
  });
  ASSERT_NE(waiting, lines.end());
  EXPECT_EQ(*(waiting + 1), L"Update started..") << "the client exited in time";
}

}  // namespace
