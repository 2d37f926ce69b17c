#include <gtest/gtest.h>

#include "common/run_state.h"
#include "common/work_dir.h"
#include "install/install.h"
#include "install/update_clear.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::Exists;
using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

class ClearUpdateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { runState = RunState{}; }
  TempDir dir_;
};

TEST_F(ClearUpdateFolderTest, RemovesBothPlacesAndTheEmptyFolder) {
  WriteBytes(L"kupdates\\temp\\deep\\er\\file.txt", "x");
  WriteBytes(L"kupdates\\ready\\file.txt", "x");
  SetFileAttributesW(L"kupdates\\ready\\file.txt", FILE_ATTRIBUTE_READONLY);
  LogCapture capture;
  ClearUpdateFolder();
  EXPECT_FALSE(Exists(L"kupdates"));
  EXPECT_EQ(capture.Lines(), (Lines{L"Fully clearing path 'kupdates\\ready'..",
                                    L"Fully clearing path 'kupdates\\temp'.."}));
}

TEST_F(ClearUpdateFolderTest, MissingPlacesAreLoggedAndOtherContentKept) {
  WriteBytes(L"kupdates\\temp\\file.txt", "x");
  WriteBytes(L"kupdates\\other\\keep.txt", "keep");
  LogCapture capture;
  ClearUpdateFolder();
  EXPECT_FALSE(Exists(L"kupdates\\temp"));
  EXPECT_TRUE(Exists(L"kupdates\\other\\keep.txt"));
  EXPECT_EQ(capture.Lines(),
            (Lines{L"Fully clearing path 'kupdates\\ready'..", L"Error: failed to clear path! :(",
                   L"Fully clearing path 'kupdates\\temp'.."}));
}

TEST_F(ClearUpdateFolderTest, NothingThereGivesTwoErrorLinesAndNoDialog) {
  LogCapture capture;
  ClearUpdateFolder();
  EXPECT_EQ(capture.Lines(),
            (Lines{L"Fully clearing path 'kupdates\\ready'..", L"Error: failed to clear path! :(",
                   L"Fully clearing path 'kupdates\\temp'..", L"Error: failed to clear path! :("}));
}

