#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/run_state.h"
#include "common/work_dir.h"
#include "diagnostics/diagnostics.h"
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

// Two runs that open within the same second (a run killed and started
// again, an autostart right after an update) get the same time: the
// second gets the next numbered name, and the first run's log stays
// whole. The names keep the date and time first.
TEST_F(DebugLogTest, ExistingFolderIsReusedAndRunsOfTheSameSecondKeepTheirLogs) {
  testing_support::MakeDirs(dir_ / L"DebugLogs");
  runState.debugMode = true;
  const std::vector<std::wstring> entries = {L"first run, a longer entry", L"second run", L"third"};
  for (const std::wstring& entry : entries) {
    OpenDebugLogAt(FixedTime());
    ASSERT_TRUE(runState.logFile.valid());
    WriteDebugLog(entry);
    CloseDebugLog();
  }
  EXPECT_EQ(testing_support::ListTree(dir_ / L"DebugLogs"),
            (std::map<std::wstring, std::string>{
                {L"20010203_040506_upd.txt", Utf16Bytes(entries[0] + L"\n")},
                {L"20010203_040506_upd-2.txt", Utf16Bytes(entries[1] + L"\n")},
                {L"20010203_040506_upd-3.txt", Utf16Bytes(entries[2] + L"\n")},
            }));
}

// Every name of the second taken: the box says so, and none of the files
// is opened.
TEST_F(DebugLogTest, EveryNameOfTheSecondTakenGivesTheBox) {
  if (!testing_support::RequireDisplay())
    return;
  for (int number = 1; number <= kLogNameTries; ++number) {
    std::wstring name = testing_support::LogNameAt(FixedTime());
    if (number > 1)
      name.insert(name.size() - 4, L"-" + std::to_wstring(number));
    testing_support::WriteBytes(dir_ / name, "taken");
  }
  const auto before = testing_support::ListTree(dir_ / L"DebugLogs");
  ASSERT_EQ(before.size(), static_cast<size_t>(kLogNameTries));
  BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK});
  runState.debugMode = true;
  OpenDebugLogAt(FixedTime());
  EXPECT_FALSE(runState.logFile.valid());
  EXPECT_EQ(answerer.Texts(), (std::vector<std::wstring>{FormatErrorText(
                                  L"Failed to create log file", ERROR_FILE_EXISTS)}));
  EXPECT_EQ(testing_support::ListTree(dir_ / L"DebugLogs"), before);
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

// A link to a victim outside the working folder planted where the log
// goes. At the log's name (a link, one to nothing, a second name of the
// victim): nothing standing there is opened, the log is written as a new
// file under the next name and no box is shown. At "DebugLogs" itself: the
// box names the step and no log is opened. The victim is left exactly as
// it was either way (a missing one is not created).
TEST_F(DebugLogTest, LinksWhereTheLogGoesAreNotWrittenThrough) {
  if (!testing_support::RequireDisplay())
    return;
  struct Case {
    const char* name;
    bool linkTheFolder;  // else a link at the log's name
    bool victimExists;
    bool hard;  // the link at the name is a hard link, a second name of the victim
  } const cases[] = {
      {"FileLink", false, true, false},
      {"FileLinkToNothing", false, false, false},
      {"HardLink", false, true, true},
      {"FolderLink", true, true, false},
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
      if (!c.victimExists) {  // the link now points at nothing
        ASSERT_TRUE(DeleteFileW(victim.c_str()));
      }
    }
    const auto before = testing_support::ListTree(outside.path());

    BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK});
    runState = RunState{};
    runState.debugMode = true;
    OpenDebugLogAt(FixedTime());
    if (c.linkTheFolder) {
      EXPECT_FALSE(runState.logFile.valid());
      EXPECT_EQ(answerer.Texts(), (std::vector<std::wstring>{FormatErrorText(
                                      L"Failed to create log directory", kLinkAtNameError)}));
    } else {
      EXPECT_TRUE(runState.logFile.valid());
      WriteDebugLog(L"the run goes on");
      CloseDebugLog();
      EXPECT_EQ(answerer.Texts(), std::vector<std::wstring>{});
      EXPECT_EQ(testing_support::ReadBytes(work / L"DebugLogs\\20010203_040506_upd-2.txt"),
                Utf16Bytes(L"the run goes on\n"));
    }
    EXPECT_EQ(testing_support::ListTree(outside.path()), before);
    CloseDebugLog();
    testing_support::RemoveTree(work / L"DebugLogs");
  }
}

}  // namespace
}  // namespace updater
