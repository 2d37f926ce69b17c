// Which file the relaunch starts for a client path: found as the shell's
// start of it would find it, or none.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>

#include "driver/client_launch.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::ProgramDir;
using testing_support::TempDir;
using testing_support::WriteBytes;

struct ClientFileRow {
  const char* label;
  // The client path, relative to a fresh current folder that holds
  // "Local.exe", the folder "Folder.exe" and "sub\Sub.exe".
  std::wstring clientPath;
  // The file found; "<programs>" stands for the test program's folder,
  // which is what the updater's own folder is to the search, "<current>"
  // for the current folder. Empty: none.
  std::wstring found;
};

void PrintTo(const ClientFileRow& row, std::ostream* os) {
  *os << row.label;
}

class FindClientFileTest : public ::testing::TestWithParam<ClientFileRow> {};

TEST_P(FindClientFileTest, FindsWhatTheShellsStartWould) {
  const ClientFileRow& row = GetParam();
  TempDir dir;
  WriteBytes(dir / L"Local.exe", "client");
  WriteBytes(dir / L"sub\\Sub.exe", "client");
  testing_support::MakeDirs(dir / L"Folder.exe");
  std::wstring expected = row.found;
  if (expected.rfind(L"<programs>", 0) == 0)
    expected.replace(0, 10, ProgramDir());
  if (expected.rfind(L"<current>", 0) == 0)
    expected.replace(0, 9, dir.path());
  EXPECT_EQ(FindClientFile(row.clientPath), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths,
    FindClientFileTest,
    ::testing::Values(
        // A bare name: the program's own folder first, as for the updater.
        ClientFileRow{"BareNameBesideTheProgram", L"stand_in_client.exe",
                      L"<programs>stand_in_client.exe"},
        // Then the current folder, as the process's search goes on.
        ClientFileRow{"BareNameInTheCurrentFolder", L"Local.exe", L"<current>Local.exe"},
        ClientFileRow{"BareNameNowhere", L"NoSuchClient.exe", L""},
        ClientFileRow{"BareFolderName", L"Folder.exe", L""},
        ClientFileRow{"Empty", L"", L""},
        // A path is taken as it is, relative to the current folder.
        ClientFileRow{"RelativePath", L"sub\\Sub.exe", L"sub\\Sub.exe"},
        ClientFileRow{"RelativePathMissing", L"sub\\Other.exe", L""},
        ClientFileRow{"RelativeFolder", L".\\Folder.exe", L""},
        ClientFileRow{"PathOfMaxPath", L"sub\\" + std::wstring(300, L'n') + L".exe", L""}),
    [](const testing::TestParamInfo<ClientFileRow>& info) {
      return std::string(info.param.label);
    });

}  // namespace
}  // namespace updater
