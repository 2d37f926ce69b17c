#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/run_state.h"
#include "common/work_dir.h"
#include "diagnostics/diagnostics.h"
#include "install/install.h"
#include "install/update_apply.h"
#include "support/listed_entry.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::BoxAnswerer;
using testing_support::Exists;
using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::PlannedCopy;
using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

// A folder that cannot be made ends the update with an OK box; a copy that fails for a whole
// series asks Retry or Cancel.
constexpr UINT kErrorBox = MB_OK | MB_ICONERROR;
constexpr UINT kCopyBox = MB_ICONERROR | MB_RETRYCANCEL;

// Ten quick tries a series: the loop is the same, the test is not ten
// seconds long per series.
CopyRetryPolicy QuickRetries() {
  CopyRetryPolicy policy;
  policy.triesPerSeries = 10;
  policy.pauseMs = 10;
  return policy;
}

class ApplyUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runState = RunState{};
    target_ = dir_.path() + L"install\\";
    runState.targetDir = target_;
    MakeDirs(target_);
    // Also makes sure that kupdates exists, so its absence after a call proves the clearing.
    WriteBytes(L"kupdates\\ready\\new.txt", "new");
  }

  UpdatePlan Plan(Lines directories, Lines files) {
    UpdatePlan plan;
    for (auto& d : directories)
      plan.directories.push_back(target_ + d);
    for (auto& f : files) {
      plan.files.push_back(PlannedCopy(L"kupdates\\ready\\" + f, target_ + f));
    }
    return plan;
  }

  TempDir dir_;
  std::wstring target_;
};

// With nothing to do the update counts as a success, and the staged new.txt is cleared without
// having been copied.
TEST_F(ApplyUpdateTest, EmptyPlanSucceedsAndClears) {
  LogCapture capture;
  EXPECT_TRUE(ApplyUpdate(UpdatePlan{}, QuickRetries()));
  EXPECT_FALSE(Exists(L"kupdates"));
  const Lines lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], L"Update succeed! Clearing folder..");
}

TEST_F(ApplyUpdateTest, FoldersAreForcedAndFilesOverwritten) {
  WriteBytes(L"kupdates\\ready\\a\\b\\deep.txt", "deep");
  // Longer than "new", so a copy that did not shorten the file would leave a tail behind.
  WriteBytes(target_ + L"new.txt", "old content that is longer");
  MakeDirs(target_ + L"a");  // exists already
  LogCapture capture;
  EXPECT_TRUE(
      ApplyUpdate(Plan({L"a\\", L"a\\b\\"}, {L"new.txt", L"a\\b\\deep.txt"}), QuickRetries()));
  EXPECT_EQ(ReadBytes(target_ + L"new.txt"), "new");
  EXPECT_EQ(ReadBytes(target_ + L"a\\b\\deep.txt"), "deep");
  const Lines lines = capture.Lines();
  // Only the first six lines are compared; those after them come from the clearing.
  const Lines head(lines.begin(), lines.begin() + 6);
  EXPECT_EQ(head, (Lines{
                      L"Forcing dir '" + target_ + L"a\\'..",
                      L"Already exists!",
                      L"Forcing dir '" + target_ + L"a\\b\\'..",
                      L"Copying file 'kupdates\\ready\\new.txt' to '" + target_ + L"new.txt'..",
                      L"Copying file 'kupdates\\ready\\a\\b\\deep.txt' to '" + target_ +
                          L"a\\b\\deep.txt'..",
                      L"Update succeed! Clearing folder..",
                  }));
}

