// A copy that fails part-way leaves the destination whole: the old file or
// the new one, never a torn one, and no temporary file beside it. Each file
// is written and flushed once a series, flushed before its rename, and what
// a stopped run left is removed by the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/run_state.h"
#include "common/work_dir.h"
#include "diagnostics/diagnostics.h"
#include "install/update_apply.h"
#include "support/listed_entry.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::BoxAnswerer;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::PlannedCopy;
using testing_support::Quote;
using testing_support::ReadBytes;
using testing_support::SampleInstall;
using testing_support::TempDir;
using testing_support::UnixPath;
using testing_support::Widen;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

constexpr UINT kCopyBox = MB_ICONERROR | MB_RETRYCANCEL;
constexpr DWORD kShareEverything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The names in |folder| that the copy gives its temporary files.
Lines TemporaryNames(const std::wstring& folder) {
  return testing_support::NamesMatching(folder + L"~kupd*.tmp");
}
const std::string kOldClient = "old client " + std::string(4096, 'o');
const std::string kNewClient = std::string(1 << 20, 'n');  // more than the disk has free

// What the user does once the disk is full.
struct FullDiskRow {
  const char* name;
  int answer;            // on the copy's box
  bool freeBeforeRetry;  // space is freed before the box is answered
};

void PrintTo(const FullDiskRow& row, std::ostream* os) {
  *os << row.name;
}

class WholeFileTest : public ::testing::TestWithParam<FullDiskRow> {
 protected:
  void SetUp() override { runState = RunState{}; }

  // The update: Kestrin.exe between two small files.
  UpdatePlan Plan(const std::wstring& install) {
    WriteBytes(L"kupdates\\ready\\a.txt", "new a");
    WriteBytes(L"kupdates\\ready\\Kestrin.exe", kNewClient);
    WriteBytes(L"kupdates\\ready\\z.txt", "new z");
    UpdatePlan plan;
    for (const wchar_t* name : {L"a.txt", L"Kestrin.exe", L"z.txt"}) {
      plan.files.push_back(PlannedCopy(std::wstring(L"kupdates\\ready\\") + name, install + name));
    }
    return plan;
  }

  // Frees the disk in the pause after the first series' last try.
  static void Pause(void* context, DWORD) {
    auto* test = static_cast<WholeFileTest*>(context);
    if (++test->pauses_ == kTries && GetParam().freeBeforeRetry)
      DeleteFileW(test->filler_.c_str());
  }

  static constexpr int kTries = 3;
  TempDir dir_;
  std::wstring filler_;
  int pauses_ = 0;
};

TEST_P(WholeFileTest, FullDiskLeavesTheOldClientWhole) {
  const FullDiskRow& row = GetParam();
  ASSERT_TRUE(testing_support::RequireDisplay());
  testing_support::FullDisk disk;
  ASSERT_TRUE(disk.ok());
  const std::wstring install = disk.path();
  WriteBytes(install + L"a.txt", "old a");
  WriteBytes(install + L"Kestrin.exe", kOldClient);
  WriteBytes(install + L"z.txt", "old z");
  // The space freed later: a file of its own, beside what Fill leaves.
  filler_ = install + L"filler.bin";
  WriteBytes(filler_, std::string(2 << 20, 'f'));
  // The disk fills up once the copy has begun, past the check of the plan's
  // free space: when the client's source is opened.
  const testing_support::FillWhenRead filling(disk, L"kupdates\\ready\\Kestrin.exe", 64 * 1024);

  CopyRetryPolicy policy;
  policy.triesPerSeries = kTries;
  policy.pause = Pause;
  policy.context = this;
  BoxAnswerer answerer(L"Update error!", kCopyBox, {row.answer});
  const bool installed = ApplyUpdate(Plan(install), policy);

  ASSERT_EQ(answerer.Texts().size(), 1u);
  EXPECT_EQ(answerer.Texts()[0], FormatErrorText(L"Failed to update Kestrin :(\nCould not copy:\n"
                                                 L"kupdates\\ready\\Kestrin.exe\nTo:\n" +
                                                     install + L"Kestrin.exe",
                                                 ERROR_DISK_FULL));
  EXPECT_EQ(installed, row.answer == IDRETRY);
  EXPECT_EQ(ReadBytes(install + L"a.txt"), "new a");
  EXPECT_EQ(ReadBytes(install + L"Kestrin.exe"), installed ? kNewClient : kOldClient);
  EXPECT_EQ(ReadBytes(install + L"z.txt"), installed ? "new z" : "old z");
  // Nothing but the install and the fillers: no temporary file stays.
  for (const auto& [path, content] : ListTree(install))
    EXPECT_TRUE(path == L"a.txt" || path == L"Kestrin.exe" || path == L"z.txt" ||
                path.find(L"fill") != std::wstring::npos)
        << testing::PrintToString(path);

  if (!installed) {
    // Once there is room, the same update goes in whole.
    DeleteFileW(filler_.c_str());
    EXPECT_TRUE(ApplyUpdate(Plan(install), policy));
    EXPECT_EQ(ReadBytes(install + L"Kestrin.exe"), kNewClient);
    EXPECT_EQ(ReadBytes(install + L"z.txt"), "new z");
  }
}