TEST_F(ClearUpdateFolderTest, FileHeldOpenKeepsTheFolder) {
  WriteBytes(L"kupdates\\temp\\held.txt", "x");
  HANDLE holder = CreateFileW(L"kupdates\\temp\\held.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  LogCapture capture;
  ClearUpdateFolder();
  CloseHandle(holder);
  EXPECT_TRUE(Exists(L"kupdates\\temp\\held.txt"));
  EXPECT_EQ(capture.Lines().back(), L"Error: failed to clear path! :(");
}

TEST_F(ClearUpdateFolderTest, WithoutLogTheFoldersGoTheSameWay) {
  WriteBytes(L"kupdates\\ready\\file.txt", "x");
  ClearUpdateFolder();
  EXPECT_FALSE(Exists(L"kupdates"));
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

using testing_support::ListTree;
using testing_support::PlantLink;

bool HasLine(const Lines& lines, const std::wstring& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Links of every kind in the update folder, beside victims outside it: the
// plain entries go, the victims stay, and a link that the system cannot
// remove as a link (Wine opens its target) stays with the folders holding it.
TEST_F(ClearUpdateFolderTest, NothingIsDeletedThroughALink) {
  WriteBytes(L"victim\\secret.txt", "secret");
  WriteBytes(L"victim\\sub\\deep.txt", "deep");
  WriteBytes(L"kupdates\\temp\\ready", "");
  WriteBytes(L"kupdates\\temp\\kdata\\version", "v");
  WriteBytes(L"kupdates\\temp\\plain\\file.txt", "x");
  WriteBytes(L"kupdates\\temp\\held\\readonly.txt", "x");
  SetFileAttributesW(L"kupdates\\temp\\held\\readonly.txt", FILE_ATTRIBUTE_READONLY);
  MakeDirs(L"kupdates\\temp\\lib");
  PlantLink(dir_ / L"victim", L"kupdates\\temp\\lib\\folderlink");
  PlantLink(dir_ / L"victim\\secret.txt", L"kupdates\\temp\\filelink.txt");
  PlantLink(dir_ / L"victim", L"kupdates\\ready");
  const auto victim = ListTree(dir_ / L"victim");

  LogCapture capture;
  ClearUpdateFolder();
  const Lines lines = capture.Lines();
  EXPECT_EQ(ListTree(dir_ / L"victim"), victim);
  for (const wchar_t* gone : {L"kupdates\\temp\\ready", L"kupdates\\temp\\kdata",
                              L"kupdates\\temp\\plain", L"kupdates\\temp\\held"})
    EXPECT_FALSE(Exists(gone)) << testing::PrintToString(std::wstring(gone));
  // Wine opens every link as its target, so none can be removed as a link
  // (Windows would): each stays and is logged.
  for (const wchar_t* link :
       {L"kupdates\\temp\\lib\\folderlink", L"kupdates\\temp\\filelink.txt", L"kupdates\\ready"}) {
    // Removed as a link where the system allows it, else left and logged.
    // Wine opens a link as its target, so here every one is left.
    EXPECT_TRUE(Exists(link)) << testing::PrintToString(std::wstring(link));
    EXPECT_TRUE(HasLine(lines, L"Error: link left in place '" + std::wstring(link) + L"'"))
        << testing::PrintToString(lines);
  }
  EXPECT_EQ(lines.front(), L"Fully clearing path 'kupdates\\ready'..");
  EXPECT_TRUE(HasLine(lines, L"Fully clearing path 'kupdates\\temp'.."));
}

// Links to folders that hold no file: no check of a file could see them.
TEST_F(ClearUpdateFolderTest, LinkToEmptyFoldersKeepsThem) {
  MakeDirs(L"victim\\tree\\empty");
  WriteBytes(L"kupdates\\temp\\plain.txt", "x");
  PlantLink(dir_ / L"victim\\tree", L"kupdates\\temp\\treelink");
  MakeDirs(L"victim\\root\\empty");
  PlantLink(dir_ / L"victim\\root", L"kupdates\\ready");
  ClearUpdateFolder();
  EXPECT_TRUE(testing_support::IsDirectory(L"victim\\tree\\empty"));
  EXPECT_TRUE(testing_support::IsDirectory(L"victim\\root\\empty"));
  EXPECT_FALSE(Exists(L"kupdates\\temp\\plain.txt"));
}

// Every file is checked again when it is deleted, whatever the scan found:
// one in the data folder, and a link planted after the scan (while a
// Retry/Cancel box was open, say). Either way the link's target stays.
TEST_F(ClearUpdateFolderTest, EveryFileIsCheckedBeforeItIsDeleted) {
  for (const wchar_t* link :
       {L"kupdates\\temp\\kdata\\settings.ini", L"kupdates\\temp\\late.txt"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(link)));
    WriteBytes(L"victim\\secret.txt", "secret");
    WriteBytes(L"kupdates\\temp\\new.txt", "x");
    WriteBytes(L"kupdates\\temp\\kdata\\version", "v");
    PlantLink(dir_ / L"victim\\secret.txt", link);
    ClearUpdateFolder();
    EXPECT_EQ(testing_support::ReadBytes(L"victim\\secret.txt"), "secret");
    EXPECT_FALSE(Exists(L"kupdates\\temp\\new.txt"));
    testing_support::RemoveTree(dir_ / L"kupdates");
  }
}

// "kupdates" itself a link: nothing below it is touched.
TEST_F(ClearUpdateFolderTest, UpdateFolderThatIsALinkKeepsItsTarget) {
  WriteBytes(L"victim\\temp\\secret.txt", "secret");
  WriteBytes(L"victim\\ready\\other.txt", "other");
  PlantLink(dir_ / L"victim", L"kupdates");
  const auto victim = ListTree(dir_ / L"victim");
  LogCapture capture;
  ClearUpdateFolder();
  EXPECT_EQ(ListTree(dir_ / L"victim"), victim);
  // Wine opens the link as its target: it stays, and so does all below it.
  EXPECT_TRUE(Exists(L"kupdates"));
  EXPECT_TRUE(HasLine(capture.Lines(), L"Error: link left in place 'kupdates\\ready'"))
      << testing::PrintToString(capture.Lines());
}

// Paths longer than MAX_PATH, names with a trailing dot or space and names
// that Windows reserves for devices: the tree is removed whole, and the
// install beside it stays.
TEST_F(ClearUpdateFolderTest, LongPathsAndUnaddressableNamesAreRemovedWhole) {
  const std::wstring exact = L"\\\\?\\" + dir_.path();
  const std::wstring longFile = L"kupdates\\temp\\" + std::wstring(150, L'a') + L"\\" +
                                std::wstring(260 - dir_.path().size() - 171, L'b') + L"\\f.txt";
  ASSERT_EQ(dir_.path().size() + longFile.size(), 260u);
  const std::vector<Lines> trees = {
      {longFile},
      {L"kupdates\\temp\\a.", L"kupdates\\temp\\b ", L"kupdates\\temp\\d.\\e \\x.txt"},
      {L"kupdates\\temp\\con\\x.txt", L"kupdates\\temp\\aux\\nul", L"kupdates\\temp\\Aux.dat",
       L"kupdates\\temp\\a:b.txt", L"kupdates\\temp\\c:"},
      {L"kupdates\\temp\\" + std::wstring(200, L'a') + L"\\" + std::wstring(200, L'b') + L"\\" +
       std::wstring(200, L'c') + L"\\f.txt"},
  };
  for (const Lines& files : trees) {
    SCOPED_TRACE(testing::PrintToString(files));
    WriteBytes(L"app\\app.dat", "install data");
    WriteBytes(L"kupdates\\temp\\ready", "");
    for (const std::wstring& file : files)
      WriteBytes(exact + file, "x");
    LogCapture capture;
    ClearUpdateFolder();
    EXPECT_FALSE(Exists(exact + L"kupdates"));
    EXPECT_EQ(testing_support::ReadBytes(L"app\\app.dat"), "install data");
    EXPECT_EQ(capture.Lines(),
              (Lines{L"Fully clearing path 'kupdates\\ready'..", L"Error: failed to clear path! :(",
                     L"Fully clearing path 'kupdates\\temp'.."}));
  }
}

// Unix names that no Win32 name reaches (a backslash, a tab, a control
// character): the update is refused for them once, the clearing removes
// them by their listed ids (not by those names), and the next update
// installs.
TEST_F(ClearUpdateFolderTest, NamesNoPathReachesDoNotBlockTheNextUpdate) {
  ASSERT_TRUE(testing_support::RequireDisplay());
  runState.targetDir = dir_ / L"app\\";
  runState.updaterPath = dir_ / L"app\\Updater.exe";
  runState.clientExeName = L"Kestrin.exe";
  MakeDirs(L"app");
  const auto writeUpdate = [] {
    WriteBytes(L"kupdates\\temp\\ready", "");
    WriteBytes(L"kupdates\\temp\\new.txt", "new");
  };
  writeUpdate();
  const std::string folder = testing_support::UnixPath(dir_ / L"kupdates\\temp");
  const std::string script = "cd '" + folder +
                             "' && printf x > 'a\\b.dat' && printf x > \"$(printf 'tab\\tx')\" && "
                             "printf x > \"$(printf 'ctl\\001x')\" && touch planted";
  testing_support::RunProgram(
      L"Z:\\bin\\sh -c " + testing_support::Quote(std::wstring(script.begin(), script.end())),
      L"C:\\", 20000);
  ASSERT_TRUE(testing_support::WaitForFile(L"kupdates\\temp\\planted"));
  {
    testing_support::BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK});
    EXPECT_FALSE(InstallUpdate());
    EXPECT_EQ(answerer.Texts().size(), 1u);
  }
  EXPECT_FALSE(Exists(L"kupdates"));
  EXPECT_FALSE(Exists(L"app\\new.txt"));

  writeUpdate();
  EXPECT_TRUE(InstallUpdate());
  EXPECT_EQ(testing_support::ReadBytes(L"app\\new.txt"), "new");
  EXPECT_FALSE(Exists(L"kupdates"));
}