// Each file is its source byte for byte, whatever its size beside the
// copy's chunk of 64 KiB (the reads stop at the size the source's check
// read), with the source's attributes and last-write time, over an old
// file or where none stood.
TEST_F(ApplyUpdateTest, CopiesAreWholeWithTheSourcesAttributesAndTime) {
  struct Row {
    const wchar_t* name;
    size_t size;
    DWORD attributes;
    bool old;  // an old file stands at the destination
  };
  const Row rows[] = {
      {L"empty.bin", 0, FILE_ATTRIBUTE_ARCHIVE, true},
      {L"one.bin", 1, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, false},
      {L"under.bin", 65535, FILE_ATTRIBUTE_ARCHIVE, true},
      {L"chunk.bin", 65536, FILE_ATTRIBUTE_READONLY, true},
      {L"over.bin", 65537, FILE_ATTRIBUTE_HIDDEN, false},
      {L"three.bin", 3 * 65536, FILE_ATTRIBUTE_ARCHIVE, true},
      {L"odd.bin", 200003, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, false},
  };
  // 2001-02-03, a time no copy made now has.
  const FILETIME written = {0x403f8000, 0x01c08d74};
  // What the source shows (Wine marks every file for archiving).
  constexpr DWORD kShown = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  UpdatePlan plan;
  std::vector<std::string> contents;
  std::vector<DWORD> attributes;
  for (const Row& row : rows) {
    std::string bytes(row.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 7 + i / 65536 + row.size) & 0xff);
    contents.push_back(bytes);
    const std::wstring source = L"kupdates\\ready\\" + std::wstring(row.name);
    WriteBytes(source, bytes);
    if (row.old)
      WriteBytes(target_ + row.name, std::string(300000, 'o'));
    HANDLE file = CreateFileW(source.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
    CloseHandle(file);
    ASSERT_TRUE(SetFileAttributesW(source.c_str(), row.attributes));
    attributes.push_back(GetFileAttributesW(source.c_str()) & kShown);
    EXPECT_EQ(attributes.back() & FILE_ATTRIBUTE_READONLY,
              row.attributes & FILE_ATTRIBUTE_READONLY);
    plan.files.push_back(PlannedCopy(source, target_ + row.name));
  }
  EXPECT_TRUE(ApplyUpdate(std::move(plan), QuickRetries()));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::wstring destination = target_ + rows[i].name;
    EXPECT_EQ(ReadBytes(destination), contents[i]) << rows[i].size;
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(GetFileAttributesExW(destination.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes & kShown, attributes[i]) << rows[i].size;
    EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, written.dwLowDateTime) << rows[i].size;
    EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, written.dwHighDateTime) << rows[i].size;
    SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  EXPECT_FALSE(Exists(L"kupdates"));
}

TEST_F(ApplyUpdateTest, UncreatableFolderShowsBoxClearsAndFails) {
  if (!testing_support::RequireDisplay())
    return;
  BoxAnswerer answerer(L"Update error!", kErrorBox, {IDOK});
  LogCapture capture;
  // The parent does not exist and is not in the plan: error 3.
  EXPECT_FALSE(ApplyUpdate(Plan({L"missing\\child\\"}, {L"new.txt"}), QuickRetries()));
  EXPECT_FALSE(Exists(L"kupdates"));
  // Folders come first, and a failed one ends the update before any file is copied.
  EXPECT_FALSE(Exists(target_ + L"new.txt"));
  ASSERT_EQ(answerer.Texts().size(), 1u);
  EXPECT_EQ(answerer.Texts()[0], FormatErrorText(L"Failed to create directory", 3));
  const Lines lines = capture.Lines();
  EXPECT_EQ(lines[1], L"Error: failed to create dir '" + target_ + L"missing\\child\\'..");
}

// Counts the pauses of the run's own policy (one after every failed try)
// instead of sleeping through them; at |releaseAfter| pauses it closes
// |holder|, as a client that lets go of its file in the middle of a series.
struct TryCounter {
  int pauses = 0;
  std::vector<DWORD> pauseMs;
  ULONGLONG lastPauseAt = 0;
  // Pauses count from 1, so -1 never matches and the file stays held.
  int releaseAfter = -1;
  HANDLE holder = INVALID_HANDLE_VALUE;

