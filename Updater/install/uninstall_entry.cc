#include "install/uninstall_entry.h"

#include <windows.h>
#include <shlwapi.h>

#include <string>
#include <utility>

#include "common/owners.h"
#include "common/run_state.h"
#include "diagnostics/diagnostics.h"
#include "install/install.h"

#ifndef KESTRIN_WEB_ADDRESS
#define KESTRIN_WEB_ADDRESS L"https://kestrin.example.com/"
#endif

namespace updater {

namespace {

constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    L"{6E2A91C4-58D3-4B07-A1F6-9C3D27E8B405}_is1";
constexpr DWORD kLocationBufferBytes = 8192;
constexpr DWORD kLocationBufferUnits = kLocationBufferBytes / sizeof(wchar_t);

bool IsVersionWithoutRefresh(int32_t number) {
  return number == 0 || number == kVersionWithoutText1 || number == kVersionWithoutText2;
}

RegistryWriteForTesting registryWriteForTesting;

// Writes one REG_SZ value. A value the system refuses is logged by name with
// its code; the others are written all the same, as each stands alone.
void SetString(HKEY key, const wchar_t* name, const wchar_t* text, size_t length) {
  const BYTE* data = reinterpret_cast<const BYTE*>(text);
  const DWORD bytes = static_cast<DWORD>((length + 1) * sizeof(wchar_t));
  const LSTATUS result =
      registryWriteForTesting.call
          ? registryWriteForTesting.call(registryWriteForTesting.context, key, name, data, bytes)
          : ::RegSetValueExW(key, name, 0, REG_SZ, data, bytes);
  if (result != ERROR_SUCCESS)
    WriteDebugLog(std::wstring(L"Error: failed to write registry value '") + name + L"', code " +
                  FormatDecimal(static_cast<uint32_t>(result)));
}

void SetString(HKEY key, const wchar_t* name, std::wstring_view text) {
  const std::wstring terminated(text);
  SetString(key, name, terminated.c_str(), terminated.size());
}

// Reads "InstallLocation" and makes it a canonical path in |canonical|.
// False when the value is missing, too large, not a string, or refused.
bool ReadInstallLocation(HKEY key, wchar_t (&canonical)[kLocationBufferUnits]) {
  // One unit more than the value may fill, so that a value of the full 8192
  // bytes without a terminator can still be terminated in place.
  wchar_t location[kLocationBufferUnits + 1] = {};
  DWORD type = 0;
  DWORD bytes = kLocationBufferBytes;
  if (::RegQueryValueExW(key, L"InstallLocation", nullptr, &type, reinterpret_cast<BYTE*>(location),
                         &bytes) != ERROR_SUCCESS)
    return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    return false;

  const DWORD units = bytes / sizeof(wchar_t);  // an odd last byte is dropped
  if (units == 0)
    return false;  // no data at all is no location
  if (location[units - 1] != L'\0')
    location[units] = L'\0';

  const wchar_t* path = location;
  wchar_t expanded[kLocationBufferUnits];
  if (type == REG_EXPAND_SZ) {
    const DWORD count = ::ExpandEnvironmentStringsW(location, expanded, kLocationBufferUnits);
    if (count != 0 && count <= kLocationBufferUnits)
      path = expanded;
  }
  // PathCanonicalizeW writes up to MAX_PATH units; refuse what could not fit.
  if (::lstrlenW(path) >= MAX_PATH)
    return false;
  return ::PathCanonicalizeW(canonical, path) != FALSE;
}

}  // namespace

RegistryWriteForTesting SetRegistryWriteForTesting(RegistryWriteForTesting write) {
  return std::exchange(registryWriteForTesting, write);
}

void RefreshUninstallEntry() {
  if (IsVersionWithoutRefresh(runState.versionNumber))
    return;
  WriteDebugLog(L"Updating registry..");
  // versionText holds 32 units: a longer count can only come from a broken
  // read, and is treated like a missing version.
  if (runState.versionTextBytes / 2 >= std::size(runState.versionText))
    return;
  const size_t versionUnits = runState.versionTextBytes / 2;
  runState.versionText[versionUnits] = L'\0';

  UniqueRegKey key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                      key.put()) != ERROR_SUCCESS)
    return;

  WriteDebugLog(L"Checking registry install location..");
  wchar_t canonical[kLocationBufferUnits] = {};
  if (!ReadInstallLocation(key.get(), canonical))
    return;

  SYSTEMTIME today;
  ::GetLocalTime(&today);

  SetString(key.get(), L"DisplayVersion", runState.versionText, versionUnits);
  SetString(key.get(), L"DisplayName", L"Kestrin Desktop");
  SetString(key.get(), L"Publisher", L"Kestrin Labs");
  SetString(key.get(), L"Inno Setup: Icon Group", L"Brisa Desktop");
  SetString(key.get(), L"InstallDate", FormatDate(today));
  SetString(key.get(), L"HelpLink", KESTRIN_WEB_ADDRESS);
  SetString(key.get(), L"URLInfoAbout", KESTRIN_WEB_ADDRESS);
  SetString(key.get(), L"URLUpdateInfo", KESTRIN_WEB_ADDRESS);
}

}  // namespace updater
