// The uninstall entry, in keys that the tests create in their own prefix.
// These tests share one registry key and run one at a time.
#include <gtest/gtest.h>

#include <map>

#include "common/run_state.h"
#include "install/install.h"
#include "install/uninstall_entry.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::LogCapture;
using Lines = std::vector<std::wstring>;

constexpr wchar_t kKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    L"{6E2A91C4-58D3-4B07-A1F6-9C3D27E8B405}_is1";

// One stored value with its raw bytes, terminator included. Comparison covers type and bytes, so a
// missing terminator counts as a difference.
struct Value {
  DWORD type;
  std::string data;
  bool operator==(const Value&) const = default;
};
using Values = std::map<std::wstring, Value>;

// A missing key gives an empty map, the same as a key without values, so MissingKeyIsNeverCreated
// asks KeyExists instead.
Values ReadValues() {
  Values values;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return values;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // RegEnumValueW overwrites both lengths with what it found, so they are set back to the buffer
    // sizes for each value.
    DWORD nameLength = 256, type = 0, size = 65536;
    std::string data(size, '\0');
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type,
                      reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
      break;
    data.resize(size);
    values[name] = Value{type, data};
  }
  RegCloseKey(key);
  return values;
}

bool KeyExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// Creates the key if it is missing and stores exactly the given bytes, adding no terminator, which
// lets tests plant malformed texts. A failed ASSERT_EQ leaves only this helper; the calling test
// goes on.
void SetValue(const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
}

// The size counts the terminator: "1.0" is stored as 4 code units, 8 bytes.
void SetText(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  SetValue(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

Value Sz(const std::wstring& text) {
  return Value{REG_SZ, testing_support::Utf16Bytes(text) + std::string(2, '\0')};
}

std::wstring Today() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t date[16];
  swprintf(date, 16, L"%04d%02d%02d", now.wYear, now.wMonth, now.wDay);
  return date;
}

// Starts each test without the key and with version 3.1.4 in runState. A typical test plants an
// entry, takes a snapshot with ReadValues, refreshes, and compares the new values with the
// snapshot or with Refreshed of it.
class UninstallEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    runState = RunState{};
    // UTF-16 text written as bytes, 5 code units in 10 bytes. The literal is split because "\01"
    // in one piece would be read as a single octal escape.
    SetVersion(7,
               "3\0.\0"
               "1\0.\0"
               "4\0",
               10);
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }

  // The text comes as raw UTF-16 bytes, so a test can pass an odd count or none. The count must
  // fit both the literal and versionText.
  void SetVersion(int32_t number, const char* text, uint32_t bytes) {
    runState.versionNumber = number;
    runState.versionTextBytes = bytes;
    memset(runState.versionText, 0, sizeof(runState.versionText));
    memcpy(runState.versionText, text, bytes);
  }

  // Refreshes and returns the log lines.
  Lines Refresh() {
    LogCapture capture;
    RefreshUninstallEntry();
    return capture.Lines();
  }

  // The entry as the installer leaves it, with one value of its own.
  void MakeInstallerEntry(const std::wstring& location = L"C:\\Kestrin\\") {
    SetText(L"InstallLocation", location);
    SetText(L"DisplayVersion", L"1.0");
    SetText(L"UninstallString", L"\"C:\\Kestrin\\unins000.exe\"");
    const DWORD estimated = 1234;
    SetValue(L"EstimatedSize", REG_DWORD, &estimated, sizeof(estimated));
  }

  // Lays the eight refreshed values over a copy of the snapshot. The others stay as they were, so
  // comparing whole maps also catches a value added, dropped or changed by mistake.
  static Values Refreshed(Values values, const std::wstring& version) {
    values[L"DisplayVersion"] = Sz(version);
    values[L"DisplayName"] = Sz(L"Kestrin Desktop");
    values[L"Publisher"] = Sz(L"Kestrin Labs");
    values[L"Inno Setup: Icon Group"] = Sz(L"Brisa Desktop");
    values[L"InstallDate"] = Sz(Today());
    values[L"HelpLink"] = Sz(KESTRIN_WEB_ADDRESS);
    values[L"URLInfoAbout"] = Sz(KESTRIN_WEB_ADDRESS);
    values[L"URLUpdateInfo"] = Sz(KESTRIN_WEB_ADDRESS);
    return values;
  }
};

