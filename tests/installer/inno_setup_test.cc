// The uninstall entry against the real peer that makes it: an Inno Setup
// installer, compiled here, installed silently, updated through the built
// Updater.exe, and uninstalled by its own uninstaller.
#include <gtest/gtest.h>

#include <map>

#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ProgramPath;
using testing_support::Quote;
using testing_support::WriteBytes;

// The test here drives one full life of an installed program: it compiles an installer, runs it,
// applies an update, then uninstalls. The registry entry under kKey is the evidence throughout.
// ReadEntry turns it into a map that can be compared whole, once after the install, once after the
// update, and repeatedly while the uninstaller works. The stages depend on each other, so the
// order cannot change. The GUID in kKey must match AppId in the script, to which Inno Setup adds
// "_is1".
constexpr wchar_t kKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    L"{6E2A91C4-58D3-4B07-A1F6-9C3D27E8B405}_is1";

// The compiler's Unix path as this Windows process sees it (drive Z: is /).
std::wstring CompilerPath() {
  // The macro is a narrow string, so it is widened byte by byte, which suits ASCII paths. "/a/b"
  // becomes "Z:\a\b".
  std::wstring path = L"Z:";
  for (const char* c = INNO_SETUP_COMPILER; *c; ++c)
    path.push_back(*c == '/' ? L'\\' : static_cast<wchar_t>(*c));
  return path;
}

// A key that cannot be opened gives an empty map, which the test reads as "no entry".
std::map<std::wstring, std::wstring> ReadEntry() {
  std::map<std::wstring, std::wstring> values;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return values;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    wchar_t data[4096] = {};
    // The call overwrites both lengths, so they are set again for each value. The size leaves out
    // the last wchar_t of the zeroed buffer, so text stored without a terminator still ends.
    DWORD nameLength = 256, type = 0, size = sizeof(data) - sizeof(wchar_t);
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data),
                      &size) != ERROR_SUCCESS)
      break;
    DWORD number = 0;
    memcpy(&number, data, sizeof(number));
    // Numbers become decimal text so that one map type holds both kinds of value.
    values[name] = type == REG_DWORD ? std::to_wstring(number) : std::wstring(data);
  }
  RegCloseKey(key);
  return values;
}