const FullDiskRow kFullDiskRows[] = {
    {"CancelKeepsTheOldClient", IDCANCEL, false},
    {"RetryAfterSpaceIsFreedInstallsIt", IDRETRY, true},
};

INSTANTIATE_TEST_SUITE_P(Answers,
                         WholeFileTest,
                         ::testing::ValuesIn(kFullDiskRows),
                         [](const ::testing::TestParamInfo<FullDiskRow>& info) {
                           return std::string(info.param.name);
                         });

// A destination in use: the same box and code as a copy over it would
// meet, no temporary file while it waits, and Retry once it is free
// installs the file. The holder is a handle without write sharing, or the
// running client itself, which lets go when it ends.
enum class Holder { Handle, RunningClient };

class WholeFileInUseTest : public ::testing::TestWithParam<Holder> {};

TEST_P(WholeFileInUseTest, HeldClientAsksWithItsCodeAndRetryInstallsIt) {
  ASSERT_TRUE(testing_support::RequireDisplay());
  runState = RunState{};
  TempDir dir;
  const std::wstring client = dir / L"app\\Kestrin.exe";
  WriteBytes(L"kupdates\\ready\\Kestrin.exe", kNewClient);
  struct Context {
    HANDLE holder = INVALID_HANDLE_VALUE;  // a handle, or the running client's process
    bool process = false;
    std::wstring app;
    std::wstring client;
    std::string old;
    int pauses = 0;
    size_t filesWhileHeld = 0;
    bool oldWhole = true;
  } context;
  context.app = dir / L"app";
  context.client = client;
  if (GetParam() == Holder::Handle) {
    WriteBytes(client, kOldClient);
    context.holder = CreateFileW(client.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  } else {
    testing_support::MakeDirs(context.app);
    ASSERT_TRUE(CopyFileW(testing_support::ProgramPath(L"test_process.exe").c_str(), client.c_str(),
                          FALSE));
    context.holder =
        testing_support::StartProgram(testing_support::Quote(client) + L" hang", dir.path());
    context.process = true;
  }
  ASSERT_TRUE(context.holder != INVALID_HANDLE_VALUE && context.holder != nullptr);
  context.old = ReadBytes(client);
  UpdatePlan plan;
  plan.files = {PlannedCopy(L"kupdates\\ready\\Kestrin.exe", client)};
  CopyRetryPolicy policy;
  policy.triesPerSeries = 3;
  policy.context = &context;
  policy.pause = [](void* raw, DWORD) {
    auto* held = static_cast<Context*>(raw);
    held->filesWhileHeld = std::max(held->filesWhileHeld, ListTree(held->app).size());
    held->oldWhole = held->oldWhole && ReadBytes(held->client) == held->old;
    if (++held->pauses != 3)
      return;
    // The client lets go before the box is answered.
    if (held->process) {
      TerminateProcess(held->holder, 0);
      WaitForSingleObject(held->holder, 20000);
    }
    CloseHandle(held->holder);
  };
  BoxAnswerer answerer(L"Update error!", kCopyBox, {IDRETRY});
  EXPECT_TRUE(ApplyUpdate(std::move(plan), policy));
  EXPECT_EQ(answerer.Texts(),
            Lines{FormatErrorText(L"Failed to update Kestrin :(\nCould not copy:\n"
                                  L"kupdates\\ready\\Kestrin.exe\nTo:\n" +
                                      client,
                                  ERROR_SHARING_VIOLATION)});
  // While it was held, the old client stayed whole and nothing stood beside it.
  EXPECT_EQ(context.filesWhileHeld, 1u);
  EXPECT_TRUE(context.oldWhole);
  EXPECT_EQ(ReadBytes(client), kNewClient);
  EXPECT_EQ(ListTree(context.app).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Holders,
                         WholeFileInUseTest,
                         ::testing::Values(Holder::Handle, Holder::RunningClient),
                         [](const ::testing::TestParamInfo<Holder>& info) {
                           return std::string(info.param == Holder::Handle ? "Handle"
                                                                           : "RunningClient");
                         });

// Starts a Unix program (Wine runs ELF files as Unix processes) without
// waiting: Wine gives no process handle for one, and fills the thread
// handle with whatever lay there, which must not be closed (it may be a
// handle of the code under test).
void StartUnix(std::wstring commandLine) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             L"C:\\", &startup, &process));
  if (process.dwProcessId != 0) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