TEST_F(UninstallEntryTest, WritesTheEightValuesAndNothingElse) {
  MakeInstallerEntry();
  const Values before = ReadValues();
  EXPECT_EQ(Refresh(), (Lines{L"Updating registry..", L"Checking registry install location.."}));
  const Values after = ReadValues();
  EXPECT_EQ(after, Refreshed(before, L"3.1.4"));
  EXPECT_EQ(after.at(L"InstallDate").data.size(), 18u);
  EXPECT_EQ(after.at(L"HelpLink").data.size(), (wcslen(KESTRIN_WEB_ADDRESS) + 1) * 2);
}

// A value that the system refuses: logged by its name with the code, left
// as it was, and the others written all the same.
TEST_F(UninstallEntryTest, RefusedValueIsLoggedByNameAndTheOthersWritten) {
  MakeInstallerEntry();
  const Values before = ReadValues();
  struct Writes {
    std::vector<std::wstring> names;
  } writes;
  const RegistryWriteForTesting previous = SetRegistryWriteForTesting(
      {[](void* context, HKEY key, const wchar_t* name, const BYTE* data, DWORD bytes) -> LSTATUS {
         static_cast<Writes*>(context)->names.push_back(name);
         if (wcscmp(name, L"DisplayVersion") == 0 || wcscmp(name, L"URLInfoAbout") == 0)
           return ERROR_ACCESS_DENIED;
         return RegSetValueExW(key, name, 0, REG_SZ, data, bytes);
       },
       &writes});
  const Lines lines = Refresh();
  SetRegistryWriteForTesting(previous);
  EXPECT_EQ(writes.names.size(), 8u);
  EXPECT_EQ(lines, (Lines{L"Updating registry..", L"Checking registry install location..",
                          L"Error: failed to write registry value 'DisplayVersion', code 5",
                          L"Error: failed to write registry value 'URLInfoAbout', code 5"}));
  Values expected = Refreshed(before, L"3.1.4");
  expected[L"DisplayVersion"] = before.at(L"DisplayVersion");
  expected.erase(L"URLInfoAbout");
  EXPECT_EQ(ReadValues(), expected);
}

TEST_F(UninstallEntryTest, DisplayVersionIsCutAtWholeCodeUnits) {
  MakeInstallerEntry();
  SetVersion(7,
             "1\0.\0"
             "2\0.\0"
             "3\0"
             "x",
             11);  // 11 bytes: 5 code units
  Refresh();
  EXPECT_EQ(ReadValues().at(L"DisplayVersion"), Sz(L"1.2.3"));
  // The odd last byte is dropped: 11 / 2 gives 5 code units, and the terminator brings the stored
  // size to 12 bytes.
  EXPECT_EQ(ReadValues().at(L"DisplayVersion").data.size(), 12u);
  SetVersion(7, "", 0);
  Refresh();
  EXPECT_EQ(ReadValues().at(L"DisplayVersion").data, std::string(2, '\0'));
}

// For these numbers the refresh returns before its first log line, although the entry is there and
// usable.
TEST_F(UninstallEntryTest, VersionsWithoutRefreshOpenNothing) {
  MakeInstallerEntry();
  const Values before = ReadValues();
  for (int32_t number : {0, 0x7FFFFFFE, 0x7FFFFFFF}) {
    SetVersion(number, "9\0", 2);
    EXPECT_TRUE(Refresh().empty());
    EXPECT_EQ(ReadValues(), before);
  }
}

// SetUp has removed the key. The second log line is absent because the refresh ends when the key
// cannot be opened.
TEST_F(UninstallEntryTest, MissingKeyIsNeverCreated) {
  EXPECT_EQ(Refresh(), Lines{L"Updating registry.."});
  EXPECT_FALSE(KeyExists());
}

