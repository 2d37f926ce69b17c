/*
 * Pins the paths that LayoutAt derives from each of the two places, then the paths that
 * IsOwnShellLink accepts for a given root. Both work on strings alone, so no folder is set up.
 */
#include "common/update_folder.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

// The client unpacks to these paths and reads the version file from them:
// a change here is a change of what the client and the updater share.
TEST(UpdateFolderTest, LayoutOfEachPlace) {
  // Four paths move with the place, but readyMarker stays under kupdates\temp in both rows.
  const struct {
    const wchar_t* place;
    UpdateLayout expected;
  } cases[] = {
      {kMarkedPlace,
       {L"kupdates\\temp", L"kupdates\\temp\\kdata", L"kupdates\\temp\\kdata\\version",
        L"kupdates\\temp\\temp.lnk", L"kupdates\\temp\\ready"}},
      {kUnmarkedPlace,
       {L"kupdates\\ready", L"kupdates\\ready\\kdata", L"kupdates\\ready\\kdata\\version",
        L"kupdates\\ready\\temp.lnk", L"kupdates\\temp\\ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.place)));
    const UpdateLayout layout = LayoutAt(c.place);
    EXPECT_EQ(layout.updateRoot, c.expected.updateRoot);
    EXPECT_EQ(layout.dataFolder, c.expected.dataFolder);
    EXPECT_EQ(layout.versionFile, c.expected.versionFile);
    EXPECT_EQ(layout.shellLink, c.expected.shellLink);
    EXPECT_EQ(layout.readyMarker, c.expected.readyMarker);
  }
}

// Letter case does not matter, but the link must be a direct child of the very root that is
// passed. In the last line an x stands where the separator belongs, so comparing only the root at
// the front and temp.lnk at the end would wrongly accept it.
TEST(UpdateFolderTest, OwnShellLinkOnlyAtTheRoot) {
  EXPECT_TRUE(IsOwnShellLink(L"kupdates\\temp\\temp.lnk", L"kupdates\\temp"));
  EXPECT_TRUE(IsOwnShellLink(L"kupdates\\ready\\TEMP.LNK", L"kupdates\\ready"));
  EXPECT_FALSE(IsOwnShellLink(L"kupdates\\temp\\sub\\temp.lnk", L"kupdates\\temp"));
  EXPECT_FALSE(IsOwnShellLink(L"kupdates\\temp\\temp.lnk", L"kupdates\\ready"));
  EXPECT_FALSE(IsOwnShellLink(L"kupdates\\temp\\xtemp.lnk", L"kupdates\\temp"));
  EXPECT_FALSE(IsOwnShellLink(L"kupdates\\temp\\temp.lnk.txt", L"kupdates\\temp"));
  EXPECT_FALSE(IsOwnShellLink(L"kupdates\\tempxtemp.lnk", L"kupdates\\temp"));
}

}  // namespace
}  // namespace updater