  CopyRetryPolicy Policy() {
    CopyRetryPolicy policy;
    // The policy keeps a bare pointer to this counter, so the counter must stay in place and
    // outlive the ApplyUpdate call.
    policy.context = this;
    policy.pause = [](void* context, DWORD milliseconds) {
      auto* counter = static_cast<TryCounter*>(context);
      ++counter->pauses;
      counter->pauseMs.push_back(milliseconds);
      counter->lastPauseAt = GetTickCount64();
      if (counter->pauses == counter->releaseAfter) {
        CloseHandle(counter->holder);
        counter->holder = INVALID_HANDLE_VALUE;
      }
    };
    return policy;
  }
};

// Others may still read the file, but opening it for writing fails with a sharing violation until
// the caller closes the handle.
HANDLE HoldWithoutWriteSharing(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

TEST_F(ApplyUpdateTest, FileReleasedDuringASeriesIsCopiedWithoutABox) {
  if (!testing_support::RequireDisplay())
    return;
  WriteBytes(target_ + L"new.txt", "old");
  TryCounter counter;
  counter.holder = HoldWithoutWriteSharing(target_ + L"new.txt");
  ASSERT_NE(counter.holder, INVALID_HANDLE_VALUE);
  // Released late in the series: the 91st try is the first that can copy.
  counter.releaseAfter = 90;
  // A series that ended before the release would show its box.
  BoxAnswerer answerer(L"Update error!", kCopyBox, {IDCANCEL});
  LogCapture capture;
  EXPECT_TRUE(ApplyUpdate(Plan({}, {L"new.txt"}), counter.Policy()));
  if (counter.holder != INVALID_HANDLE_VALUE)
    CloseHandle(counter.holder);
  EXPECT_TRUE(answerer.Texts().empty()) << "the series ended before the file was released";
  EXPECT_EQ(counter.pauses, 90) << "the try right after the release copies";
  EXPECT_EQ(counter.pauseMs, std::vector<DWORD>(90, kCopyRetryPauseMs));
  EXPECT_EQ(ReadBytes(target_ + L"new.txt"), "new");
  const Lines lines = capture.Lines();
  // The log line belongs to the series, not to the try: 91 tries leave one line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::wstring& l) { return l.rfind(L"Copying file", 0) == 0; }),
            1);
}

TEST_F(ApplyUpdateTest, FileHeldForGoodShowsTheBoxAfterTheWholeSeries) {
  if (!testing_support::RequireDisplay())
    return;
  WriteBytes(target_ + L"new.txt", "old");
  HANDLE holder = HoldWithoutWriteSharing(target_ + L"new.txt");
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  TryCounter counter;
  BoxAnswerer answerer(L"Update error!", kCopyBox, {IDCANCEL});
  EXPECT_FALSE(ApplyUpdate(Plan({}, {L"new.txt"}), counter.Policy()));
  CloseHandle(holder);
  ASSERT_EQ(answerer.SeenAt().size(), 1u);
  // 100 tries, each failed one followed by a pause of 100 ms (about ten
  // seconds in the run), and the box only after the last of them.
  EXPECT_EQ(counter.pauses, 100);
  EXPECT_EQ(counter.pauseMs, std::vector<DWORD>(100, 100u));
  EXPECT_GE(answerer.SeenAt()[0], counter.lastPauseAt) << "the box came before the last pause";
  EXPECT_EQ(ReadBytes(target_ + L"new.txt"), "old");
}

