// Whole update runs of the built Updater.exe over a sample install.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ListTree;
using testing_support::ReadBytes;
using testing_support::SampleInstall;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

TEST(InstallRunTest, InstallsTheUpdateMinusItsRulesAndClearsIt) {
  SampleInstall install;
  const std::wstring root = install.work() + L"kupdates\\temp\\";
  WriteBytes(root + L"ready", "");
  // A version without text: the uninstall entry is left alone (its own
  // tests own that key).
  WriteBytes(root + L"kdata\\version", std::string("\xFF\xFF\xFF\x7F", 4));
  WriteBytes(root + L"kdata\\settings.ini", "never copied");
  // The new client is a stand-in as well, so the relaunch shows it runs.
  const std::string newClient =
      ReadBytes(testing_support::ProgramPath(L"stand_in_client.exe")) + std::string("new build");
  WriteBytes(root + L"Kestrin.exe", newClient);
  WriteBytes(root + L"readme.txt", "new readme");
  WriteBytes(root + L"lib\\core.dll", "core");
  WriteBytes(root + L"lib\\plugins\\p.dll", "plugin");
  WriteBytes(install.work() + L"kupdates\\downloads\\part.bin", "kept");
  WriteBytes(install.app() + L"readme.txt", "old readme");

  EXPECT_EQ(install.Run(L"-update -debug -exename Kestrin.exe"), 0u);

  std::wstring commandLine;
  ASSERT_TRUE(install.ClientRecord(&commandLine));
  EXPECT_EQ(commandLine.substr(commandLine.find(L" -noupdate")), L" -noupdate -debug");
  const auto tree = ListTree(install.app());
  EXPECT_EQ(tree.at(L"Kestrin.exe"), newClient);
  EXPECT_EQ(tree.at(L"readme.txt"), "new readme");
  EXPECT_EQ(tree.at(L"lib\\core.dll"), "core");
  EXPECT_EQ(tree.at(L"lib\\plugins\\p.dll"), "plugin");
  EXPECT_EQ(tree.count(L"kdata\\"), 0u);
  EXPECT_EQ(tree.count(L"ready"), 0u);
  EXPECT_FALSE(Exists(install.work() + L"kupdates\\temp"));
  EXPECT_EQ(ReadBytes(install.work() + L"kupdates\\downloads\\part.bin"), "kept");

  const std::wstring a = L"app\\";
  const Lines expected = {
      L"Argument: -exename",    L"Argument: Kestrin.exe",
      L"Need to update!",       L"Updater name is: app\\Updater.exe",
      L"Updater dir is: app\\", L"Update to: app\\",
      L"Update started..",      L"Version file read.",
  };
  const Lines lines = install.LogLines();
  ASSERT_GT(lines.size(), expected.size());
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + expected.size()), expected);
  for (const wchar_t* line : {
           L"Skipped 'kdata' path 'kupdates\\temp\\kdata'",
           L"Skipped ready file 'kupdates\\temp\\ready'",
           L"Added file 'kupdates\\temp\\Kestrin.exe' to be copied to 'app\\Kestrin.exe'",
           L"Added dir 'kupdates\\temp\\lib' in update tree..",
           L"Parsing dir 'app\\lib\\' in update tree..",
           L"Parsing dir 'app\\lib\\plugins\\' in update tree..",
           L"Forcing dir 'app\\lib\\'..",
           L"Forcing dir 'app\\lib\\plugins\\'..",
           L"Copying file 'kupdates\\temp\\lib\\plugins\\p.dll' to 'app\\lib\\plugins\\p.dll'..",
           L"Fully clearing path 'kupdates\\ready'..",
           L"Fully clearing path 'kupdates\\temp'..",
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << testing::PrintToString(std::wstring(line));
  }
  const Lines tail = {
      L"Update succeed! Clearing folder..", L"Fully clearing path 'kupdates\\ready'..",
      L"Error: failed to clear path! :(",   L"Fully clearing path 'kupdates\\temp'..",
      L"Result arguments:  -debug",         L"Executed 'Kestrin.exe', closing log and quitting..",
  };
  EXPECT_EQ(Lines(lines.end() - tail.size(), lines.end()), tail);
}

TEST(InstallRunTest, NoUpdateFolderInstallsNothing) {
  SampleInstall install;
  EXPECT_EQ(install.Run(L"-update -debug"), 0u);
  const Lines lines = install.LogLines();
  const auto started = std::find(lines.begin(), lines.end(), L"Update started..");
  ASSERT_NE(started, lines.end());
  EXPECT_EQ(*(started + 1), L"Could not open version file to update registry :(");
  EXPECT_EQ(*(started + 2), L"Result arguments:  -debug");
  std::wstring commandLine;
  EXPECT_TRUE(install.ClientRecord(&commandLine));
}

}  // namespace

