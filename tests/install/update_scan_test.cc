// The scan of the update tree into a plan, in a temporary working folder:
// the plan and the rules of one entry, then what refuses the update.
#include <gtest/gtest.h>

#include <set>

#include "common/run_state.h"
#include "install/update_scan.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::BoxAnswerer;
using testing_support::Exists;
using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

class UpdateScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runState = RunState{};
    runState.targetDir = L"C:\\App\\";
    runState.updaterPath = L"C:\\App\\Updater.exe";
    runState.clientExeName = L"Kestrin.exe";
  }

  // Scans with the layout of "kupdates\ready" as the root, unless the marker
  // has been written.
  ScanOutcome Scan() {
    LogCapture capture;
    const UpdateLayout layout =
        LayoutAt(Exists(L"kupdates\\temp\\ready") ? L"kupdates\\temp" : L"kupdates\\ready");
    plan_ = UpdatePlan{};
    const ScanOutcome outcome = ScanUpdateTree(layout, plan_);
    lines_ = capture.Lines();
    return outcome;
  }

  // The plan's sources and destinations, in its order.
  Lines Sources() const {
    Lines sources;
    for (const PlannedFile& file : plan_.files)
      sources.push_back(file.source);
    return sources;
  }
  Lines Destinations() const {
    Lines destinations;
    for (const PlannedFile& file : plan_.files)
      destinations.push_back(file.destination);
    return destinations;
  }

  TempDir dir_;
  UpdatePlan plan_;
  Lines lines_;
};

// A path below the working folder as the system takes it, whatever its
// length or its last characters.
std::wstring Exact(const TempDir& dir, const std::wstring& relative) {
  return L"\\\\?\\" + dir.path() + relative;
}

