#include "install/update_names.h"

#include <windows.h>

#include "common/text.h"

namespace updater {

namespace {

// The digits that may end COM and LPT: 1 to 9 and the superscripts 1, 2, 3.
constexpr bool IsDeviceDigit(wchar_t c) {
  return (c >= L'1' && c <= L'9') || c == L'\u00B9' || c == L'\u00B2' || c == L'\u00B3';
}

}  // namespace

bool IsAddressableName(std::wstring_view name) {
  if (name.empty())
    return false;
  if (name == L"." || name == L"..")
    return true;
  return name.back() != L'.' && name.back() != L' ';
}

bool IsReservedDeviceName(std::wstring_view name) {
  // The system looks at the part before the first dot, blanks at its end
  // dropped.
  std::wstring_view stem = name.substr(0, name.find(L'.'));
  while (!stem.empty() && stem.back() == L' ')
    stem.remove_suffix(1);
  for (std::wstring_view device : {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"}) {
    if (EqualsIgnoringAsciiCase(stem, device))
      return true;
  }
  if (stem.size() != 4 || !IsDeviceDigit(stem[3]))
    return false;
  const std::wstring_view prefix = stem.substr(0, 3);
  return EqualsIgnoringAsciiCase(prefix, L"com") || EqualsIgnoringAsciiCase(prefix, L"lpt");
}

bool HoldsForbiddenCharacter(std::wstring_view name) {
  for (const wchar_t c : name) {
    if (c < 32 || std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos)
      return true;
  }
  return false;
}

bool IsUsableUpdateName(std::wstring_view name) {
  if (name == L"." || name == L"..")
    return true;
  return IsAddressableName(name) && !IsReservedDeviceName(name) && !HoldsForbiddenCharacter(name);
}

int CompareNamesAsWindows(std::wstring_view a, std::wstring_view b) {
  // Names of one folder listing are far below INT_MAX.
  const int order = ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                           static_cast<int>(b.size()), TRUE);
  // 0 is the call's failure: the names are then told apart as they are.
  return order == 0 ? a.compare(b) : order - CSTR_EQUAL;
}

bool IsOwnShellLink(std::wstring_view path, std::wstring_view updateRoot) {
  constexpr std::wstring_view kLinkName = L"\\temp.lnk";
  return path.size() == updateRoot.size() + kLinkName.size() &&
         path.substr(0, updateRoot.size()) == updateRoot &&
         EqualsIgnoringAsciiCase(path.substr(updateRoot.size()), kLinkName);
}

}  // namespace updater
