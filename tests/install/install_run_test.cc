// Whole update runs of the built Updater.exe over a sample install.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ListTree;
using testing_support::ReadBytes;
using testing_support::SampleInstall;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

TEST(InstallRunTest, InstallsTheUpdateMinusItsRulesAndClearsIt) {
  SampleInstall install;
  const std::wstring root = install.work() + L"kupdates\\temp\\";
  WriteBytes(root + L"ready", "");
  // A version without text: the uninstall entry is left alone (its own
  // tests own that key).
  WriteBytes(root + L"kdata\\version", std::string("\xFF\xFF\xFF\x7F", 4));
  WriteBytes(root + L"kdata\\settings.ini", "never copied");
  // The new client is a stand-in as well, so the relaunch shows it runs.
  const std::string newClient =
      ReadBytes(testing_support::ProgramPath(L"stand_in_client.exe")) + std::string("new build");
  WriteBytes(root + L"Kestrin.exe", newClient);
  WriteBytes(root + L"readme.txt", "new readme");
  WriteBytes(root + L"lib\\core.dll", "core");
  WriteBytes(root + L"lib\\plugins\\p.dll", "plugin");
  WriteBytes(install.work() + L"kupdates\\downloads\\part.bin", "kept");
  WriteBytes(install.app() + L"readme.txt", "old readme");

  EXPECT_EQ(install.Run(L"-update -debug -exename Kestrin.exe"), 0u);

  std::wstring commandLine;
  ASSERT_TRUE(install.ClientRecord(&commandLine));
  EXPECT_EQ(commandLine.substr(commandLine.find(L" -noupdate")), L" -noupdate -debug");
  const auto tree = ListTree(install.app());
  EXPECT_EQ(tree.at(L"Kestrin.exe"), newClient);
  EXPECT_EQ(tree.at(L"readme.txt"), "new readme");
  EXPECT_EQ(tree.at(L"lib\\core.dll"), "core");
  EXPECT_EQ(tree.at(L"lib\\plugins\\p.dll"), "plugin");
  EXPECT_EQ(tree.count(L"kdata\\"), 0u);
  EXPECT_EQ(tree.count(L"ready"), 0u);
  EXPECT_FALSE(Exists(install.work() + L"kupdates\\temp"));
  EXPECT_EQ(ReadBytes(install.work() + L"kupdates\\downloads\\part.bin"), "kept");

  const std::wstring a = L"app\\";
  const Lines expected = {
      L"Argument: -exename",    L"Argument: Kestrin.exe",
      L"Need to update!",       L"Updater name is: app\\Updater.exe",
      L"Updater dir is: app\\", L"Update to: app\\",
      L"Update started..",      L"Version file read.",
  };
  const Lines lines = install.LogLines();
  ASSERT_GT(lines.size(), expected.size());
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + expected.size()), expected);
  for (const wchar_t* line : {
           L"Skipped 'kdata' path 'kupdates\\temp\\kdata'",
           L"Skipped ready file 'kupdates\\temp\\ready'",
           L"Added file 'kupdates\\temp\\Kestrin.exe' to be copied to 'app\\Kestrin.exe'",
           L"Added dir 'kupdates\\temp\\lib' in update tree..",
           L"Parsing dir 'app\\lib\\' in update tree..",
           L"Parsing dir 'app\\lib\\plugins\\' in update tree..",
           L"Forcing dir 'app\\lib\\'..",
           L"Forcing dir 'app\\lib\\plugins\\'..",
           L"Copying file 'kupdates\\temp\\lib\\plugins\\p.dll' to 'app\\lib\\plugins\\p.dll'..",
           L"Fully clearing path 'kupdates\\ready'..",
           L"Fully clearing path 'kupdates\\temp'..",
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << testing::PrintToString(std::wstring(line));
  }
  const Lines tail = {
      L"Update succeed! Clearing folder..", L"Fully clearing path 'kupdates\\ready'..",
      L"Error: failed to clear path! :(",   L"Fully clearing path 'kupdates\\temp'..",
      L"Result arguments:  -debug",         L"Executed 'Kestrin.exe', closing log and quitting..",
  };
  EXPECT_EQ(Lines(lines.end() - tail.size(), lines.end()), tail);
}

TEST(InstallRunTest, NoUpdateFolderInstallsNothing) {
  SampleInstall install;
  EXPECT_EQ(install.Run(L"-update -debug"), 0u);
  const Lines lines = install.LogLines();
  const auto started = std::find(lines.begin(), lines.end(), L"Update started..");
  ASSERT_NE(started, lines.end());
  EXPECT_EQ(*(started + 1), L"Could not open version file to update registry :(");
  EXPECT_EQ(*(started + 2), L"Result arguments:  -debug");
  std::wstring commandLine;
  EXPECT_TRUE(install.ClientRecord(&commandLine));
}

}  // namespace