TEST_F(ApplyUpdateTest, RefusedFileAsksRetryThenCancelKeepsEarlierFiles) {
  if (!testing_support::RequireDisplay() || !testing_support::RequireUnprivileged())
    return;
  enum class Refusal { HeldWithoutWriteSharing, ReadOnlyAttribute, OwnedByRoot };
  struct Case {
    const char* name;
    Refusal refusal;
    DWORD error;
  };
  const Case cases[] = {
      {"HeldWithoutWriteSharing", Refusal::HeldWithoutWriteSharing, ERROR_SHARING_VIOLATION},
      {"ReadOnlyAttribute", Refusal::ReadOnlyAttribute, ERROR_ACCESS_DENIED},
      {"OwnedByRoot", Refusal::OwnedByRoot, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(L"kupdates\\ready\\first.txt", "first");
    WriteBytes(L"kupdates\\ready\\new.txt", "new");
    DeleteFileW((target_ + L"first.txt").c_str());
    std::wstring destination = target_ + L"new.txt";
    std::string old = "old";
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (c.refusal == Refusal::OwnedByRoot) {
      destination = testing_support::RootOwnedFile();
      ASSERT_FALSE(destination.empty());
      old = ReadBytes(destination);
    } else {
      SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
      WriteBytes(destination, old);
      if (c.refusal == Refusal::ReadOnlyAttribute) {
        ASSERT_TRUE(SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_READONLY));
      } else {
        holder = CreateFileW(destination.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
      }
    }
    UpdatePlan plan = Plan({}, {L"first.txt"});
    plan.files.push_back(PlannedCopy(L"kupdates\\ready\\new.txt", destination));

    BoxAnswerer answerer(L"Update error!", kCopyBox, {IDRETRY, IDCANCEL});
    LogCapture capture;
    EXPECT_FALSE(ApplyUpdate(std::move(plan), QuickRetries()));
    if (holder != INVALID_HANDLE_VALUE)
      CloseHandle(holder);

    EXPECT_EQ(ReadBytes(target_ + L"first.txt"), "first") << "copied before the failure, kept";
    EXPECT_EQ(ReadBytes(destination), old);
    EXPECT_FALSE(Exists(L"kupdates"));
    const std::wstring text = FormatErrorText(
        L"Failed to update Kestrin :(\nCould not copy:\nkupdates\\ready\\new.txt\nTo:\n" +
            destination,
        c.error);
    EXPECT_EQ(answerer.Texts(), (Lines{text, text}));
    const Lines lines = capture.Lines();
    const std::wstring copying =
        L"Copying file 'kupdates\\ready\\new.txt' to '" + destination + L"'..";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), copying), 2) << "Retry starts a new series";
    // The box text spans several lines of the log; it is logged before each box.
    std::wstring log;
    for (const auto& line : lines)
      log += line + L"\n";
    size_t logged = 0;
    for (size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + 1))
      ++logged;
    EXPECT_EQ(logged, 2u);
    EXPECT_EQ(std::find(lines.begin(), lines.end(), L"Update succeed! Clearing folder.."),
              lines.end());
  }
}

// Another program holds the destination open and lets it be read, written
// and deleted: every check before the rename passes and the rename is
// refused. The box says the file is in use, with that code and its text;
// Retry once the program has let go installs the file.
TEST_F(ApplyUpdateTest, FileInUseByAnotherProgramSaysSoAndRetryInstalls) {
  if (!testing_support::RequireDisplay())
    return;
  WriteBytes(target_ + L"new.txt", "old");
  struct Holder {
    HANDLE process = nullptr;
    int pauses = 0;
  } holder;
  holder.process = testing_support::StartProgram(
      testing_support::Quote(testing_support::ProgramPath(L"test_process.exe")) + L" hold " +
          testing_support::Quote(target_ + L"new.txt") + L" " +
          testing_support::Quote(dir_ / L"held"),
      L"");
  ASSERT_NE(holder.process, nullptr);
  ASSERT_TRUE(testing_support::WaitForFile(dir_ / L"held"));
  CopyRetryPolicy policy = QuickRetries();
  policy.context = &holder;
  // The program lets go once the first series is over, before the box.
  policy.pause = [](void* context, DWORD) {
    Holder& holder = *static_cast<Holder*>(context);
    if (++holder.pauses == QuickRetries().triesPerSeries) {
      TerminateProcess(holder.process, 0);
      WaitForSingleObject(holder.process, INFINITE);
    }
  };
  BoxAnswerer answerer(L"Update error!", kCopyBox, {IDRETRY});
  LogCapture capture;
  EXPECT_TRUE(ApplyUpdate(Plan({}, {L"new.txt"}), policy));
  CloseHandle(holder.process);
  EXPECT_EQ(answerer.Texts(),
            Lines{FormatErrorText(L"Failed to update Kestrin :(\nCould not copy:\n"
                                  L"kupdates\\ready\\new.txt\nTo:\n" +
                                      target_ + L"new.txt",
                                  ERROR_SHARING_VIOLATION)});
  EXPECT_EQ(holder.pauses, QuickRetries().triesPerSeries) << "the retry's first try installs";
  EXPECT_EQ(ReadBytes(target_ + L"new.txt"), "new");
}