TEST(InnoSetupTest, UpdateRewritesTheInstallersEntryAndItsUninstallerStillWorks) {
  if (!testing_support::RequireDisplay())
    return;
  ASSERT_TRUE(Exists(CompilerPath()))
      << "run npm ci in the build tree's installer folder (scripts/test.sh does)";
  // The key lives in the user's registry, outside the temporary folder, so an entry left by an
  // earlier run would otherwise survive into this one.
  RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
  testing_support::TempDir dir(false);
  const std::wstring payload = dir / L"payload\\";
  const std::wstring install = dir / L"install\\";
  testing_support::MakeDirs(payload);
  ASSERT_TRUE(CopyFileW(ProgramPath(L"stand_in_client.exe").c_str(),
                        (payload + L"Kestrin.exe").c_str(), FALSE));
  ASSERT_TRUE(
      CopyFileW(ProgramPath(L"Updater.exe").c_str(), (payload + L"Updater.exe").c_str(), FALSE));

  // "{{" is Inno Setup's escape for a literal brace. PrivilegesRequired=lowest keeps the install
  // per user, which puts the entry under HKEY_CURRENT_USER, where ReadEntry looks.
  std::string script =
      "[Setup]\r\n"
      "AppId={{6E2A91C4-58D3-4B07-A1F6-9C3D27E8B405}\r\n"
      "AppName=Kestrin\r\n"
      "AppVersion=1.0.0\r\n"
      "AppPublisher=Installer Publisher\r\n"
      "AppPublisherURL=https://installer.example.org/\r\n"
      "DefaultDirName={localappdata}\\Kestrin\r\n"
      "DefaultGroupName=Kestrin\r\n"
      "PrivilegesRequired=lowest\r\n"
      "OutputDir=out\r\n"
      "OutputBaseFilename=kestrin-setup\r\n"
      "DisableProgramGroupPage=yes\r\n"
      "[Files]\r\n"
      "Source: \"payload\\Kestrin.exe\"; DestDir: \"{app}\"\r\n"
      "Source: \"payload\\Updater.exe\"; DestDir: \"{app}\"\r\n";
  WriteBytes(dir / L"kestrin.iss", script);
  ASSERT_EQ(
      testing_support::RunProgram(Quote(CompilerPath()) + L" /Q kestrin.iss", dir.path(), 180000),
      0u)
      << "the installer did not compile";
  const std::wstring setup = dir / L"out\\kestrin-setup.exe";
  ASSERT_TRUE(Exists(setup));

  // The trailing backslash is cut from the folder, because one standing before a closing quote
  // would be parsed as escaping it.
  ASSERT_EQ(testing_support::RunProgram(Quote(setup) +
                                            L" /VERYSILENT /SUPPRESSMSGBOXES /CURRENTUSER /DIR=" +
                                            Quote(install.substr(0, install.size() - 1)),
                                        dir.path(), 120000),
            0u);
  const auto installed = ReadEntry();
  ASSERT_FALSE(installed.empty()) << "the installer wrote no uninstall entry";
  ASSERT_TRUE(Exists(install + L"unins000.exe"));

  // An update as the client leaves it, run from a working folder of its own.
  const std::wstring work = dir / L"work\\";
  WriteBytes(work + L"kupdates\\temp\\ready", "");
  // The length is explicit because of the embedded NULs. The second number, 10, equals the byte
  // count of "2.7.1" in UTF-16LE. The literal is split because "\0" followed directly by a digit
  // would be read as one octal escape.
  WriteBytes(work + L"kupdates\\temp\\kdata\\version", std::string("\x09\0\0\0\x0a\0\0\0"
                                                                   "2\0.\0"
                                                                   "7\0.\0"
                                                                   "1\0",
                                                                   18));
  WriteBytes(work + L"kupdates\\temp\\notes.txt", "2.7.1");
  ASSERT_EQ(testing_support::RunProgram(Quote(install + L"Updater.exe") + L" -update", work), 0u);
  EXPECT_EQ(testing_support::ReadBytes(install + L"notes.txt"), "2.7.1");

  // Starting from a copy means that the comparison also catches values the update should have left
  // alone, or added without being listed here.
  auto expected = installed;
  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t date[16];
  swprintf(date, 16, L"%04d%02d%02d", now.wYear, now.wMonth, now.wDay);
  expected[L"DisplayVersion"] = L"2.7.1";
  expected[L"DisplayName"] = L"Kestrin Desktop";
  expected[L"Publisher"] = L"Kestrin Labs";
  expected[L"Inno Setup: Icon Group"] = L"Brisa Desktop";
  expected[L"InstallDate"] = date;
  expected[L"HelpLink"] = KESTRIN_WEB_ADDRESS;
  expected[L"URLInfoAbout"] = KESTRIN_WEB_ADDRESS;
  expected[L"URLUpdateInfo"] = KESTRIN_WEB_ADDRESS;
  EXPECT_EQ(ReadEntry(), expected);
  EXPECT_EQ(installed.at(L"DisplayVersion"), L"1.0.0") << "the installer's own version";

  // The installer's uninstaller copies itself away and returns at once.
  testing_support::RunProgram(Quote(install + L"unins000.exe") + L" /VERYSILENT /SUPPRESSMSGBOXES",
                              dir.path(), 120000);
  // Polling is needed because the process started above ends before the removal does.
  EXPECT_TRUE(testing_support::WaitUntil([] { return ReadEntry().empty(); }, 60000))
      << "the entry is still there";
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !Exists(install + L"Kestrin.exe"); }, 60000));
  EXPECT_FALSE(Exists(install + L"Updater.exe"));
}

}  // namespace
