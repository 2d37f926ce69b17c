#include "diagnostics/diagnostics.h"

#include "common/owners.h"

namespace updater {

namespace {

// Keeps only the last two digits, so 7 gives "07" and 2024 would give "24"; FormatDate therefore
// passes the year in halves, 20 and 24.
void AppendTwoDigits(std::wstring& text, unsigned value) {
  text.push_back(static_cast<wchar_t>(L'0' + value / 10 % 10));
  text.push_back(static_cast<wchar_t>(L'0' + value % 10));
}

}  // namespace

std::wstring FormatDate(const SYSTEMTIME& time) {
  std::wstring text;
  AppendTwoDigits(text, time.wYear / 100);
  AppendTwoDigits(text, time.wYear % 100);
  AppendTwoDigits(text, time.wMonth);
  AppendTwoDigits(text, time.wDay);
  return text;
}

std::wstring FormatTimeOfDay(const SYSTEMTIME& time) {
  std::wstring text;
  AppendTwoDigits(text, time.wHour);
  AppendTwoDigits(text, time.wMinute);
  AppendTwoDigits(text, time.wSecond);
  return text;
}

std::wstring FormatDecimal64(uint64_t value) {
  // Enough for the largest 64-bit value, 18446744073709551615, which has 20 digits.
  wchar_t digits[20];
  size_t n = 0;
  // Runs at least once, so 0 still yields a digit. Digits come lowest first, 305 as 5, 0, 3, and
  // are reversed below.
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::wstring text;
  text.reserve(n);
  while (n > 0)
    text.push_back(digits[--n]);
  return text;
}

std::wstring FormatDecimal(uint32_t value) {
  return FormatDecimal64(value);
}

std::wstring FormatErrorText(std::wstring_view text, DWORD code) {
  // FormatMessageW allocates the buffer and stores its address here, so this owner must release
  // it. Inserts such as %1 stay unexpanded, as no arguments are supplied.
  UniqueLocalMemory<wchar_t*> message;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPWSTR>(message.put()), 0, nullptr);

  std::wstring result(text);
  result += L"\nError code: ";
  result += FormatDecimal(code);
  result += L"\nError message: ";
  if (message && length > 0)
    result.append(message.get(), length);
  else
    result += L"(Unknown error)";
  return result;
}

void ShowUpdateErrorBox(std::wstring_view text, DWORD code) {
  const std::wstring message = FormatErrorText(text, code);
  // Its only button says nothing, and a box that could not be shown leaves
  // nothing else to tell the user by: what failed has been logged where a
  // log is open.
  static_cast<void>(
      ::MessageBoxW(nullptr, message.c_str(), kUpdateErrorTitle, MB_OK | MB_ICONERROR));
}

}  // namespace updater