TEST(PeakBytesNeededTest, NewBytesBesideTheOldUntilEachRename) {
  struct Case {
    const char* name;
    std::vector<FileSpace> files;
    uint64_t cluster;
    size_t folders;
    uint64_t needed;
  } const cases[] = {
      {"Nothing", {}, 4096, 0, 0},
      {"OnlyFolders", {}, 4096, 2, 8192},
      {"NewFilesAddUp", {{100, 0}, {5000, 0}}, 4096, 0, 4096 + 8192},
      // The largest replaced file stands beside its old self; the others
      // have given their old bytes back by then.
      {"ReplacedFilesNeedTheLargestTemporaryCopy",
       {{8192, 8192}, {40960, 40960}, {4096, 4096}},
       4096,
       0,
       40960},
      {"GrowthAddsUpBeforeTheLargest", {{8192, 4096}, {40960, 40960}}, 4096, 0, 4096 + 40960},
      {"ShrinkingFirstGivesRoomToTheNext", {{4096, 40960}, {40960, 0}}, 4096, 0, 4096},
      // New bytes round up to clusters, old ones given back round down.
      {"RoundedAgainstTheVolume", {{1, 4097}, {1, 0}}, 4096, 1, 4096 + 4096},
      {"ClusterOfOneByte", {{10, 3}, {5, 0}}, 1, 0, 12},
      {"NoClusterSizeIsOneByte", {{10, 3}}, 0, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeakBytesNeeded(c.files, c.cluster, c.folders), c.needed);
  }
}

// An install on a disk that cannot hold the update beside it: the box of
// the first file, with the disk-full code, before anything of the install
// changes. Cancel leaves every file as it was and creates no folder; Retry
// once space is freed looks again and installs everything.
TEST_F(ApplyUpdateTest, DiskTooSmallForThePlanAsksBeforeAnythingChanges) {
  if (!testing_support::RequireDisplay())
    return;
  struct Case {
    const char* name;
    std::vector<int> answers;
    bool freedAtTheFirstBox;
  } const cases[] = {
      {"Cancel", {IDCANCEL}, false},
      {"RetryWithoutRoomAsksAgain", {IDRETRY, IDCANCEL}, false},
      {"RetryOnceFreedInstalls", {IDRETRY}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::FullDisk disk;
    if (!disk.ok())
      return;
    const std::wstring install = disk.path();
    runState.targetDir = install;
    WriteBytes(install + L"first.txt", "old first");
    WriteBytes(install + L"big.bin", "old big");
    WriteBytes(install + L"last.txt", "old last");
    WriteBytes(L"kupdates\\ready\\first.txt", "new first");
    WriteBytes(L"kupdates\\ready\\big.bin", std::string(1 << 20, 'b'));
    WriteBytes(L"kupdates\\ready\\last.txt", "new last");
    WriteBytes(L"kupdates\\ready\\sub\\added.txt", "added");
    // What the user frees at the box.
    const std::wstring spare = install + L"spare.bin";
    WriteBytes(spare, std::string(2 << 20, 's'));
    disk.Fill(64 * 1024);
    const auto before = testing_support::ListTree(install);
    UpdatePlan plan;
    plan.directories.push_back(install + L"sub\\");
    for (const wchar_t* name : {L"first.txt", L"big.bin", L"last.txt", L"sub\\added.txt"})
      plan.files.push_back(PlannedCopy(std::wstring(L"kupdates\\ready\\") + name, install + name));

    const std::wstring box = FormatErrorText(
        L"Failed to update Kestrin :(\nCould not copy:\nkupdates\\ready\\first.txt\nTo:\n" +
            install + L"first.txt",
        ERROR_DISK_FULL);
    BoxAnswerer answerer(L"Update error!", kCopyBox, c.answers);
    // Seen while the box waits: the install as it was.
    std::map<std::wstring, std::string> atTheBox;
    answerer.BeforeAnswer([&](size_t index) {
      if (index == 0)
        atTheBox = testing_support::ListTree(install);
      if (c.freedAtTheFirstBox)
        DeleteFileW(spare.c_str());
    });
    LogCapture capture;
    const bool installed = ApplyUpdate(std::move(plan), QuickRetries());
    EXPECT_EQ(answerer.Texts(), Lines(c.answers.size(), box));
    EXPECT_EQ(atTheBox, before);
    const Lines lines = capture.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(L"Not enough free space in '" + install + L"': ", 0), 0u)
        << testing::PrintToString(lines[0]);
    EXPECT_EQ(installed, c.freedAtTheFirstBox);
    if (installed) {
      EXPECT_EQ(ReadBytes(install + L"first.txt"), "new first");
      EXPECT_EQ(ReadBytes(install + L"big.bin"), std::string(1 << 20, 'b'));
      EXPECT_EQ(ReadBytes(install + L"last.txt"), "new last");
      EXPECT_EQ(ReadBytes(install + L"sub\\added.txt"), "added");
    } else {
      EXPECT_EQ(testing_support::ListTree(install), before) << "the install as it was";
      EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Forcing dir '" + install + L"sub\\'.."),
                0);
    }
    EXPECT_FALSE(Exists(L"kupdates"));
  }
}

