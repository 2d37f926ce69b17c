// Whole runs with switch values that no client sends: names that are no
// file, paths longer than the platform takes, a client that is not there.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::LongDir;
using testing_support::Quote;
using testing_support::SampleInstall;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

// A file name of exactly |length| characters.
std::wstring LongName(size_t length) {
  return std::wstring(length - 4, L'n') + L".exe";
}

struct Row {
  std::string name;
  std::wstring arguments;  // after "-debug"; "<app>" stands for the install directory
  bool removeClient;
  // The client path that the log names as missing; empty when the client
  // must start, with "-noupdate -debug" after its path.
  std::wstring missingClient;
  // A line that the log must hold besides the common ones, if any.
  std::wstring line;
  // Write-protected with the client there: explorer.exe starts it from the
  // shell link, without "-noupdate".
  bool throughLink = false;
  // The update is refused with the "Update error!" box (code 206) and
  // cleared; the client beside the updater is started.
  bool refused = false;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

const std::wstring kClosingLine = L"Executed 'Kestrin.exe', closing log and quitting..";
const std::wstring kTooLongLine =
    L"Error: write protected folder path too long, nothing installed!";

// A version file of number 9 and text "2.0": an installation of it would
// refresh the uninstall entry.
std::string VersionBytes() {
  const char bytes[] = {9, 0, 0, 0, 6, 0, 0, 0, '2', 0, '.', 0, '0', 0};
  return std::string(bytes, sizeof(bytes));
}

class SwitchValuesTest : public ::testing::TestWithParam<Row> {
 protected:
  // Runs the updater with "-debug" and the row's switches over a sample
  // install that holds an update, and checks what the row promises.
  void RunRow(const Row& row) {
    SampleInstall install;
    if (row.removeClient) {
      ASSERT_TRUE(DeleteFileW((install.app() + L"Kestrin.exe").c_str()));
    }
    const std::wstring update = install.work() + L"kupdates\\temp\\";
    WriteBytes(update + L"ready", "");
    WriteBytes(update + L"kdata\\version", VersionBytes());

    std::wstring arguments = row.arguments;
    if (const size_t at = arguments.find(L"<app>"); at != std::wstring::npos)
      arguments.replace(at, 5, Quote(install.app()));
    std::vector<std::wstring> boxes;
    if (row.refused) {
      testing_support::BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK}, 0);
      EXPECT_EQ(install.Run(L"-debug " + arguments, answerer), 0u);
      boxes = answerer.Texts();
      ASSERT_EQ(boxes.size(), 1u);
      // The whole text of a box with a path of thousands of characters does
      // not come back from it; its start does.
      EXPECT_EQ(boxes[0].rfind(L"Failed to update Kestrin :(\nThe install folder is too long for "
                               L"Windows:\n",
                               0),
                0u)
          << testing::PrintToString(boxes[0]);
      if (row.arguments.size() < 2000) {
        EXPECT_NE(boxes[0].find(L"\nError code: 206\n"), std::wstring::npos)
            << testing::PrintToString(boxes[0]);
      }
    } else {
      EXPECT_EQ(install.Run(L"-debug " + arguments), 0u);
    }

    const Lines lines = install.LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kClosingLine);
    const auto has = [&](const std::wstring& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    if (!row.line.empty()) {
      EXPECT_TRUE(has(row.line)) << testing::PrintToString(row.line);
    }
    // Nothing is installed unless "-update" reaches the installation.
    EXPECT_FALSE(has(L"Updating registry.."));
    if (row.line == kTooLongLine) {
      EXPECT_FALSE(has(L"Update started.."));
    }
    EXPECT_EQ(Exists(update + L"ready"), !row.refused);
    EXPECT_EQ(Exists(update + L"temp.lnk"), row.throughLink);

    std::wstring commandLine;
    if (row.throughLink) {
      ASSERT_TRUE(install.ClientRecord(&commandLine)) << "the client was not started";
      EXPECT_EQ(commandLine.find(L"-noupdate"), std::wstring::npos);
    } else if (row.missingClient.empty()) {
      ASSERT_TRUE(install.ClientRecord(&commandLine)) << "the client was not started";
      EXPECT_EQ(commandLine.substr(0, commandLine.find(L" -noupdate")),
                L"\"" + install.app() + L"Kestrin.exe\"");
      if (row.arguments.rfind(L"-workdir", 0) != 0) {
        EXPECT_EQ(commandLine.substr(commandLine.find(L" -noupdate")), L" -noupdate -debug");
      }
    } else {
      EXPECT_TRUE(has(L"Error: client '" + row.missingClient + L"' not found, not starting it"));
      // The updater has ended, and what it started: a client started by it
      // (or by explorer.exe) has been created by now. Once none runs, one
      // would have left its record.
      EXPECT_TRUE(testing_support::WaitUntil(
          [&] { return !testing_support::ProgramRunning(install.app() + L"Kestrin.exe"); }, 10000))
          << "the client still runs";
      EXPECT_FALSE(install.ClientRecord(&commandLine, nullptr, 0)) << "a client was started";
    }
  }
};

// No value crashes the run, starts anything but the client (or nothing, when
// it is missing), or leaves a process behind.
TEST_P(SwitchValuesTest, NoValueCrashesStartsAnythingElseOrLeavesAProcess) {
  RunRow(GetParam());
}

std::vector<Row> Rows() {
  std::vector<Row> rows = {
      {"EmptyNameCountsAsTheClient", L"-exename \"\"", false, L"", L""},
      {"BlankNameCountsAsTheClient", L"-exename \"   \"", false, L"", L""},
      {"DotNameCountsAsTheClient", L"-exename .", false, L"", L""},
      {"DotDotNameCountsAsTheClient", L"-exename ..", false, L"", L""},
      {"MissingClientStartsNothing", L"", true, L"app\\Kestrin.exe", L""},
      {"NextSwitchTakenAsTheTarget", L"-writeprotected -key", false, L"-keyKestrin.exe",
       L"Version file deleted!"},
      {"LongWorkDirAndKeyHandedBack",
       L"-workdir " + Quote(std::wstring(16000, L'd')) + L" -key " +
           Quote(std::wstring(16000, L'k')),
       false, L"", L""},
      {"LongWorkDirAndKeyThroughTheLink",
       L"-writeprotected <app> -workdir " + Quote(std::wstring(16000, L'd')) + L" -key " +
           Quote(std::wstring(16000, L'k')),
       false, L"", L"Executing un-elevated through link..", true},
  };
  for (size_t length : {259u, 260u, 1000u, 32000u}) {
    rows.push_back({"NameOf" + std::to_string(length) + "CountsAsTheClient",
                    L"-exename " + LongName(length), false, L"", L""});
    // With an update whose installation would refresh the uninstall entry:
    // refused and cleared, and the client beside the updater started.
    rows.push_back({"TargetOf" + std::to_string(length) + "InstallsNothing",
                    L"-update -writeprotected " + Quote(LongDir(length)), false, L"", kTooLongLine,
                    true, true});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(SwitchValues,
                         SwitchValuesTest,
                         ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