bool HasLine(const Lines& lines, const std::wstring& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- The plan: its order, and the rules that skip, redirect or refuse one
// entry.

TEST_F(UpdateScanTest, NoUpdateFolderIsAbsentAndLogsNothing) {
  EXPECT_EQ(Scan(), ScanOutcome::UpdateAbsent);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(UpdateScanTest, EmptyRootIsACompleteEmptyPlan) {
  MakeDirs(L"kupdates\\ready");
  EXPECT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_TRUE(plan_.directories.empty() && plan_.files.empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(UpdateScanTest, WalksBreadthFirst) {
  // a holds x and c, b holds y, c holds z: c is listed only after b, so z
  // comes after y whatever order each single listing returns.
  WriteBytes(L"kupdates\\ready\\a\\x", "x");
  WriteBytes(L"kupdates\\ready\\a\\c\\z", "z");
  WriteBytes(L"kupdates\\ready\\b\\y", "y");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  ASSERT_EQ(plan_.directories.size(), 3u);
  EXPECT_EQ(plan_.directories[2], L"C:\\App\\a\\c\\");
  EXPECT_EQ(std::set<std::wstring>(plan_.directories.begin(), plan_.directories.begin() + 2),
            (std::set<std::wstring>{L"C:\\App\\a\\", L"C:\\App\\b\\"}));
  ASSERT_EQ(plan_.files.size(), 3u);
  EXPECT_EQ(Sources()[2], L"kupdates\\ready\\a\\c\\z");
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(Destinations()[i], L"C:\\App\\" + Sources()[i].substr(15));

  // The log follows the walk: each folder's lines come after its parsing line.
  const auto at = [&](const std::wstring& line) {
    const auto it = std::find(lines_.begin(), lines_.end(), line);
    EXPECT_NE(it, lines_.end()) << testing::PrintToString(line);
    return it - lines_.begin();
  };
  EXPECT_EQ(lines_.size(), 9u);
  EXPECT_LT(at(L"Added dir 'kupdates\\ready\\b' in update tree.."),
            at(L"Parsing dir 'C:\\App\\a\\' in update tree.."));
  EXPECT_LT(at(L"Parsing dir 'C:\\App\\a\\' in update tree.."),
            at(L"Added dir 'kupdates\\ready\\a\\c' in update tree.."));
  EXPECT_LT(at(L"Added file 'kupdates\\ready\\b\\y' to be copied to 'C:\\App\\b\\y'"),
            at(L"Parsing dir 'C:\\App\\a\\c\\' in update tree.."));
  EXPECT_LT(at(L"Parsing dir 'C:\\App\\a\\c\\' in update tree.."),
            at(L"Added file 'kupdates\\ready\\a\\c\\z' to be copied to 'C:\\App\\a\\c\\z'"));
}

TEST_F(UpdateScanTest, DataFolderIsSkippedInExactCaseAtTheRootOnly) {
  WriteBytes(L"kupdates\\ready\\kdata\\version", "v");
  WriteBytes(L"kupdates\\ready\\sub\\kdata\\nested", "n");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_EQ(
      std::count(lines_.begin(), lines_.end(), L"Skipped 'kdata' path 'kupdates\\ready\\kdata'"),
      1);
  EXPECT_EQ(Destinations(), Lines{L"C:\\App\\sub\\kdata\\nested"});

  // The file system folds case, so KDATA stands alone in its own update.
  testing_support::RemoveTree(L"kupdates");
  WriteBytes(L"kupdates\\ready\\KDATA\\keep", "k");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_EQ(plan_.directories, Lines{L"C:\\App\\KDATA\\"});
  EXPECT_EQ(Destinations(), Lines{L"C:\\App\\KDATA\\keep"});
}

TEST_F(UpdateScanTest, DataFolderRuleAlsoSkipsAFileNamedKdata) {
  WriteBytes(L"kupdates\\ready\\kdata", "not a folder");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_EQ(lines_, Lines{L"Skipped 'kdata' path 'kupdates\\ready\\kdata'"});
  EXPECT_TRUE(plan_.files.empty());
}

TEST_F(UpdateScanTest, ReadyFileIsSkippedOnlyAsTheMarker) {
  WriteBytes(L"kupdates\\temp\\ready", "");
  WriteBytes(L"kupdates\\temp\\sub\\ready", "r");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), L"Skipped ready file 'kupdates\\temp\\ready'"),
            lines_.end());
  EXPECT_EQ(Sources(), Lines{L"kupdates\\temp\\sub\\ready"});

  // With "kupdates\ready" as the root, its own "ready" file is an ordinary file.
  testing_support::RemoveTree(L"kupdates");
  WriteBytes(L"kupdates\\ready\\ready", "r");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_EQ(Destinations(), Lines{L"C:\\App\\ready"});
}

TEST_F(UpdateScanTest, UpdaterInAnyCaseRejectsAndClearsTheUpdate) {
  WriteBytes(L"kupdates\\ready\\a.txt", "a");
  WriteBytes(L"kupdates\\ready\\UPDATER.EXE", "evil");
  WriteBytes(L"kupdates\\keep.txt", "stays");
  EXPECT_EQ(Scan(), ScanOutcome::ScanFailed);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                      L"Error: bad update, has Updater.exe! 'C:\\App\\UPDATER.EXE' equal "
                      L"'C:\\App\\Updater.exe'"),
            lines_.end());
  EXPECT_FALSE(Exists(L"kupdates\\ready"));
  EXPECT_TRUE(Exists(L"kupdates\\keep.txt"));
}

TEST_F(UpdateScanTest, UpdaterOfAnotherTargetIsOrdinary) {
  runState.targetDir = L"D:\\Other\\";
  WriteBytes(L"kupdates\\ready\\UPDATER.EXE", "fine");
  ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
  EXPECT_EQ(Destinations(), Lines{L"D:\\Other\\UPDATER.EXE"});
}