// The flush and the rename as the platform is asked for them, each with the
// file it is asked about.
struct PlacementRecord {
  struct Call {
    std::wstring what;  // "flush" or "rename"
    HANDLE file;
    std::wstring detail;  // the flushed file's name, or the rename's target
  };
  std::vector<Call> calls;
  bool refuseRenames = false;  // the rename fails as for a destination in use

  static BOOL Flush(void* context, HANDLE file) {
    auto* record = static_cast<PlacementRecord*>(context);
    wchar_t name[MAX_PATH * 4] = {};
    GetFinalPathNameByHandleW(file, name, MAX_PATH * 4, FILE_NAME_NORMALIZED);
    const std::wstring path = name;
    record->calls.push_back({L"flush", file, path.substr(path.find_last_of(L'\\') + 1)});
    return FlushFileBuffers(file);
  }
  static BOOL Rename(void* context, HANDLE file, FILE_RENAME_INFO* info, DWORD size) {
    auto* record = static_cast<PlacementRecord*>(context);
    record->calls.push_back(
        {L"rename", file, std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t))});
    return SetFileInformationByHandle(file, FileRenameInfo, info, size);
  }
};

// Puts the recording calls in place for its lifetime.
class RecordedPlacement {
 public:
  RecordedPlacement()
      : previous_(SetPlacementCallsForTesting(
            {PlacementRecord::Flush, PlacementRecord::Rename, &record_})) {}
  ~RecordedPlacement() { SetPlacementCallsForTesting(previous_); }
  PlacementRecord& record() { return record_; }

 private:
  PlacementRecord record_;
  PlacementCallsForTesting previous_;
};

TEST(WholeFileOrderTest, EachFileIsFlushedOnceAndBeforeItsRename) {
  runState = RunState{};
  TempDir dir;
  const std::wstring install = dir / L"app\\";
  WriteBytes(install + L"old.txt", "old content, longer than the new");
  testing_support::MakeDirs(install + L"sub");
  const Lines names = {L"new.txt", L"old.txt", L"sub\\deep.bin"};
  UpdatePlan plan;
  for (const std::wstring& name : names) {
    WriteBytes(L"kupdates\\ready\\" + name, "new " + std::string(name.begin(), name.end()));
    plan.files.push_back(PlannedCopy(L"kupdates\\ready\\" + name, install + name));
  }
  RecordedPlacement placement;
  EXPECT_TRUE(ApplyUpdate(std::move(plan), CopyRetryPolicy()));

  const auto& calls = placement.record().calls;
  ASSERT_EQ(calls.size(), 2 * names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(names[i]));
    const auto& flush = calls[2 * i];
    const auto& rename = calls[2 * i + 1];
    // The file flushed is the temporary file that the next call renames
    // over this destination, nothing in between.
    EXPECT_EQ(flush.what, L"flush");
    EXPECT_EQ(flush.detail.rfind(L"~kupd", 0), 0u) << testing::PrintToString(flush.detail);
    EXPECT_EQ(rename.what, L"rename");
    EXPECT_EQ(rename.file, flush.file);
    const std::wstring target = rename.detail;
    EXPECT_EQ(target.substr(target.size() - names[i].size()), names[i]);
    EXPECT_EQ(ReadBytes(install + names[i]),
              "new " + std::string(names[i].begin(), names[i].end()));
  }
  EXPECT_TRUE(TemporaryNames(install).empty());
  EXPECT_TRUE(TemporaryNames(install + L"sub\\").empty());
}