// The disk fills up inside the last chunk of a file, after the check: a
// 60 KiB file, read in one chunk, with about 24 KiB left. The system takes
// part of the chunk; the copy fails with the disk-full box, and the old
// file stays whole: no torn file is put in place.
TEST_F(ApplyUpdateTest, DiskFillingInsideTheLastChunkLeavesNoTornFile) {
  if (!testing_support::RequireDisplay())
    return;
  testing_support::FullDisk disk;
  if (!disk.ok())
    return;
  const std::wstring install = disk.path();
  runState.targetDir = install;
  WriteBytes(install + L"big.bin", "old big");
  WriteBytes(L"kupdates\\ready\\big.bin", std::string(60 * 1024, 'b'));
  // Once the source is opened for the copy, past the check of the plan.
  const testing_support::FillWhenRead filling(disk, L"kupdates\\ready\\big.bin", 24 * 1024);
  UpdatePlan plan;
  plan.files.push_back(PlannedCopy(L"kupdates\\ready\\big.bin", install + L"big.bin"));
  BoxAnswerer answerer(L"Update error!", kCopyBox, {IDCANCEL});
  LogCapture capture;
  EXPECT_FALSE(ApplyUpdate(std::move(plan), QuickRetries()));
  EXPECT_TRUE(filling.filled());
  EXPECT_EQ(answerer.Texts(),
            Lines{FormatErrorText(L"Failed to update Kestrin :(\nCould not copy:\n"
                                  L"kupdates\\ready\\big.bin\nTo:\n" +
                                      install + L"big.bin",
                                  ERROR_DISK_FULL)});
  EXPECT_EQ(ReadBytes(install + L"big.bin"), "old big");
  EXPECT_EQ(testing_support::NamesMatching(install + L"~kupd*.tmp"), Lines{});
  const Lines lines = capture.Lines();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), L"Update succeed! Clearing folder.."),
            lines.end());
}

// Making the folder reports that the name is taken, which is logged and accepted like an existing
// folder. The clash shows only when a\in.txt cannot be copied into it.
TEST_F(ApplyUpdateTest, FileWhereAFolderBelongsFailsItsCopies) {
  if (!testing_support::RequireDisplay())
    return;
  WriteBytes(L"kupdates\\ready\\a\\in.txt", "in");
  WriteBytes(target_ + L"a", "a file, not a folder");
  BoxAnswerer answerer(L"Update error!", kCopyBox, {IDCANCEL});
  LogCapture capture;
  EXPECT_FALSE(ApplyUpdate(Plan({L"a\\"}, {L"a\\in.txt"}), QuickRetries()));
  const Lines lines = capture.Lines();
  EXPECT_EQ(lines[0], L"Forcing dir '" + target_ + L"a\\'..");
  EXPECT_EQ(lines[1], L"Already exists!");
  EXPECT_EQ(answerer.Texts().size(), 1u);
}

