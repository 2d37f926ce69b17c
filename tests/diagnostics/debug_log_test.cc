#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"
#include "common/run_state.h"
#include "common/work_dir.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::BoxAnswerer;
using testing_support::PlantLink;
using testing_support::ReadOnlyLog;
using testing_support::SplitLog;
using testing_support::TempDir;
using testing_support::Utf16Bytes;

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override { runState = RunState{}; }
  void TearDown() override { CloseDebugLog(); }
  TempDir dir_;
};

TEST_F(DebugLogTest, NothingIsOpenedWithoutDebugMode) {
  OpenDebugLog();
  WriteDebugLog(L"dropped");
  EXPECT_FALSE(runState.logFile.valid());
  EXPECT_FALSE(testing_support::Exists(dir_ / L"DebugLogs"));
}

TEST_F(DebugLogTest, EntriesAreUtf16LineFeedEndedWithoutMark) {
  runState.debugMode = true;
  OpenDebugLog();
  ASSERT_TRUE(runState.logFile.valid());
  WriteDebugLog(L"Updating registry..");
  WriteDebugLog(L"");
  WriteDebugLog(L"caf\u00e9 \u4e2d");
  // Written and flushed at once: readable while the log is still open.
  const std::string bytes = ReadOnlyLog(dir_.path());
  ASSERT_EQ(bytes.size(), 40u + 2u + 2u * 7u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("U\0p\0", 4));
  EXPECT_EQ(bytes.substr(38, 2), std::string("\x0A\0", 2));
  EXPECT_EQ(bytes.substr(40, 2), std::string("\x0A\0", 2));
  EXPECT_EQ(bytes.substr(42), Utf16Bytes(L"caf\u00e9 \u4e2d\n"));
}

// A time whose name no clock gives while the suite runs: the tests that
// need to know the log's name open it for this time.
SYSTEMTIME FixedTime() {
  return testing_support::TimeAt(2001, 2, 3, 4, 5, 6);
}

TEST_F(DebugLogTest, FileNameFollowsTheLocalTimeAndOpeningTwiceKeepsOneFile) {
  runState.debugMode = true;
  SYSTEMTIME before, after;
  GetLocalTime(&before);
  OpenDebugLog();
  GetLocalTime(&after);
  HANDLE first = runState.logFile.get();
  OpenDebugLog();
  EXPECT_EQ(runState.logFile.get(), first) << "a second open changes nothing";
  std::wstring name;
  ReadOnlyLog(dir_.path(), &name);
  // Named for a second between the two readings of the clock; the names
  // sort as the times do.
  EXPECT_GE(L"DebugLogs\\" + name, testing_support::LogNameAt(before));
  EXPECT_LE(L"DebugLogs\\" + name, testing_support::LogNameAt(after));
}

TEST_F(DebugLogTest, NameIsThatOfTheTimeGiven) {
  runState.debugMode = true;
  OpenDebugLogAt(FixedTime());
  std::wstring name;
  ReadOnlyLog(dir_.path(), &name);
  EXPECT_EQ(name, L"20010203_040506_upd.txt");
}

TEST_F(DebugLogTest, ExistingFolderIsReusedAndSameNameReplaced) {
  testing_support::MakeDirs(dir_ / L"DebugLogs");
  runState.debugMode = true;
  // Two runs that open within the same second get the same name; the second
  // empties the first one's file.
  OpenDebugLogAt(FixedTime());
  WriteDebugLog(L"first run, a longer entry");
  CloseDebugLog();
  OpenDebugLogAt(FixedTime());
  const auto logs = testing_support::ListTree(dir_ / L"DebugLogs");
  CloseDebugLog();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.begin()->first, L"20010203_040506_upd.txt");
  EXPECT_TRUE(logs.begin()->second.empty()) << "the second open replaces the file";
}

TEST_F(DebugLogTest, FailedWriteShowsOneBoxAndClosesTheLog) {
  if (!testing_support::RequireDisplay())
    return;
  // A handle that cannot be written stands in for a log whose disk is gone.
  testing_support::WriteBytes(dir_ / L"readonly.txt", "");
  runState.logFile.reset(CreateFileW((dir_ / L"readonly.txt").c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(runState.logFile.valid());
  BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK, IDOK});
  WriteDebugLog(L"entry one");
  EXPECT_FALSE(runState.logFile.valid());
  // Dropped without a box. A box would be modal, shown and answered before
  // the call returns: the call's return ends the chance of one.
  WriteDebugLog(L"entry two");
  const auto texts = answerer.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            FormatErrorText(L"Failed to write log entry 'entry one'", ERROR_ACCESS_DENIED));
}

