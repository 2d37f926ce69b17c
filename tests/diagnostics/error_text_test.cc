#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"
#include "support/test_support.h"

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
  struct Case {
    SYSTEMTIME time;
    const wchar_t* date;
    const wchar_t* timeOfDay;
  } const cases[] = {
      {testing_support::TimeAt(2024, 1, 31, 23, 59, 59), L"20240131", L"235959"},
      {testing_support::TimeAt(987, 3, 5), L"09870305", L"000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDate(c.time), c.date);
    EXPECT_EQ(FormatTimeOfDay(c.time), c.timeOfDay);
  }
}

// The system's messages are those of the English system table that the
// suite runs with (scripts/wine_env.sh fixes the locale), kept whole: the
// text, its full stop and the CR LF that ends it.
TEST(FormatErrorTextTest, AppendsCodeAndWholeSystemText) {
  struct Known {
    DWORD code;
    const wchar_t* message;
  } const known[] = {
      {ERROR_ACCESS_DENIED, L"Access denied.\r\n"},
      {ERROR_FILE_NOT_FOUND, L"File not found.\r\n"},
      {ERROR_DISK_FULL, L"Disk full.\r\n"},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(k.code);
    EXPECT_EQ(FormatErrorText(L"Failed to create log file", k.code),
              L"Failed to create log file\nError code: " + std::to_wstring(k.code) +
                  L"\nError message: " + k.message);
  }
}

TEST(FormatErrorTextTest, CodeZeroIsPrintedAndLookedUp) {
  EXPECT_EQ(FormatErrorText(L"x", 0), L"x\nError code: 0\nError message: Success.\r\n");
}

TEST(FormatErrorTextTest, UnknownCodeGivesPlaceholderWithoutLineBreak) {
  // No system message table holds this code.
  EXPECT_EQ(FormatErrorText(L"", 0x2FFFFFFFu),
            L"\nError code: 805306367\nError message: (Unknown error)");
}

}  // namespace
}  // namespace updater