// A destination that passes the first step but cannot be renamed over: a
// file held open with every sharing, which both Windows and Wine refuse to
// replace (5) while a copy over it would succeed; the box says the file is
// in use (32). The file is read, written and flushed once a series; its
// later tries only rename it.
struct HeldRenameRow {
  const char* name;
  int releaseAtPause;  // the holder lets go in that pause (3: the series' last)
  std::vector<int> answers;
  bool installed;
};

void PrintTo(const HeldRenameRow& row, std::ostream* os) {
  *os << row.name;
}

class HeldRenameTest : public ::testing::TestWithParam<HeldRenameRow> {};

TEST_P(HeldRenameTest, SourceIsReadOnceASeriesAndTheRenameTriedAgain) {
  const HeldRenameRow& row = GetParam();
  ASSERT_TRUE(testing_support::RequireDisplay());
  runState = RunState{};
  TempDir dir;
  const std::wstring install = dir / L"app\\";
  const std::wstring client = install + L"Kestrin.exe";
  WriteBytes(client, kOldClient);
  const std::wstring source = L"kupdates\\ready\\Kestrin.exe";
  WriteBytes(source, kNewClient);
  const std::string changed(kNewClient.size(), 'c');
  WriteBytes(dir / L"changed.bin", changed);

  struct Context {
    const HeldRenameRow* row = nullptr;
    HANDLE holder = INVALID_HANDLE_VALUE;
    std::wstring install, changedPath, sourcePath;
    std::string changed;
    int pauses = 0;
    std::vector<Lines> temporaryNames;  // in each pause
    bool sourceChanged = false;
  } context;
  context.row = &row;
  context.install = install;
  context.changedPath = dir / L"changed.bin";
  context.sourcePath = dir / source;
  context.changed = changed;
  context.holder = CreateFileW(client.c_str(), GENERIC_READ, kShareEverything, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(context.holder, INVALID_HANDLE_VALUE);

  CopyRetryPolicy policy;
  policy.triesPerSeries = 3;
  policy.context = &context;
  policy.pause = [](void* raw, DWORD) {
    auto* held = static_cast<Context*>(raw);
    ++held->pauses;
    held->temporaryNames.push_back(TemporaryNames(held->install));
    if (held->pauses == 1) {
      // The source changes after its bytes were read (from the Unix side:
      // the updater's handle shares no writing): a try that read it again
      // would install the change.
      StartUnix(L"Z:\\bin\\cp " + Quote(Widen(UnixPath(held->changedPath).c_str())) + L" " +
                Quote(Widen(UnixPath(held->sourcePath).c_str())));
      held->sourceChanged = testing_support::WaitUntil(
          [&] { return ReadBytes(held->sourcePath) == held->changed; }, 20000);
    }
    if (held->pauses == held->row->releaseAtPause) {
      CloseHandle(held->holder);
      held->holder = INVALID_HANDLE_VALUE;
    }
  };
  RecordedPlacement placement;
  BoxAnswerer answerer(L"Update error!", kCopyBox, row.answers);
  UpdatePlan plan;
  plan.files = {PlannedCopy(source, client)};
  const bool installed = ApplyUpdate(std::move(plan), policy);
  if (context.holder != INVALID_HANDLE_VALUE)
    CloseHandle(context.holder);

  EXPECT_TRUE(context.sourceChanged);
  EXPECT_EQ(installed, row.installed);
  const std::wstring text = FormatErrorText(
      L"Failed to update Kestrin :(\nCould not copy:\n" + source + L"\nTo:\n" + client,
      ERROR_SHARING_VIOLATION);
  EXPECT_EQ(answerer.Texts(), Lines(row.answers.size(), text));
  // One flush a series; a rename every try.
  const size_t series = 1 + std::count(row.answers.begin(), row.answers.end(), IDRETRY);
  const auto& calls = placement.record().calls;
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const PlacementRecord::Call& c) { return c.what == L"flush"; }),
            static_cast<long>(series));
  EXPECT_EQ(calls.size(), series + static_cast<size_t>(context.pauses) + (installed ? 1 : 0));
  // In every pause of the first series the one file it wrote stood there.
  ASSERT_GE(context.temporaryNames.size(), 2u);
  ASSERT_EQ(context.temporaryNames[0].size(), 1u);
  for (size_t i = 1; i < std::min<size_t>(3, context.temporaryNames.size()); ++i)
    EXPECT_EQ(context.temporaryNames[i], context.temporaryNames[0]) << "pause " << i + 1;
  // A series that ends in the box takes its file with it; the series after
  // Retry reads the source afresh.
  EXPECT_EQ(ReadBytes(client), !installed ? kOldClient : series == 1 ? kNewClient : changed);
  EXPECT_TRUE(TemporaryNames(install).empty());
}