// What an earlier run may have left in a folder that the copy writes to,
// under a name of the copy's temporary pattern or near it. Only a plain
// file of one name of that pattern is removed; everything else stays, and
// what has the pattern is logged.
enum class Planted {
  PlainFile,
  ReadOnlyFile,
  LinkToAFile,
  SecondName,
  Folder,
  HeldWithoutSharing,  // another updater writing its own file
};

struct LeftoverRow {
  const char* name;
  Planted planted;
  const wchar_t* file;  // its name
  const wchar_t* line;  // the log line, after the quoted path; none: no line
  bool removed;
  bool withoutIds = false;  // the folder's listing gives no ids (a volume without them)
};

// GoogleTest finds this by argument type and prints the row's name; without it a failure would
// show the bytes of the struct.
void PrintTo(const LeftoverRow& row, std::ostream* os) {
  *os << row.name;
}

class LeftoverTest : public ApplyUpdateTest, public ::testing::WithParamInterface<LeftoverRow> {};

TEST_P(LeftoverTest, OnlyAPlainFileOfThePatternIsRemovedAndEachIsLogged) {
  const LeftoverRow& row = GetParam();
  const std::wstring folder = target_ + L"sub\\";
  const std::wstring path = folder + row.file;
  const std::wstring victim = dir_.path() + L"victim.txt";
  WriteBytes(victim, "someone else's");
  MakeDirs(folder);
  HANDLE holder = INVALID_HANDLE_VALUE;
  switch (row.planted) {
    case Planted::PlainFile:
    case Planted::HeldWithoutSharing:
      WriteBytes(path, "half a file");
      if (row.planted == Planted::HeldWithoutSharing)
        holder = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      break;
    case Planted::ReadOnlyFile:
      WriteBytes(path, "half a file");
      ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
      break;
    case Planted::LinkToAFile:
      testing_support::PlantLink(victim, path);
      break;
    case Planted::SecondName:
      testing_support::PlantLink(victim, path, true);
      break;
    case Planted::Folder:
      WriteBytes(path + L"\\inside.txt", "inside");
      break;
  }
  // A leftover in a folder that this update does not write to stays.
  WriteBytes(target_ + L"other\\~kupd7-7.tmp", "not looked at");
  WriteBytes(L"kupdates\\ready\\sub\\new.txt", "new");
  LogCapture capture;
  const ListedIdsForTesting noIds = {[](void*, uint64_t) { return uint64_t{0}; }, nullptr};
  const ListedIdsForTesting previous =
      SetListedIdsForTesting(row.withoutIds ? noIds : ListedIdsForTesting{});
  EXPECT_TRUE(ApplyUpdate(Plan({L"sub\\"}, {L"sub\\new.txt"}), QuickRetries()));
  SetListedIdsForTesting(previous);
  if (holder != INVALID_HANDLE_VALUE)
    CloseHandle(holder);

  EXPECT_EQ(ReadBytes(folder + L"new.txt"), "new");
  // Listed, not opened.
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(path.c_str(), &found);
  EXPECT_EQ(find != INVALID_HANDLE_VALUE, !row.removed);
  if (find != INVALID_HANDLE_VALUE)
    FindClose(find);
  EXPECT_EQ(ReadBytes(victim), "someone else's");
  EXPECT_EQ(ReadBytes(target_ + L"other\\~kupd7-7.tmp"), "not looked at");
  EXPECT_EQ(ReadBytes(path + L"\\inside.txt"), row.planted == Planted::Folder ? "inside" : "");
  Lines expected = {L"Forcing dir '" + folder + L"'..", L"Already exists!"};
  if (row.line)
    expected.push_back(std::wstring(row.removed ? L"Removing temporary file '" : L"Leaving '") +
                       path + row.line);
  expected.push_back(L"Copying file 'kupdates\\ready\\sub\\new.txt' to '" + folder + L"new.txt'..");
  const Lines lines = capture.Lines();
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + expected.size()), expected);
}

