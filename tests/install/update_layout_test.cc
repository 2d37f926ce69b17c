/*
 * Checks how the update's root folder is chosen and how its version file is parsed into the global
 * runState. The files are written under a temporary folder through relative paths, the code under
 * test is called, and then the returned layout, the fields of runState and the captured log lines
 * are compared. Because runState is shared, it has to be reset before each independent parse.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/run_state.h"
#include "install/update_layout.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::WriteBytes;

class UpdateLayoutTest : public ::testing::Test {
 protected:
  // Clears what an earlier test left in the global state, so expected zeros come from this test
  // alone.
  void SetUp() override { runState = RunState{}; }
  TempDir dir_;
};

TEST_F(UpdateLayoutTest, ReadyMarkerDecidesTheRoot) {
  // Nothing at all: the second place, whether or not it exists.
  UpdateLayout layout = LocateUpdateFolder();
  EXPECT_EQ(layout.updateRoot, L"kupdates\\ready");
  EXPECT_EQ(layout.dataFolder, L"kupdates\\ready\\kdata");
  EXPECT_EQ(layout.readyMarker, L"kupdates\\temp\\ready");

  // A folder named like the marker is no marker.
  MakeDirs(L"kupdates\\temp\\ready");
  MakeDirs(L"kupdates\\ready");
  EXPECT_EQ(LocateUpdateFolder().updateRoot, L"kupdates\\ready");
  // The name must be free again before the marker can be written as a file.
  RemoveDirectoryW(L"kupdates\\temp\\ready");

  // An empty marker file wins even when "kupdates\ready" exists too.
  WriteBytes(L"kupdates\\temp\\ready", "");
  layout = LocateUpdateFolder();
  EXPECT_EQ(layout.updateRoot, L"kupdates\\temp");
  EXPECT_EQ(layout.dataFolder, L"kupdates\\temp\\kdata");
  EXPECT_EQ(layout.readyMarker, L"kupdates\\temp\\ready");

  // A marker still held open for writing by its writer counts as missing.
  HANDLE writer = CreateFileW(L"kupdates\\temp\\ready", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(LocateUpdateFolder().updateRoot, L"kupdates\\ready");
  CloseHandle(writer);
}

// Takes ints so that values such as 0xFF can be listed without a narrowing error, and appends byte
// by byte so that embedded zeros are kept.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values)
    bytes.push_back(static_cast<char>(v));
  return bytes;
}

// Puts the low byte first: 5000 is 0x1388 and becomes 88 13 00 00.
std::string Le32(uint32_t v) {
  return Bytes({static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                static_cast<int>((v >> 16) & 0xFF), static_cast<int>(v >> 24)});
}

TEST_F(UpdateLayoutTest, VersionFileTable) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t number;
    // The count as stored in the file, which is kept even when it is rejected: the row with 64
    // expects number 0 but textBytes 64.
    uint32_t textBytes;
    std::string text;  // the bytes expected at the start of versionText
  };
  const std::string text63(63, 'v');
  // A number of 0x7FFFFFFF or 0x7FFFFFFE stands without a count, and what follows it is ignored.
  // Any other number needs a count of at most 63 and that many bytes of text, otherwise it ends as
  // 0. In TextShort the count is 10 but six bytes follow, so the number 9 is dropped while the six
  // bytes stay in versionText.
  const Case cases[] = {
      {"Example", Bytes({1, 0, 0, 0, 10, 0, 0, 0, '1', 0, '.', 0, '2', 0, '.', 0, '3', 0}), 1, 10,
       Bytes({'1', 0, '.', 0, '2', 0, '.', 0, '3', 0})},
      {"MarkerWithoutText", Bytes({0xFF, 0xFF, 0xFF, 0x7F}), 0x7FFFFFFF, 0, ""},
      {"OtherMarkerIgnoresRest", Le32(0x7FFFFFFE) + Le32(5000), 0x7FFFFFFE, 0, ""},
      {"CountMissing", Bytes({5, 0, 0, 0}), 0, 0, ""},
      {"ShortNumber", Bytes({5, 0}), 0, 0, ""},
      {"Empty", "", 0, 0, ""},
      {"Count63Accepted", Le32(9) + Le32(63) + text63, 9, 63, text63},
      {"Count64Rejected", Le32(9) + Le32(64) + std::string(64, 'v'), 0, 64, ""},
      {"CountAllOnesRejected", Le32(9) + Le32(0xFFFFFFFF), 0, 0xFFFFFFFF, ""},
      {"TextShort", Le32(9) + Le32(10) + std::string(6, 'v'), 0, 10, std::string(6, 'v')},
      {"ZeroCountNoText", Le32(3) + Le32(0), 3, 0, ""},
      {"OddCount", Le32(3) + Le32(5) + "abcde", 3, 5, "abcde"},
      {"StoredZeroStaysZero", Le32(0) + Le32(2) + "ab", 0, 2, "ab"},
      {"NegativeIsOrdinary", Le32(0x80000001) + Le32(2) + "ab", static_cast<int32_t>(0x80000001), 2,
       "ab"},
      {"TrailingBytesIgnored", Le32(4) + Le32(2) + "ab" + "garbage", 4, 2, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so without this a row could pass on the values of the
    // row before it.
    runState = RunState{};
    WriteBytes(L"kupdates\\ready\\kdata\\version", c.bytes);
    LogCapture capture;
    ReadVersionFile(L"kupdates\\ready\\kdata\\version");
    EXPECT_EQ(runState.versionNumber, c.number);
    EXPECT_EQ(runState.versionTextBytes, c.textBytes);
    // Compares just the expected bytes; with an empty text the length is 0 and the check holds
    // whatever the buffer contains.
    EXPECT_EQ(std::memcmp(runState.versionText, c.text.data(), c.text.size()), 0);
    // The line is the same for malformed content: it is logged once the file could be opened, not
    // when its fields were valid.
    EXPECT_EQ(capture.Lines(), std::vector<std::wstring>{L"Version file read."});
  }
}

TEST_F(UpdateLayoutTest, MissingVersionFileKeepsFieldsAndSaysSo) {
  // A nonzero start value tells "left alone" apart from "reset to 0".
  runState.versionNumber = 77;
  LogCapture capture;
  ReadVersionFile(L"kupdates\\temp\\kdata\\version");
  EXPECT_EQ(runState.versionNumber, 77);
  EXPECT_EQ(capture.Lines(),
            std::vector<std::wstring>{L"Could not open version file to update registry :("});
}

// A version file that is a link, or lies in a linked folder, is not read:
// its target could be a file the user may not read, and its bytes would go
// to the uninstall entry.
TEST_F(UpdateLayoutTest, VersionFileThroughALinkIsNotRead) {
  const std::string secret = Le32(9) + Le32(2) + "s\0";
  WriteBytes(L"victim\\version", secret);
  for (const wchar_t* link : {L"kupdates\\temp\\kdata\\version", L"kupdates\\ready\\kdata"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(link)));
    const std::wstring path(link);
    MakeDirs(path.substr(0, path.find_last_of(L'\\')));
    // The last letter tells the two rows apart: a path ending in "kdata" becomes a link to the
    // victim folder, one ending in "version" a link to the file itself.
    testing_support::PlantLink(path.back() == L'a' ? dir_ / L"victim" : dir_ / L"victim\\version",
                               path);
    // For the linked folder the file name is added, so the link lies in the middle of the path
    // rather than at its end.
    const std::wstring versionFile = path.back() == L'a' ? path + L"\\version" : path;
    runState = RunState{};
    LogCapture capture;
    ReadVersionFile(versionFile);
    EXPECT_EQ(runState.versionNumber, 0);
    EXPECT_EQ(capture.Lines(),
              std::vector<std::wstring>{L"Could not open version file to update registry :("});
  }
  EXPECT_EQ(testing_support::ReadBytes(L"victim\\version"), secret);
}

}  // namespace
}  // namespace updater
