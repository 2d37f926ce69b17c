// Whole runs of the built Updater.exe under Wine, read back from the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/work_dir.h"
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
  testing_support::ClientShow show;
  ASSERT_TRUE(install.ClientRecord(&commandLine, &workDir, 20000, &show));
  testing_support::ExpectShownNormally(show);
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
  // explorer.exe opens the link after the run has ended; the link must stay
  // until the client is up, or explorer stays open with a window.
  EXPECT_TRUE(install.ClientRecord(nullptr));
  DeleteFileW((install.app() + L"client_record.txt").c_str());
  // Without the first, the second.
  testing_support::RemoveTree(install.work() + L"DebugLogs");
  EXPECT_EQ(install.Run(arguments), 0u);
  EXPECT_FALSE(Exists(second));
  lines = install.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), L"Version file deleted!"), lines.end());
  EXPECT_TRUE(install.ClientRecord(nullptr));
  DeleteFileW((install.app() + L"client_record.txt").c_str());
  // A third run finds no version file in either place.
  testing_support::RemoveTree(install.work() + L"DebugLogs");
  EXPECT_EQ(install.Run(arguments), 0u);
  const auto again = install.LogLines();
  EXPECT_NE(std::find(again.begin(), again.end(), L"Error: could not delete version file"),
            again.end());
  EXPECT_TRUE(install.ClientRecord(nullptr));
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
  EXPECT_EQ(install.RunIn(disk.path(),
                          testing_support::Quote(install.updater()) + L" -debug -startintray",
                          answerer, 60000),
            0u);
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
  // The updater is the client's child and may still be writing its log:
  // its end ends the wait.
  const testing_support::ProcessRef client = install.process();
  const auto updaterRuns = [&client] {
    for (const auto& [id, name] : testing_support::ChildrenOf(client)) {
      if (_wcsicmp(name.c_str(), L"Updater.exe") == 0)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !updaterRuns(); }, 60000))
      << "the updater did not end";
  const std::vector<std::wstring> lines = install.LogLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.back(), L"Executed 'Kestrin.exe', closing log and quitting..");
  EXPECT_EQ(lines[0].rfind(L"Argument: ", 0), std::wstring::npos) << "starts after -debug";
  const auto waiting = std::find_if(lines.begin(), lines.end(), [](const std::wstring& l) {
    return l.rfind(L"Waiting for update parent ", 0) == 0;
  });
  ASSERT_NE(waiting, lines.end());
  EXPECT_EQ(*(waiting + 1), L"Update started..") << "the client exited in time";
}

}  // namespace

