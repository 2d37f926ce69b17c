// Which file the relaunch starts for a client path: the install's own, by
// its full path, or none.
#include <gtest/gtest.h>

#include <windows.h>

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
  // "Local.exe", the folder "Folder.exe" and "sub\Sub.exe", while PATH
  // begins with a folder that holds "OnPath.exe".
  std::wstring clientPath;
  // The file found; "<programs>" stands for the test program's folder,
  // which is what the updater's own folder is to it, "<current>" for the
  // current folder. Empty: none.
  std::wstring found;
  // The process's search (the shell's start of a bare name) finds a file
  // of that name: not finding it is the rule, not a missing file.
  bool searchFinds = false;
};

void PrintTo(const ClientFileRow& row, std::ostream* os) {
  *os << row.label;
}

std::wstring Search(const std::wstring& name) {
  wchar_t found[MAX_PATH * 2];
  const DWORD length = SearchPathW(nullptr, name.c_str(), nullptr, MAX_PATH * 2, found, nullptr);
  return length > 0 && length < MAX_PATH * 2 ? std::wstring(found, length) : std::wstring();
}

// PATH with |folder| in front for the owner's lifetime.
class PathInFront {
 public:
  explicit PathInFront(const std::wstring& folder) {
    wchar_t value[32767];
    const DWORD length = GetEnvironmentVariableW(L"PATH", value, 32767);
    had_ = length > 0 && length < 32767;
    previous_.assign(value, had_ ? length : 0);
    SetEnvironmentVariableW(L"PATH", (folder + L";" + previous_).c_str());
  }
  ~PathInFront() { SetEnvironmentVariableW(L"PATH", had_ ? previous_.c_str() : nullptr); }
  PathInFront(const PathInFront&) = delete;
  PathInFront& operator=(const PathInFront&) = delete;

 private:
  bool had_ = false;
  std::wstring previous_;
};

class FindClientFileTest : public ::testing::TestWithParam<ClientFileRow> {};

TEST_P(FindClientFileTest, FindsOnlyTheInstallsOwnFile) {
  const ClientFileRow& row = GetParam();
  TempDir onPath(false);
  WriteBytes(onPath / L"OnPath.exe", "elsewhere");
  PathInFront path(onPath.path());
  TempDir dir;
  WriteBytes(dir / L"Local.exe", "client");
  WriteBytes(dir / L"sub\\Sub.exe", "client");
  testing_support::MakeDirs(dir / L"Folder.exe");
  EXPECT_EQ(Search(row.clientPath).empty(), !row.searchFinds);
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
        // A bare name: the program's own folder, as for the updater.
        ClientFileRow{"BareNameBesideTheProgram", L"stand_in_client.exe",
                      L"<programs>stand_in_client.exe", true},
        // Nowhere else that a search would go.
        ClientFileRow{"BareNameOnlyInTheCurrentFolder", L"Local.exe", L"", true},
        ClientFileRow{"BareNameOnlyOnPath", L"OnPath.exe", L"", true},
        ClientFileRow{"BareNameOnlyInTheSystemFolder", L"cmd.exe", L"", true},
        ClientFileRow{"BareNameOnlyInTheWindowsFolder", L"notepad.exe", L"", true},
        ClientFileRow{"BareNameNowhere", L"NoSuchClient.exe", L""},
        ClientFileRow{"BareFolderName", L"Folder.exe", L"", true},
        ClientFileRow{"Empty", L"", L""},
        // A path is taken as it is, relative to the current folder, and
        // given back full.
        ClientFileRow{"RelativePath", L"sub\\Sub.exe", L"<current>sub\\Sub.exe", true},
        ClientFileRow{"RelativePathMissing", L"sub\\Other.exe", L""},
        ClientFileRow{"RelativeFolder", L".\\Folder.exe", L"", true},
        ClientFileRow{"PathOfMaxPath", L"sub\\" + std::wstring(300, L'n') + L".exe", L""}),
    [](const testing::TestParamInfo<ClientFileRow>& info) {
      return std::string(info.param.label);
    });

}  // namespace
}  // namespace updater