TEST_F(UpdateScanTest, ClientRuleTable) {
  struct Case {
    const wchar_t* clientExeName;
    const wchar_t* rootFile;
    Lines destinations;
    bool logged;
  };
  const Case cases[] = {
      {L"Kestrin.exe",
       L"Kestrin.exe",
       {L"C:\\App\\Kestrin.exe", L"C:\\App\\sub\\Kestrin.exe"},
       false},
      {L"Other.exe", L"kestrin.EXE", {L"C:\\App\\Other.exe", L"C:\\App\\sub\\Kestrin.exe"}, true},
      {L"kestrin.exe",
       L"Kestrin.exe",
       {L"C:\\App\\kestrin.exe", L"C:\\App\\sub\\Kestrin.exe"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.clientExeName)));
    testing_support::RemoveTree(L"kupdates");
    runState.clientExeName = c.clientExeName;
    WriteBytes(std::wstring(L"kupdates\\ready\\") + c.rootFile, "client");
    WriteBytes(L"kupdates\\ready\\sub\\Kestrin.exe", "not the client");
    ASSERT_EQ(Scan(), ScanOutcome::ScanComplete);
    EXPECT_EQ(Destinations(), c.destinations);
    const std::wstring line = std::wstring(L"Target binary found: 'C:\\App\\") + c.rootFile +
                              L"', changing to 'C:\\App\\" + c.clientExeName + L"'";
    EXPECT_EQ(std::find(lines_.begin(), lines_.end(), line) != lines_.end(), c.logged);
  }
}

// ---- What refuses the update as a whole: a tree that cannot be listed or
// changes while it is read, a special file, a hostile path, the running
// updater under another spelling.

TEST_F(UpdateScanTest, UnlistableRootShowsTheBoxAndClears) {
  if (!testing_support::RequireDisplay())
    return;
  // A file where the update root belongs cannot be listed as a folder.
  WriteBytes(L"kupdates\\ready", "not a folder");
  WriteBytes(L"kupdates\\temp\\left.txt", "x");
  BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK});
  EXPECT_EQ(Scan(), ScanOutcome::ScanFailed);
  EXPECT_EQ(lines_[0], L"Error: failed to find update files :(");
  ASSERT_EQ(answerer.Texts().size(), 1u);
  EXPECT_EQ(answerer.Texts()[0].rfind(L"Failed to find update files\nError code: ", 0), 0u);
  EXPECT_FALSE(Exists(L"kupdates\\temp"));
}

// Only the update root missing means "no update"; a folder that the scan
// found and that is gone when it is listed fails the scan.
TEST_F(UpdateScanTest, FolderGoneBeforeItsListingFailsTheScan) {
  if (!testing_support::RequireDisplay())
    return;
  // "gone" is listed with "f", and "f" is opened before "gone" is entered.
  WriteBytes(L"kupdates\\ready\\new.txt", "new");
  WriteBytes(L"kupdates\\ready\\x\\f", "f");
  MakeDirs(L"kupdates\\ready\\x\\gone");
  BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK});
  bool removed = false;
  const ScopedAfterCheckHookForTesting hook(
      {[](void* context, WorkDirUse use, std::wstring_view path) {
         if (use == WorkDirUse::Inspect && path == L"kupdates\\ready\\x\\f")
           *static_cast<bool*>(context) = RemoveDirectoryW(L"kupdates\\ready\\x\\gone");
       },
       &removed});
  EXPECT_EQ(Scan(), ScanOutcome::ScanFailed);
  EXPECT_TRUE(removed);
  EXPECT_TRUE(HasLine(lines_, L"Error: failed to find update files :("));
  ASSERT_EQ(answerer.Texts().size(), 1u);
  EXPECT_EQ(answerer.Texts()[0].rfind(L"Failed to find update files\nError code: 3\n", 0), 0u);
  EXPECT_FALSE(Exists(L"kupdates\\ready"));
}