namespace {

using testing_support::ListTree;
using testing_support::PlantLink;
using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

bool Holds(const Lines& lines, const std::wstring& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// After a write-protected installation the clearing has taken both places
// of the shell link: "kupdates\temp" is made again for the link alone, and
// explorer.exe starts the client from it, without "-noupdate".
TEST(RunTest, WriteProtectedUpdateRelaunchesThroughTheLink) {
  SampleInstall install;
  // The update lies in kupdates\ready (no ready marker in kupdates\temp), so
  // the clearing removes both folders without a failure of its own.
  testing_support::MakeDirs(install.work() + L"kupdates\\temp");
  // A version without text: the uninstall entry is left alone.
  WriteBytes(install.work() + L"kupdates\\ready\\kdata\\version",
             std::string("\xFF\xFF\xFF\x7F", 4));
  WriteBytes(install.work() + L"kupdates\\ready\\new.txt", "new");

  EXPECT_EQ(install.Run(L"-update -debug -writeprotected " + testing_support::Quote(install.app())),
            0u);
  EXPECT_EQ(ReadBytes(install.app() + L"new.txt"), "new");
  std::wstring commandLine, workDir;
  testing_support::ClientShow show;
  ASSERT_TRUE(install.ClientRecord(&commandLine, &workDir, 20000, &show));
  EXPECT_EQ(commandLine.find(L"-noupdate"), std::wstring::npos) << "started from the link";
  testing_support::ExpectShownNormally(show);
  EXPECT_EQ(commandLine.substr(commandLine.size() - 7), L" -debug");
  EXPECT_EQ(workDir + L"\\", install.app());
  // Nothing in kupdates looks like a pending update: the link alone.
  EXPECT_EQ(ListTree(install.work() + L"kupdates"),
            (std::map<std::wstring, std::string>{
                {L"temp\\", ""},
                {L"temp\\temp.lnk", ReadBytes(install.work() + L"kupdates\\temp\\temp.lnk")}}));

  const Lines lines = install.LogLines();
  const auto versionLine = std::find(lines.begin(), lines.end(), L"Version file already removed.");
  ASSERT_NE(versionLine, lines.end());
  EXPECT_EQ(
      Lines(versionLine, lines.end()),
      (Lines{L"Version file already removed.", L"Creating dir 'kupdates\\temp' for temp.lnk..",
             L"Result arguments:  -debug", L"Trying to run un-elevated by temp.lnk",
             L"Executing un-elevated through link..",
             L"Executed 'Kestrin.exe', closing log and quitting.."}));
  for (const std::wstring& line : lines)
    EXPECT_NE(line.rfind(L"Error", 0), 0u) << testing::PrintToString(line);
}

// Links at the log's folder or name, each pointing at a victim outside the
// working folder; the victim is left as it was and the run goes on. A
// folder link: the box says the log's folder could not be made, and there
// is no log. Links at the names: the log is made as a new file under the
// next name of its second, whole, and no box is shown.
class LogLinkRunTest : public ::testing::TestWithParam<bool> {};

TEST_P(LogLinkRunTest, LinksWhereTheLogGoesAreNotWrittenThrough) {
  if (!testing_support::RequireDisplay())
    return;
  const bool linkTheFolder = GetParam();
  SampleInstall install;
  TempDir outside(false);
  WriteBytes(outside / L"folder\\secret.txt", "secret");
  // The name of the run's log is that of the second it opens it in: links
  // stand at the names of a whole minute, and the run must end within it.
  uint64_t coveredUntil = ~0ull;
  if (linkTheFolder) {
    PlantLink(outside / L"folder", install.work() + L"DebugLogs");
  } else {
    testing_support::MakeDirs(install.work() + L"DebugLogs");
    coveredUntil =
        testing_support::PlantLinksAtLogNames(outside / L"folder\\secret.txt", install.work(), 60);
  }
  const auto before = ListTree(outside.path());

  testing_support::BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK}, 0);
  EXPECT_EQ(install.Run(L"-debug", answerer), 0u);
  ASSERT_NE(install.exitTime(), 0u);
  ASSERT_LT(install.exitTime(), coveredUntil)
      << "the run outlasted the minute of planted links; its log's name had none";
  EXPECT_EQ(ListTree(outside.path()), before);
  if (linkTheFolder) {
    EXPECT_EQ(answerer.Texts(),
              (std::vector<std::wstring>{updater::FormatErrorText(L"Failed to create log directory",
                                                                  updater::kLinkAtNameError)}));
  } else {
    EXPECT_EQ(answerer.Texts(), std::vector<std::wstring>{});
    const auto logs = testing_support::NamesMatching(install.work() + L"DebugLogs\\*_upd-2.txt");
    ASSERT_EQ(logs.size(), 1u);
    const Lines lines =
        testing_support::SplitLog(ReadBytes(install.work() + L"DebugLogs\\" + logs[0]));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), L"Executed 'Kestrin.exe', closing log and quitting..");
  }
  std::wstring commandLine;
  ASSERT_TRUE(install.ClientRecord(&commandLine));
  EXPECT_EQ(commandLine.substr(commandLine.find(L" -noupdate")), L" -noupdate -debug");
}

INSTANTIATE_TEST_SUITE_P(RunTest,
                         LogLinkRunTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FolderLinkGivesTheFolderBox"
                                             : "LinkAtTheNameGivesTheNextName";
                         });

// "kupdates\temp" a link to a folder outside that looks like an update: the
// version file there is not deleted, the shell link is not saved there, and
// the client starts directly.
TEST(RunTest, LinkedUpdateFolderIsNeitherDeletedFromNorWrittenTo) {
  SampleInstall install;
  TempDir outside(false);
  WriteBytes(outside / L"folder\\kdata\\version", "abcd");
  testing_support::MakeDirs(install.work() + L"kupdates");
  PlantLink(outside / L"folder", install.work() + L"kupdates\\temp");
  const auto before = ListTree(outside.path());

  EXPECT_EQ(install.Run(L"-debug -writeprotected " + testing_support::Quote(install.app())), 0u);
  EXPECT_EQ(ListTree(outside.path()), before);
  const Lines lines = install.LogLines();
  EXPECT_TRUE(Holds(lines,
                    L"Error: a link stands in the path 'kupdates\\temp\\kdata\\version', "
                    L"left alone"));
  EXPECT_TRUE(Holds(lines, L"Error: could not delete version file"));
  EXPECT_TRUE(
      Holds(lines, L"Error: a link stands in the path 'kupdates\\temp\\temp.lnk', left alone"));
  EXPECT_TRUE(Holds(lines, L"Error: ppf->Save failed"));
  std::wstring commandLine;
  ASSERT_TRUE(install.ClientRecord(&commandLine));
  EXPECT_EQ(commandLine.substr(commandLine.find(L" -noupdate")), L" -noupdate -debug");
}

}  // namespace