// A log on a disk with less room than the next entry: the system takes
// part of it. That is a failed write, with the code the rest of it gets,
// and the log is closed as after any failed write.
TEST_F(DebugLogTest, ShortWriteOnAFullDiskIsAFailedWrite) {
  if (!testing_support::RequireDisplay())
    return;
  testing_support::FullDisk disk;
  if (!disk.ok())
    return;
  const std::wstring log = disk.path() + L"log.txt";
  runState.logFile.reset(CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(runState.logFile.valid());
  disk.Fill(4096);
  const std::wstring entry(6000, L'e');
  BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK});
  WriteDebugLog(entry);
  EXPECT_FALSE(runState.logFile.valid());
  EXPECT_EQ(answerer.Texts(), std::vector<std::wstring>{FormatErrorText(
                                  L"Failed to write log entry '" + entry + L"'", ERROR_DISK_FULL)});
}

TEST_F(DebugLogTest, UncreatableFolderOrFileShowsItsBoxAndLeavesNoLog) {
  if (!testing_support::RequireDisplay() || !testing_support::RequireUnprivileged())
    return;
  struct Case {
    const char* name;
    void (*prepare)(const std::wstring& dir);
    std::wstring boxStart;
  };
  const Case cases[] = {
      // A working folder where the user may not create anything.
      {"FolderWithoutWritePermission",
       [](const std::wstring& dir) { testing_support::DenyWrite(dir); },
       L"Failed to create log directory\nError code: 5\n"},
      // A file named DebugLogs is not a folder: CreateDirectoryW gives 183
      // and the file creation then fails with path-not-found.
      {"FileWhereTheFolderBelongs",
       [](const std::wstring& dir) { testing_support::WriteBytes(dir + L"DebugLogs", "x"); },
       L"Failed to create log file\nError code: 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runState = RunState{};
    const std::wstring work = dir_ / testing_support::Widen(c.name) + L"\\";
    testing_support::MakeDirs(work);
    c.prepare(work);
    SetCurrentDirectoryW(work.c_str());
    BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK});
    runState.debugMode = true;
    OpenDebugLog();
    SetCurrentDirectoryW(dir_.path().c_str());
    EXPECT_FALSE(runState.logFile.valid());
    ASSERT_EQ(answerer.Texts().size(), 1u);
    EXPECT_EQ(answerer.Texts()[0].rfind(c.boxStart, 0), 0u)
        << testing::PrintToString(answerer.Texts()[0]);
    EXPECT_FALSE(testing_support::Exists(work + L"DebugLogs\\"));
  }
}

// Links planted where the log goes, each pointing at a victim outside the
// working folder: the log is not opened, the box names the step, and the
// victim is left exactly as it was (a missing one is not created).
TEST_F(DebugLogTest, LinksWhereTheLogGoesAreNotWrittenThrough) {
  if (!testing_support::RequireDisplay())
    return;
  struct Case {
    const char* name;
    bool linkTheFolder;  // else a link at each of the log's next names
    bool victimExists;
    bool hard;  // the links at the names are hard links, second names of the victim
    const wchar_t* box;
    DWORD code;
  } const cases[] = {
      {"FileLink", false, true, false, L"Failed to create log file", kLinkAtNameError},
      {"FileLinkToNothing", false, false, false, L"Failed to create log file",
       ERROR_FILE_NOT_FOUND},
      {"HardLink", false, true, true, L"Failed to create log file", kLinkAtNameError},
      {"FolderLink", true, true, false, L"Failed to create log directory", kLinkAtNameError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;  // a fresh working folder per case, entered
    TempDir outside(false);
    const std::wstring victim = outside / (c.linkTheFolder ? L"folder" : L"secret.txt");
    if (c.linkTheFolder) {
      testing_support::WriteBytes(victim + L"\\secret.txt", "secret");
      PlantLink(victim, work / L"DebugLogs");
    } else {
      testing_support::WriteBytes(victim, "secret");
      testing_support::MakeDirs(work / L"DebugLogs");
      PlantLink(victim, work / testing_support::LogNameAt(FixedTime()), c.hard);
      if (!c.victimExists) {  // the links now point at nothing
        ASSERT_TRUE(DeleteFileW(victim.c_str()));
      }
    }
    const auto before = testing_support::ListTree(outside.path());

    BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK});
    runState = RunState{};
    runState.debugMode = true;
    OpenDebugLogAt(FixedTime());
    EXPECT_FALSE(runState.logFile.valid());
    ASSERT_EQ(answerer.Texts().size(), 1u);
    EXPECT_EQ(answerer.Texts()[0], FormatErrorText(c.box, c.code));
    EXPECT_EQ(testing_support::ListTree(outside.path()), before);
    CloseDebugLog();
  }
}

}  // namespace
}  // namespace updater