// Held open by another program without leave to delete: the ready marker,
// a version file and the update folder itself each stay, and each is
// logged with the system's code.
TEST_F(ClearUpdateFolderTest, HeldMarkerVersionFileAndFolderAreLogged) {
  struct Case {
    const wchar_t* held;
    DWORD flags;
  } const cases[] = {
      {L"kupdates\\temp\\ready", 0},
      {L"kupdates\\ready\\kdata\\version", 0},
      {L"kupdates", FILE_FLAG_BACKUP_SEMANTICS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.held)));
    WriteBytes(L"kupdates\\temp\\ready", "");
    WriteBytes(L"kupdates\\ready\\kdata\\version", "v");
    HANDLE holder = CreateFileW(c.held, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, c.flags, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    LogCapture capture;
    ClearUpdateFolder();
    CloseHandle(holder);
    EXPECT_TRUE(Exists(c.held));
    EXPECT_TRUE(HasLine(capture.Lines(),
                        L"Error: failed to delete '" + std::wstring(c.held) + L"', code 32"))
        << testing::PrintToString(capture.Lines());
    testing_support::RemoveTree(dir_ / L"kupdates");
  }
}

// The marker and both version files go before anything of the trees: a run
// stopped in the middle of the clearing leaves no update that the next run,
// or the client, would take for a whole one. Seen at every entry of the
// trees that the clearing opens for deletion.
TEST_F(ClearUpdateFolderTest, MarkerAndVersionFilesGoFirst) {
  WriteBytes(L"kupdates\\temp\\ready", "");
  WriteBytes(L"kupdates\\temp\\kdata\\version", "v");
  WriteBytes(L"kupdates\\temp\\a.txt", "x");
  WriteBytes(L"kupdates\\ready\\kdata\\version", "v");
  WriteBytes(L"kupdates\\ready\\b.txt", "x");
  static constexpr const wchar_t* kFirst[] = {L"kupdates\\temp\\ready",
                                              L"kupdates\\temp\\kdata\\version",
                                              L"kupdates\\ready\\kdata\\version"};
  struct Seen {
    std::vector<std::wstring> withAnyLeft, opened;
  } seen;
  const ScopedAfterCheckHookForTesting hook(
      {[](void* context, WorkDirUse use, std::wstring_view path) {
         if (use != WorkDirUse::Delete)
           return;
         Seen& seen = *static_cast<Seen*>(context);
         const std::wstring entry(path);
         // The folders on the way to the three are opened for them.
         for (const wchar_t* first : kFirst) {
           if (std::wstring_view(first).substr(0, entry.size()) == entry)
             return;
         }
         seen.opened.push_back(entry);
         for (const wchar_t* first : kFirst) {
           if (Exists(first))
             seen.withAnyLeft.push_back(entry);
         }
       },
       &seen});
  ClearUpdateFolder();
  EXPECT_FALSE(Exists(L"kupdates"));
  EXPECT_TRUE(HasLine(seen.opened, L"kupdates\\temp\\a.txt"))
      << testing::PrintToString(seen.opened);
  EXPECT_TRUE(seen.withAnyLeft.empty()) << testing::PrintToString(seen.withAnyLeft);
}

}  // namespace
}  // namespace updater