// A pipe or a socket (a device alike) could block the copy for good, or
// cannot be read at all: the scan refuses the update for it, as no plain
// file. Under Wine neither can be deleted through a handle, and nothing
// is deleted by name: it stays with its folders, logged, the rest of the
// update goes.
TEST_F(UpdateScanTest, PipeInTheUpdateIsRefused) {
  if (!testing_support::RequireDisplay())
    return;
  struct Case {
    const char* name;
    bool (*make)(const std::wstring& path);
  } const cases[] = {
      {"Pipe", testing_support::MakeFifo},
      {"Socket", testing_support::MakeUnixSocket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RemoveTree(dir_ / L"kupdates");
    WriteBytes(L"kupdates\\ready\\new.txt", "new");
    MakeDirs(L"kupdates\\ready\\sub");
    ASSERT_TRUE(c.make(dir_ / L"kupdates\\ready\\sub\\pipe"));
    BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK});
    EXPECT_EQ(Scan(), ScanOutcome::ScanFailed);
    EXPECT_TRUE(
        HasLine(lines_, L"Error: bad update, not a plain file! 'kupdates\\ready\\sub\\pipe'"))
        << testing::PrintToString(lines_);
    ASSERT_EQ(answerer.Texts().size(), 1u);
    EXPECT_EQ(
        answerer.Texts()[0].rfind(L"Failed to update Kestrin :(\nThe update holds an entry that "
                                  L"is no plain file or folder:\nkupdates\\ready\\sub\\pipe\n"
                                  L"Error code: 1920\n",
                                  0),
        0u)
        << testing::PrintToString(answerer.Texts()[0]);
    EXPECT_FALSE(Exists(L"kupdates\\ready\\new.txt"));
    EXPECT_TRUE(HasLine(lines_, L"Error: failed to clear path! :("))
        << testing::PrintToString(lines_);
  }
}

// The hostile paths: each is refused before anything would be created or
// copied, with its log line and the box saying why; the row beside it
// (one character shorter) goes through.
TEST_F(UpdateScanTest, HostilePathTable) {
  if (!testing_support::RequireDisplay())
    return;
  const size_t workDir = dir_.path().size();  // with the backslash after it
  const std::wstring a(150, L'a');
  // Folder b in a, file f.txt in b: the source's full path is |length| long.
  const auto longSource = [&](size_t length) {
    const size_t b =
        length - workDir - std::wstring(L"kupdates\\ready\\\\\\f.txt").size() - a.size();
    return L"kupdates\\ready\\" + a + L"\\" + std::wstring(b, L'b') + L"\\f.txt";
  };
  // A target folder such that the root file "x" goes to a path |length| long.
  const auto longTarget = [](size_t length) {
    return L"C:\\" + std::wstring(length - 5, L't') + L"\\";
  };
  struct Case {
    std::wstring name;
    std::wstring file;       // below the working folder
    std::wstring targetDir;  // empty: C:\App\ of SetUp
    std::wstring named;      // the refused path; empty: the scan completes
    std::wstring why;        // the box's reason
  };
  const std::wstring tooLong = L"A path of the update is too long for Windows:\n";
  const std::wstring badName = L"A name in the update cannot be used on Windows:\n";
  const Case cases[] = {
      {L"source of 259", longSource(259), L"", L"", L""},
      {L"source of 260", longSource(260), L"", longSource(260), tooLong},
      {L"destination of 259", L"kupdates\\ready\\x", longTarget(259), L"", L""},
      {L"destination of 260", L"kupdates\\ready\\x", longTarget(260), longTarget(260) + L"x",
       tooLong},
      {L"trailing dot", L"kupdates\\ready\\a.", L"", L"kupdates\\ready\\a.", badName},
      {L"trailing space", L"kupdates\\ready\\b ", L"", L"kupdates\\ready\\b ", badName},
      // Listed, but opening it drops the dot: refused by its name before
      // its listing could fail.
      {L"folder with a trailing dot", L"kupdates\\ready\\d.\\x.txt", L"", L"kupdates\\ready\\d.",
       badName},
      {L"folder with a trailing space", L"kupdates\\ready\\e \\x.txt", L"", L"kupdates\\ready\\e ",
       badName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    testing_support::RemoveTree(Exact(dir_, L"kupdates"));
    runState.targetDir = c.targetDir.empty() ? L"C:\\App\\" : c.targetDir;
    WriteBytes(Exact(dir_, c.file), "f");
    ASSERT_TRUE(Exists(Exact(dir_, c.file)));
    BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK});
    const ScanOutcome outcome = Scan();
    if (c.named.empty()) {
      EXPECT_EQ(outcome, ScanOutcome::ScanComplete);
      EXPECT_EQ(Sources(), Lines{c.file});
      EXPECT_TRUE(answerer.Texts().empty());
      continue;
    }
    EXPECT_EQ(outcome, ScanOutcome::ScanFailed);
    const std::wstring line = c.why == tooLong ? L"Error: bad update, path too long! '"
                                               : L"Error: bad update, bad name! '";
    EXPECT_TRUE(HasLine(lines_, line + c.named + L"'")) << testing::PrintToString(lines_);
    const auto texts = answerer.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(
        texts[0].rfind(L"Failed to update Kestrin :(\n" + c.why + c.named + L"\nError code: ", 0),
        0u)
        << testing::PrintToString(texts[0]);
    // Cleared, the entries that the system cannot address included.
    EXPECT_FALSE(Exists(Exact(dir_, L"kupdates"))) << testing::PrintToString(lines_);
  }
}