// Each case spoils InstallLocation in another way, and the entry must then stay as it was. Both
// log lines appear, since the key opens and only the location fails.
TEST_F(UninstallEntryTest, UnusableInstallLocationWritesNothing) {
  struct Case {
    const char* name;
    void (*set)();
  };
  const Case cases[] = {
      {"Missing", [] { SetText(L"UninstallString", L"x"); }},
      {"Dword",
       [] {
         const DWORD number = 5;
         SetValue(L"InstallLocation", REG_DWORD, &number, sizeof(number));
       }},
      {"NoData", [] { SetValue(L"InstallLocation", REG_SZ, L"", 0); }},
      {"TooLarge",
       [] {
         // 4200 code units are 8400 bytes, more than the 8192 that the next case fills exactly.
         const std::wstring huge(4200, L'a');
         SetValue(L"InstallLocation", REG_SZ, huge.c_str(), static_cast<DWORD>(huge.size() * 2));
       }},
      // Fills the buffer exactly, no terminator: read and terminated without
      // a write past the buffer, then refused as no path.
      {"ExactlyFullWithoutNul",
       [] {
         const std::wstring full(4096, L'a');
         SetValue(L"InstallLocation", REG_SZ, full.c_str(), 8192);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    c.set();
    const Values before = ReadValues();
    EXPECT_EQ(Refresh(), (Lines{L"Updating registry..", L"Checking registry install location.."}));
    EXPECT_EQ(ReadValues(), before);
  }
}

TEST_F(UninstallEntryTest, ExpandableLocationIsExpandedBeforeItIsChecked) {
  // Names and values chosen so that only the expanded text decides: a path
  // is refused from MAX_PATH characters on.
  const std::wstring longName = L"KESTRIN_TEST_" + std::wstring(280, L'N');
  struct Case {
    const char* name;
    std::wstring variable, value, location;
    bool written;
  };
  // The second location has 296 characters as stored but expands to 11, so it is accepted. The
  // third has 20 and expands to 304, past MAX_PATH (260), so it is refused.
  const Case cases[] = {
      {"ExpandsToAPath", L"KESTRIN_TEST_ROOT", L"C:\\Users\\kestrin\\AppData\\Local",
       L"%KESTRIN_TEST_ROOT%\\Kestrin\\..\\Kestrin\\", true},
      {"LongNameShortPath", longName, L"C:\\Kestrin", L"%" + longName + L"%\\", true},
      {"ShortNameTooLongAPath", L"KESTRIN_TEST_LONG", L"C:\\" + std::wstring(300, L'x'),
       L"%KESTRIN_TEST_LONG%\\", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    ASSERT_TRUE(SetEnvironmentVariableW(c.variable.c_str(), c.value.c_str()));
    SetText(L"InstallLocation", c.location, REG_EXPAND_SZ);
    const Values before = ReadValues();
    Refresh();
    // The location itself must stay as stored, unexpanded and still REG_EXPAND_SZ, because
    // Refreshed takes it from the snapshot.
    EXPECT_EQ(ReadValues(), c.written ? Refreshed(before, L"3.1.4") : before);
  }
}

TEST_F(UninstallEntryTest, LocationNamingAnotherFolderStillRefreshes) {
  MakeInstallerEntry(L"D:\\Nowhere\\At\\All");
  const Values before = ReadValues();
  Refresh();
  EXPECT_EQ(ReadValues(), Refreshed(before, L"3.1.4"));
}

// No refresh after a rejected or cancelled installation, in whole runs.
TEST_F(UninstallEntryTest, NoRefreshAfterAFailedInstallation) {
  MakeInstallerEntry();
  const Values before = ReadValues();
  // The version file in bytes: 7 and the text length 2 as little-endian 32-bit numbers, then "9"
  // in UTF-16.
  const std::string version(
      "\x07\0\0\0\x02\0\0\0"
      "9\0",
      10);

  testing_support::SampleInstall rejected;
  testing_support::WriteBytes(rejected.work() + L"kupdates\\ready\\kdata\\version", version);
  testing_support::WriteBytes(rejected.work() + L"kupdates\\ready\\Updater.exe", "evil");
  // The run returns 0 even though the update is refused, so only the unchanged entry shows the
  // outcome.
  EXPECT_EQ(rejected.Run(L"-update"), 0u);
  EXPECT_EQ(ReadValues(), before);

  if (!testing_support::RequireDisplay())
    return;
  testing_support::SampleInstall cancelled;
  testing_support::WriteBytes(cancelled.work() + L"kupdates\\ready\\kdata\\version", version);
  testing_support::WriteBytes(cancelled.work() + L"kupdates\\ready\\held.txt", "new");
  testing_support::WriteBytes(cancelled.app() + L"held.txt", "old");
  // The handle shares reading only, so the copy onto held.txt is refused for as long as it is
  // open. It must stay open through the whole run.
  HANDLE holder = CreateFileW((cancelled.app() + L"held.txt").c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  testing_support::BoxAnswerer answerer(L"Update error!", MB_ICONERROR | MB_RETRYCANCEL, {IDCANCEL},
                                        0);
  EXPECT_EQ(cancelled.Run(L"-update", answerer), 0u);
  CloseHandle(holder);
  EXPECT_EQ(answerer.Texts().size(), 1u);
  EXPECT_EQ(ReadValues(), before);
}

}  // namespace
}  // namespace updater
