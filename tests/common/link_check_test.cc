/*
 * Checks the path rules on fixed strings, then runs CheckPathHasNoLink over a tree with real
 * links, planted in a temporary folder. The link targets are absolute paths under dir while the
 * checked paths are relative, so relative paths must resolve inside dir for as long as it lives.
 */
#include <gtest/gtest.h>

#include "common/link_check.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::MakeDirs;
using testing_support::PlantLink;
using testing_support::TempDir;
using testing_support::WriteBytes;

TEST(LinkCheckTest, StripsTheLongPathPrefix) {
  EXPECT_EQ(StripLongPathPrefix(L"\\\\?\\C:\\a"), L"C:\\a");
  EXPECT_EQ(StripLongPathPrefix(L"\\\\?\\UNC\\host\\share\\a"), L"\\\\host\\share\\a");
  EXPECT_EQ(StripLongPathPrefix(L"C:\\a"), L"C:\\a");
  // Case is folded beyond ASCII, here for an umlaut, and a shared beginning is not enough: b and
  // b2 differ.
  EXPECT_TRUE(SameFinalPath(L"C:\\Users\\\u00C4b", L"c:\\users\\\u00E4B"));
  EXPECT_FALSE(SameFinalPath(L"C:\\a\\b", L"C:\\a\\b2"));
}

// Links of both kinds, at the entry and above it, beside plain entries; the
// victim outside is only looked at, never changed.
TEST(LinkCheckTest, TellsLinksFromPlainEntries) {
  TempDir dir;
  WriteBytes(L"victim\\secret.txt", "secret");
  WriteBytes(L"kupdates\\temp\\plain.txt", "plain");
  MakeDirs(L"kupdates\\temp\\sub");
  PlantLink(dir / L"victim", L"kupdates\\temp\\folderlink");
  PlantLink(dir / L"victim\\secret.txt", L"kupdates\\temp\\filelink");
  PlantLink(dir / L"victim", L"kupdates\\ready");

  // Both secret.txt rows lead to a file that exists, so looking at the last part alone would call
  // them Plain; the link sits higher up in the path. In the last row the gap is already in the
  // middle, and the answer is still Missing.
  struct Case {
    const wchar_t* path;
    PathCheck expected;
  } const cases[] = {
      {L"kupdates", PathCheck::Plain},
      {L"kupdates\\temp\\plain.txt", PathCheck::Plain},
      {L"kupdates\\temp\\sub", PathCheck::Plain},
      {L"kupdates\\temp\\folderlink", PathCheck::Link},
      {L"kupdates\\temp\\folderlink\\secret.txt", PathCheck::Link},
      {L"kupdates\\temp\\filelink", PathCheck::Link},
      {L"kupdates\\ready", PathCheck::Link},
      {L"kupdates\\ready\\secret.txt", PathCheck::Link},
      {L"kupdates\\temp\\missing", PathCheck::Missing},
      {L"kupdates\\missing\\deeper", PathCheck::Missing},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckPathHasNoLink(c.path), c.expected)
        << testing::PrintToString(std::wstring(c.path));
  EXPECT_EQ(testing_support::ReadBytes(dir / L"victim\\secret.txt"), "secret");
}

}  // namespace
}  // namespace updater