// Each text follows the path in the log line, so it begins with the closing quote.
constexpr const wchar_t* kRemovedLine = L"' of an earlier run..";
constexpr const wchar_t* kNoPlainFile = L"' alone: it is no plain file of one name..";
constexpr const wchar_t* kCannotOpen = L"' alone: it cannot be opened..";

const LeftoverRow kLeftoverRows[] = {
    {"PlainFileRemoved", Planted::PlainFile, L"~kupd4242-17.tmp", kRemovedLine, true},
    {"ReadOnlyFileRemoved", Planted::ReadOnlyFile, L"~kupd1-1.tmp", kRemovedLine, true},
    {"LinkToAFileStays", Planted::LinkToAFile, L"~kupd4242-17.tmp", kNoPlainFile, false},
    {"SecondNameStays", Planted::SecondName, L"~kupd4242-17.tmp", kNoPlainFile, false},
    {"FolderStays", Planted::Folder, L"~kupd4242-17.tmp", kNoPlainFile, false},
    {"FileBeingWrittenStays", Planted::HeldWithoutSharing, L"~kupd4242-17.tmp", kCannotOpen, false},
    {"NoCounterIsNotOurs", Planted::PlainFile, L"~kupd4242.tmp", nullptr, false},
    {"LettersAreNotOurs", Planted::PlainFile, L"~kupdab-1.tmp", nullptr, false},
    {"AnotherEndingIsNotOurs", Planted::PlainFile, L"~kupd1-1.tmp.old", nullptr, false},
    {"OtherCaseIsNotOurs", Planted::PlainFile, L"~KUPD1-1.TMP", nullptr, false},
    // A volume whose listings give no ids: the handle's final path, names
    // and attributes decide alone.
    {"PlainFileWithoutIdsRemoved", Planted::PlainFile, L"~kupd4242-17.tmp", kRemovedLine, true,
     true},
    {"LinkToAFileWithoutIdsStays", Planted::LinkToAFile, L"~kupd4242-17.tmp", kNoPlainFile, false,
     true},
    {"SecondNameWithoutIdsStays", Planted::SecondName, L"~kupd4242-17.tmp", kNoPlainFile, false,
     true},
};

INSTANTIATE_TEST_SUITE_P(Leftovers,
                         LeftoverTest,
                         ::testing::ValuesIn(kLeftoverRows),
                         [](const ::testing::TestParamInfo<LeftoverRow>& info) {
                           // Becomes the end of the test's name, so row names must be unique and
                           // made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

class InstallUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runState = RunState{};
    runState.targetDir = dir_.path() + L"install\\";
    runState.updaterPath = runState.targetDir + L"Updater.exe";
    runState.clientExeName = L"Kestrin.exe";
    MakeDirs(runState.targetDir);
  }
  TempDir dir_;
};

// With no update folder there is nothing to do, which counts as success. The log ends after two
// lines, so neither copying nor clearing is started.
TEST_F(InstallUpdateTest, NoUpdateFolderIsSuccessWithTwoLines) {
  LogCapture capture;
  EXPECT_TRUE(InstallUpdate());
  EXPECT_EQ(capture.Lines(),
            (Lines{L"Update started..", L"Could not open version file to update registry :("}));
}

// The staged name differs from updaterPath only in case and is still refused, and nothing of it
// reaches the target.
TEST_F(InstallUpdateTest, RejectedUpdateIsFailure) {
  WriteBytes(L"kupdates\\ready\\updater.exe", "x");
  EXPECT_FALSE(InstallUpdate());
  EXPECT_FALSE(Exists(runState.targetDir + L"updater.exe"));
}

}  // namespace
}  // namespace updater