// The running program as a file in the update root, its folder spelled in
// every way the system resolves to it: refused without a box, as the plain
// match is.
TEST_F(UpdateScanTest, RunningUpdaterIsFoundWhateverTheTargetsSpelling) {
  wchar_t module[MAX_PATH];
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  const std::wstring folder = testing_support::ProgramDir();
  const std::wstring name = std::wstring(module).substr(folder.size());
  wchar_t shortPath[MAX_PATH] = {};
  GetShortPathNameW(module, shortPath, MAX_PATH);
  const std::wstring shortName =
      std::wstring(shortPath).substr(std::wstring(shortPath).find_last_of(L'\\') + 1);

  struct Case {
    std::wstring targetDir;
    std::wstring file;
    bool refused;
  } const cases[] = {
      {folder, name, true},
      {folder + L".\\", name, true},
      {folder + L"\\", name, true},
      {L"\\\\?\\" + folder, name, true},
      {folder + L"lib\\..\\", name, true},
      {folder + L".\\", L"UPPER_" + name, false},
      {dir_.path() + L"other\\", name, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.targetDir + c.file));
    testing_support::RemoveTree(L"kupdates");
    runState.targetDir = c.targetDir;
    WriteBytes(L"kupdates\\ready\\" + c.file, "not the updater");
    EXPECT_EQ(Scan(), c.refused ? ScanOutcome::ScanFailed : ScanOutcome::ScanComplete);
    EXPECT_EQ(HasLine(lines_, L"Error: bad update, has Updater.exe! '" + c.targetDir + c.file +
                                  L"' equal 'C:\\App\\Updater.exe'"),
              c.refused)
        << testing::PrintToString(lines_);
  }
  // A short name is one more spelling of the same file, where the system
  // has one.
  if (shortName.find(L'~') != std::wstring::npos) {
    testing_support::RemoveTree(L"kupdates");
    runState.targetDir = folder + L".\\";
    WriteBytes(L"kupdates\\ready\\" + shortName, "not the updater");
    EXPECT_EQ(Scan(), ScanOutcome::ScanFailed) << testing::PrintToString(shortName);
  }
  EXPECT_EQ(testing_support::ReadBytes(module).substr(0, 2), "MZ");
}

}  // namespace
}  // namespace updater