namespace {

using testing_support::BoxAnswerer;
using testing_support::PlantLink;

// An update of a new file and a version that would be written to the
// uninstall entry ("Updating registry.." shows the refresh in the log).
void WriteUpdate(const std::wstring& root) {
  WriteBytes(root + L"ready", "");
  WriteBytes(root + L"kdata\\version", std::string("\x09\0\0\0\x06\0\0\0"
                                                   "2\0.\0"
                                                   "0\0",
                                                   14));
  WriteBytes(root + L"new.txt", "new");
}

// The app folder as the run left it, less the stand-in client's record.
std::map<std::wstring, std::string> AppTree(SampleInstall& install) {
  auto tree = ListTree(install.app());
  tree.erase(L"client_record.txt");
  return tree;
}

// What every refused run shows besides the checks of every run
// (SampleInstall): exit code 0, the client started again, nothing
// installed, no refresh, the log line, the log closed by the relaunch and
// the box.
void ExpectRefusedRun(SampleInstall& install,
                      const std::wstring& arguments,
                      const std::wstring& logLine,
                      const std::wstring& boxStart) {
  const auto before = AppTree(install);
  BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK}, 0);
  EXPECT_EQ(install.Run(arguments, answerer), 0u);
  std::wstring commandLine;
  EXPECT_TRUE(install.ClientRecord(&commandLine));
  EXPECT_EQ(AppTree(install), before);
  const Lines lines = install.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), logLine), lines.end())
      << testing::PrintToString(logLine);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), L"Executed 'Kestrin.exe', closing log and quitting..");
  EXPECT_EQ(std::find(lines.begin(), lines.end(), L"Updating registry.."), lines.end());
  const auto texts = answerer.Texts();
  if (boxStart.empty()) {
    EXPECT_TRUE(texts.empty());
  } else {
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind(boxStart, 0), 0u) << testing::PrintToString(texts[0]);
  }
}

// Each kind of link beside a victim outside the update folder: the update
// is refused as a whole, the victim stays as it was, and nothing of it
// reaches the install.
struct LinkCase {
  const char* name;
  const wchar_t* link;    // below the working folder
  const wchar_t* target;  // below "victim\"
  const wchar_t* named;   // the path the log and the box name
  bool markerGoes;        // the plain ready marker is cleared
};

void PrintTo(const LinkCase& c, std::ostream* out) {
  *out << c.name;
}

class UpdateLinkRunTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(UpdateLinkRunTest, UpdateHoldingALinkIsRefusedAndNothingOutsideChanges) {
  if (!testing_support::RequireDisplay())
    return;
  const LinkCase& c = GetParam();
  SampleInstall install;
  const std::wstring victim = install.work() + L"victim\\";
  WriteBytes(victim + L"secret.txt", "secret");
  WriteBytes(victim + L"sub\\deep.txt", "deep");
  // Trees that look like an update, for the links that stand for one.
  WriteUpdate(victim + L"update\\");
  WriteBytes(victim + L"kroot\\ready\\new.txt", "victim's");
  const auto victimBefore = ListTree(victim);
  const std::wstring link = install.work() + c.link;
  if (std::wstring_view(c.link).substr(0, 14) == L"kupdates\\temp\\") {
    WriteUpdate(install.work() + L"kupdates\\temp\\");
    testing_support::RemoveTree(link);
  }
  testing_support::MakeDirs(link.substr(0, link.find_last_of(L'\\')));
  PlantLink(victim + c.target, link);

  ExpectRefusedRun(
      install, L"-update -debug",
      std::wstring(L"Error: bad update, has a link! '") + c.named + L"'",
      std::wstring(L"Failed to update Kestrin :(\nThe update holds a link:\n") + c.named);
  EXPECT_EQ(ListTree(victim), victimBefore);
  EXPECT_EQ(AppTree(install).count(L"new.txt"), 0u);
  if (c.markerGoes) {
    EXPECT_FALSE(Exists(install.work() + L"kupdates\\temp\\ready"));
    EXPECT_FALSE(Exists(install.work() + L"kupdates\\temp\\new.txt"));
  }
}