const HeldRenameRow kHeldRenameRows[] = {
    {"ReleasedDuringTheSeriesInstallsWhatWasRead", 2, {}, true},
    {"HeldThroughTheSeriesThenCancel", 0, {IDCANCEL}, false},
    {"ReleasedBeforeRetryInstallsIt", 3, {IDRETRY}, true},
};

INSTANTIATE_TEST_SUITE_P(Holders,
                         HeldRenameTest,
                         ::testing::ValuesIn(kHeldRenameRows),
                         [](const ::testing::TestParamInfo<HeldRenameRow>& info) {
                           return std::string(info.param.name);
                         });

// A run ended while its temporary file stands beside the destination (the
// rename refused, so the file stays there for the series), then a second
// run: the update goes in, the leftover is removed and logged, and a link
// or a second name of that name pattern stays, logged, with what it leads
// to untouched.
TEST(StoppedRunTest, NextRunInstallsAndRemovesWhatTheStoppedOneLeft) {
  SampleInstall install;
  const std::wstring root = install.work() + L"kupdates\\temp\\";
  WriteBytes(root + L"ready", "");
  WriteBytes(root + L"kdata\\version", std::string("\xFF\xFF\xFF\x7F", 4));
  const std::string pack(8 << 20, 'p');
  WriteBytes(root + L"data\\pack.bin", pack);
  const std::wstring data = install.app() + L"data\\";
  WriteBytes(data + L"pack.bin", "old pack");
  const std::wstring victim = install.work() + L"victim.txt";
  WriteBytes(victim, "not the updater's");
  testing_support::PlantLink(victim, data + L"~kupd1-1.tmp");
  testing_support::PlantLink(victim, data + L"~kupd1-2.tmp", true);

  HANDLE holder = CreateFileW((data + L"pack.bin").c_str(), GENERIC_READ, kShareEverything, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  HANDLE first =
      testing_support::StartProgram(Quote(install.updater()) + L" -update", install.work());
  ASSERT_NE(first, nullptr);
  std::wstring left;
  const bool seen = testing_support::WaitUntil(
      [&] {
        for (const std::wstring& name : TemporaryNames(data)) {
          if (name != L"~kupd1-1.tmp" && name != L"~kupd1-2.tmp")
            left = name;
        }
        return !left.empty();
      },
      20000);
  TerminateProcess(first, 9);
  EXPECT_EQ(WaitForSingleObject(first, 20000), WAIT_OBJECT_0);
  CloseHandle(first);
  CloseHandle(holder);
  ASSERT_TRUE(seen) << "the first run wrote no temporary file";
  ASSERT_TRUE(Exists(data + left)) << "the stopped run left nothing to remove";

  EXPECT_EQ(install.Run(L"-update -debug"), 0u);
  EXPECT_EQ(ReadBytes(data + L"pack.bin"), pack);
  EXPECT_EQ(TemporaryNames(data), (Lines{L"~kupd1-1.tmp", L"~kupd1-2.tmp"}));
  EXPECT_EQ(ReadBytes(victim), "not the updater's");
  const Lines lines = install.LogLines();
  for (const std::wstring& line : {
           L"Removing temporary file 'app\\data\\" + left + L"' of an earlier run..",
           std::wstring(L"Leaving 'app\\data\\~kupd1-1.tmp' alone: it is no plain file of one "
                        L"name.."),
           std::wstring(L"Leaving 'app\\data\\~kupd1-2.tmp' alone: it is no plain file of one "
                        L"name.."),
       }) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << testing::PrintToString(line);
  }
}

}  // namespace
}  // namespace updater
