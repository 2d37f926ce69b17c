#include "common/update_folder.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

// The client unpacks to these paths and reads the version file from them:
// a change here is a change of what the client and the updater share.
TEST(UpdateFolderTest, LayoutOfEachPlace) {
  const UpdateLayout marked = LayoutAt(kMarkedPlace);
  EXPECT_EQ(marked.updateRoot, L"kupdates\\temp");
  EXPECT_EQ(marked.dataFolder, L"kupdates\\temp\\kdata");
  EXPECT_EQ(marked.versionFile, L"kupdates\\temp\\kdata\\version");
  EXPECT_EQ(marked.shellLink, L"kupdates\\temp\\temp.lnk");
  EXPECT_EQ(marked.readyMarker, L"kupdates\\temp\\ready");
  const UpdateLayout unmarked = LayoutAt(kUnmarkedPlace);
  EXPECT_EQ(unmarked.updateRoot, L"kupdates\\ready");
  EXPECT_EQ(unmarked.dataFolder, L"kupdates\\ready\\kdata");
  EXPECT_EQ(unmarked.versionFile, L"kupdates\\ready\\kdata\\version");
  EXPECT_EQ(unmarked.shellLink, L"kupdates\\ready\\temp.lnk");
  EXPECT_EQ(unmarked.readyMarker, L"kupdates\\temp\\ready");
}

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