const LinkCase kLinkCases[] = {
    {"FolderLinkInTheTree", L"kupdates\\temp\\linked", L"", L"kupdates\\temp\\linked", true},
    {"FileLinkInTheTree", L"kupdates\\temp\\lib\\secret.txt", L"secret.txt",
     L"kupdates\\temp\\lib\\secret.txt", true},
    {"DataFolderLink", L"kupdates\\temp\\kdata", L"", L"kupdates\\temp\\kdata", true},
    {"DataFileLink", L"kupdates\\temp\\kdata\\settings.ini", L"secret.txt",
     L"kupdates\\temp\\kdata\\settings.ini", true},
    {"VersionFileLink", L"kupdates\\temp\\kdata\\version", L"secret.txt",
     L"kupdates\\temp\\kdata\\version", true},
    {"ReadyMarkerLink", L"kupdates\\temp\\ready", L"secret.txt", L"kupdates\\temp\\ready", false},
    {"TempRootLink", L"kupdates\\temp", L"update\\", L"kupdates\\temp", false},
    {"ReadyRootLink", L"kupdates\\ready", L"update\\", L"kupdates\\ready", false},
    {"UpdateFolderLink", L"kupdates", L"kroot\\", L"kupdates\\ready", false},
};

INSTANTIATE_TEST_SUITE_P(InstallRunTest,
                         UpdateLinkRunTest,
                         ::testing::ValuesIn(kLinkCases),
                         testing_support::RowName);

// The hostile paths of a whole run: each refused before anything is
// copied, the install left as it was, the box (or, for the updater rule, the
// log alone) saying why.
struct HostileCase {
  const char* name;
  const wchar_t* file;         // below the update root; empty: a source path of 260
  const wchar_t* protectedAs;  // -writeprotected value, app\ spelled otherwise
  const wchar_t* named;        // the path the log names, below "kupdates\temp\"
};

void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.name;
}

class HostilePathRunTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePathRunTest, HostilePathsAreRefusedBeforeAnythingIsCopied) {
  if (!testing_support::RequireDisplay())
    return;
  const HostileCase& c = GetParam();
  SampleInstall install;
  std::wstring file = c.file;
  std::wstring named = c.named;
  if (file.empty()) {
    // A source whose resolved path is exactly 260 characters long.
    const std::wstring a(150, L'a');
    file = a + L"\\" + std::wstring(260 - install.work().size() - 14 - a.size() - 7, L'b') +
           L"\\f.txt";
    named = file;
    ASSERT_EQ(install.work().size() + std::wstring(L"kupdates\\temp\\").size() + file.size(), 260u);
  }
  const std::wstring root = L"\\\\?\\" + install.work() + L"kupdates\\temp\\";
  WriteUpdate(root);
  WriteBytes(root + file, "hostile");
  std::wstring arguments = L"-update -debug";
  std::wstring logLine;
  std::wstring boxStart;
  const std::wstring protectedAs = c.protectedAs;
  if (protectedAs.empty()) {
    logLine = (std::wstring(c.file).empty() ? L"Error: bad update, path too long! '"
                                            : L"Error: bad update, bad name! '") +
              (L"kupdates\\temp\\" + named) + L"'";
    boxStart = L"Failed to update Kestrin :(\n";
  } else {
    const std::wstring target =
        protectedAs == L"\\\\?\\" ? protectedAs + install.app() : install.app() + protectedAs;
    arguments += L" -writeprotected " + testing_support::Quote(target);
    logLine = L"Error: bad update, has Updater.exe! '" + target +
              L"Updater.exe' equal 'app\\Updater.exe'";
  }
  ExpectRefusedRun(install, arguments, logLine, boxStart);
  EXPECT_FALSE(Exists(root + L"ready"));
}

const HostileCase kHostileCases[] = {
    {"SourcePathOf260IsTooLong", L"", L"", L""},
    {"TrailingDotIsABadName", L"a.", L"", L"a."},
    {"TrailingSpaceIsABadName", L"b ", L"", L"b "},
    {"FolderWithATrailingDotIsABadName", L"d.\\x.txt", L"", L"d."},
    {"UpdaterThroughDotBackslash", L"Updater.exe", L".\\", L""},
    {"UpdaterThroughADoubledBackslash", L"Updater.exe", L"\\", L""},
    {"UpdaterThroughTheLongPathPrefix", L"Updater.exe", L"\\\\?\\", L""},
    {"UpdaterThroughLibDotDot", L"Updater.exe", L"lib\\..\\", L""},
};

INSTANTIATE_TEST_SUITE_P(InstallRunTest,
                         HostilePathRunTest,
                         ::testing::ValuesIn(kHostileCases),
                         testing_support::RowName);

}  // namespace
