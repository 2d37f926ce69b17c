#include "common/names.h"

#include <windows.h>

#include "common/text.h"

namespace updater {

namespace {

// The digits that may end COM and LPT: 1 to 9 and the superscripts 1, 2, 3.
constexpr bool IsDeviceDigit(wchar_t c) {
  return (c >= L'1' && c <= L'9') || c == L'\u00B9' || c == L'\u00B2' || c == L'\u00B3';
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

bool IsDotOrDotDot(std::wstring_view name) {
  return name == L"." || name == L"..";
}

// False when Windows cannot address |name| as it is listed: the system
// drops a trailing dot or space when it resolves a path, so such an entry
// opens as another entry or not at all. "." and ".." count as addressable;
// an empty name does not.
bool IsAddressableName(std::wstring_view name) {
  if (name.empty())
    return false;
  return IsDotOrDotDot(name) || (name.back() != L'.' && name.back() != L' ');
}

}  // namespace

bool HoldsUnopenableCharacter(std::wstring_view name) {
  for (const wchar_t c : name) {
    if (c < 32 || std::wstring_view(L"*?\"<>|\\/").find(c) != std::wstring_view::npos)
      return true;
  }
  return false;
}

bool IsUsableUpdateName(std::wstring_view name) {
  if (IsDotOrDotDot(name))
    return true;
  return IsAddressableName(name) && !IsReservedDeviceName(name) &&
         !HoldsUnopenableCharacter(name) && name.find(L':') == std::wstring_view::npos;
}

int CompareNamesAsWindows(std::wstring_view a, std::wstring_view b) {
  // Names of one folder listing are far below INT_MAX.
  const int order = ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                           static_cast<int>(b.size()), TRUE);
  // 0 is the call's failure: the names are then told apart as they are.
  return order == 0 ? a.compare(b) : order - CSTR_EQUAL;
}

std::wstring JoinPath(std::wstring_view folder, std::wstring_view name) {
  std::wstring path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder).push_back(L'\\');
  path.append(name);
  return path;
}

std::wstring_view LastPartOf(std::wstring_view path) {
  const size_t cut = path.find_last_of(L'\\');
  return cut == std::wstring_view::npos ? path : path.substr(cut + 1);
}

bool HasUnaddressablePart(std::wstring_view path) {
  for (size_t start = 0;;) {
    const size_t end = path.find(L'\\', start);
    const std::wstring_view part = path.substr(start, end - start);
    if (!part.empty() && !IsAddressableName(part))
      return true;
    if (end == std::wstring_view::npos)
      return false;
    start = end + 1;
  }
}

std::wstring TrimmedParts(std::wstring_view path) {
  std::wstring trimmed;
  trimmed.reserve(path.size());
  const auto trim = [&] {
    while (!trimmed.empty() && (trimmed.back() == L'.' || trimmed.back() == L' '))
      trimmed.pop_back();
  };
  for (const wchar_t c : path) {
    if (c == L'\\')
      trim();
    trimmed.push_back(c);
  }
  trim();
  return trimmed;
}

bool SameFinalPath(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring StripLongPathPrefix(std::wstring_view path) {
  if (path.substr(0, 8) == L"\\\\?\\UNC\\")
    return L"\\\\" + std::wstring(path.substr(8));
  if (path.substr(0, 4) == L"\\\\?\\")
    return std::wstring(path.substr(4));
  return std::wstring(path);
}

std::wstring RunningModulePath() {
  // Asked with a buffer too small, the call fills it and says so by its
  // length; a path has at most 32767 units.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0)
      return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768)
      return {};
    path.resize(32768);
  }
}

bool FullPathFits(const std::wstring& path, size_t limit) {
  if (path.empty())
    return false;
  // Asked without a buffer, the call gives the size that the full path
  // needs, its terminator included.
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  return needed != 0 && needed <= limit;
}

std::wstring FullPathOf(const std::wstring& path) {
  return TextOfGrowingCall([&](wchar_t* buffer, DWORD size) {
    return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr);
  });
}

}  // namespace updater
