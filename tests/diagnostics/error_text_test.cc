#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"

namespace updater {
namespace {

TEST(FormatDecimalTest, WritesUnsignedDigitsWithoutPadding) {
  EXPECT_EQ(FormatDecimal(0), L"0");
  EXPECT_EQ(FormatDecimal(7), L"7");
  EXPECT_EQ(FormatDecimal(1067), L"1067");
  EXPECT_EQ(FormatDecimal(0x80070005u), L"2147942405");  // top bit set stays positive
  EXPECT_EQ(FormatDecimal(0xFFFFFFFFu), L"4294967295");
  EXPECT_EQ(FormatDecimal64(0xFFFFFFFFFFFFFFFFull), L"18446744073709551615");
  EXPECT_EQ(FormatDecimal64(0), L"0");
}

TEST(FormatDateTest, ZeroPaddedDateAndTimeOfDay) {
  SYSTEMTIME time = {};
  time.wYear = 2024;
  time.wMonth = 1;
  time.wDay = 31;
  time.wHour = 23;
  time.wMinute = 59;
  time.wSecond = 59;
  EXPECT_EQ(FormatDate(time), L"20240131");
  EXPECT_EQ(FormatTimeOfDay(time), L"235959");
  time = {};
  time.wYear = 987;
  time.wMonth = 3;
  time.wDay = 5;
  EXPECT_EQ(FormatDate(time), L"09870305");
  EXPECT_EQ(FormatTimeOfDay(time), L"000000");
}

// The system's own message for |code|, as FormatMessageW gives it.
std::wstring SystemText(DWORD code) {
  wchar_t* raw = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&raw), 0,
      nullptr);
  std::wstring text = raw ? std::wstring(raw, length) : L"";
  LocalFree(raw);
  return text;
}

TEST(FormatErrorTextTest, AppendsCodeAndWholeSystemText) {
  const std::wstring text = FormatErrorText(L"Failed to create log file", 5);
  const std::wstring system = SystemText(5);
  ASSERT_FALSE(system.empty());
  ASSERT_GE(system.size(), 2u);
  EXPECT_EQ(system.substr(system.size() - 2), L"\r\n") << "kept whole, CR LF included";
  EXPECT_EQ(text, L"Failed to create log file\nError code: 5\nError message: " + system);
}

TEST(FormatErrorTextTest, CodeZeroIsPrintedAndLookedUp) {
  const std::wstring system = SystemText(0);
  const std::wstring expected = L"x\nError code: 0\nError message: " +
                                (system.empty() ? std::wstring(L"(Unknown error)") : system);
  EXPECT_EQ(FormatErrorText(L"x", 0), expected);
}

TEST(FormatErrorTextTest, UnknownCodeGivesPlaceholderWithoutLineBreak) {
  // No system message table holds this code.
  EXPECT_EQ(FormatErrorText(L"", 0x2FFFFFFFu),
            L"\nError code: 805306367\nError message: (Unknown error)");
}

}  // namespace
}  // namespace updater
