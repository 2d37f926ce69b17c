// Whole runs on a volume that opens nothing by id (FAT, exFAT, network and
// virtual machines' shared folders refuse it), and on one whose listings
// give no usable ids. No file system here refuses an open by id (Wine
// finds the id by searching the folder), so the run is the product's own
// in a test build of Updater.exe (tests/helpers/by_name_updater.cc) with
// the working directory's seams in force. Each row runs the real
// Updater.exe on the same tree as well: both runs must do and log the
// same, but for the one line that names the fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/work_dir.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ListTree;
using testing_support::ReadBytes;
using testing_support::SampleInstall;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;

struct VolumeRow {
  const char* name;
  const wchar_t* status;     // KESTRIN_OPEN_BY_ID_STATUS; empty: opens by id succeed
  const wchar_t* listedIds;  // KESTRIN_LISTED_IDS; empty: the volume's own
  int refused;               // opens by id that the volume refused in the run
  bool namesTheFallback;     // the log's line for a volume that opens by name
};

void PrintTo(const VolumeRow& row, std::ostream* os) {
  *os << row.name;
}

// Sets a variable of this process, which the run inherits, for the scope.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

// An update with a marker, a version file, files in folders, and the
// DebugLogs folder of an earlier run (so that the log's folder is opened
// as listed, not made).
void WriteUpdate(SampleInstall& install) {
  const std::wstring root = install.work() + L"kupdates\\temp\\";
  WriteBytes(root + L"ready", "");
  WriteBytes(root + L"kdata\\version", std::string("\xFF\xFF\xFF\x7F", 4));
  WriteBytes(root + L"kdata\\settings.ini", "never copied");
  WriteBytes(root + L"readme.txt", "new readme");
  WriteBytes(root + L"lib\\core.dll", "core");
  WriteBytes(root + L"lib\\plugins\\p.dll", "plugin");
  SetFileAttributesW((root + L"lib\\core.dll").c_str(), FILE_ATTRIBUTE_READONLY);
  testing_support::MakeDirs(install.work() + L"DebugLogs");
  WriteBytes(install.app() + L"readme.txt", "old readme");
}

// The run's outcome that both updaters must share.
struct Outcome {
  std::map<std::wstring, std::string> app;
  bool updateFolderLeft = true;
  Lines log;
  bool clientStarted = false;
};

Outcome RunOn(SampleInstall& install) {
  WriteUpdate(install);
  Outcome outcome;
  EXPECT_EQ(install.Run(L"-update -debug"), 0u);
  std::wstring commandLine;
  outcome.clientStarted = install.ClientRecord(&commandLine);
  outcome.app = ListTree(install.app());
  // The programs differ (a test build of the updater); the update's files
  // are what is compared.
  for (const wchar_t* program : {L"client_record.txt", L"Updater.exe", L"Kestrin.exe"})
    outcome.app.erase(program);
  outcome.updateFolderLeft = Exists(install.work() + L"kupdates");
  outcome.log = install.LogLines();
  return outcome;
}

class ByNameRunTest : public ::testing::TestWithParam<VolumeRow> {};

TEST_P(ByNameRunTest, TheUpdateInstallsAndClearsAsWhereOpensByIdWork) {
  const VolumeRow& row = GetParam();
  SampleInstall usual;
  const Outcome expected = RunOn(usual);

  SampleInstall install(L"by_name\\Updater.exe");
  const std::wstring calls = install.work() + L"seam_calls.txt";
  Outcome outcome;
  {
    ScopedVariable status(L"KESTRIN_OPEN_BY_ID_STATUS", row.status);
    ScopedVariable ids(L"KESTRIN_LISTED_IDS", row.listedIds);
    ScopedVariable callsFile(L"KESTRIN_SEAM_CALLS", calls);
    outcome = RunOn(install);
  }
  // Once for the run, whatever the number of entries; listings go through
  // the seam only where it is in force.
  int refused = -1;
  int listed = -1;
  const std::string text = ReadBytes(calls);
  ASSERT_EQ(sscanf(text.c_str(), "refused=%d listed=%d", &refused, &listed), 2) << text;
  EXPECT_EQ(refused, row.refused);
  EXPECT_EQ(listed > 0, std::wstring_view(row.listedIds) != L"") << listed;

  // Installed, the update folder cleared to the last file (a read-only one
  // too), the version file and the marker read, the client started.
  EXPECT_EQ(outcome.app.at(L"readme.txt"), "new readme");
  EXPECT_EQ(outcome.app.at(L"lib\\core.dll"), "core");
  EXPECT_EQ(outcome.app.at(L"lib\\plugins\\p.dll"), "plugin");
  EXPECT_EQ(outcome.app.count(L"kdata\\"), 0u);
  EXPECT_FALSE(outcome.updateFolderLeft);
  EXPECT_TRUE(outcome.clientStarted);
  for (const wchar_t* line : {L"Version file read.", L"Skipped ready file 'kupdates\\temp\\ready'",
                              L"Update succeed! Clearing folder.."}) {
    EXPECT_EQ(std::count(outcome.log.begin(), outcome.log.end(), line), 1)
        << testing::PrintToString(std::wstring(line));
  }
  const std::wstring fallback(updater::kOpensByNameLine);
  EXPECT_EQ(std::count(outcome.log.begin(), outcome.log.end(), fallback),
            row.namesTheFallback ? 1 : 0)
      << testing::PrintToString(outcome.log);

  // All else as the real Updater.exe does it where opens by id work.
  EXPECT_EQ(outcome.app, expected.app);
  EXPECT_EQ(expected.updateFolderLeft, false);
  Lines log = outcome.log;
  log.erase(std::remove(log.begin(), log.end(), fallback), log.end());
  EXPECT_EQ(log, expected.log);
}

// In write-protected mode the version file goes whether or not "-update"
// ran: it is deleted through its checked handle, the shell link written
// beside it.
TEST_P(ByNameRunTest, TheVersionFileOfAWriteProtectedRunIsDeleted) {
  const VolumeRow& row = GetParam();
  SampleInstall install(L"by_name\\Updater.exe");
  const std::wstring version = install.work() + L"kupdates\\temp\\kdata\\version";
  WriteBytes(version, "abcd");
  testing_support::MakeDirs(install.work() + L"DebugLogs");
  const std::wstring calls = install.work() + L"seam_calls.txt";
  {
    ScopedVariable status(L"KESTRIN_OPEN_BY_ID_STATUS", row.status);
    ScopedVariable ids(L"KESTRIN_LISTED_IDS", row.listedIds);
    ScopedVariable callsFile(L"KESTRIN_SEAM_CALLS", calls);
    EXPECT_EQ(install.Run(L"-debug -writeprotected " + testing_support::Quote(install.app())), 0u);
  }
  int refused = -1;
  int listed = -1;
  const std::string text = ReadBytes(calls);
  ASSERT_EQ(sscanf(text.c_str(), "refused=%d listed=%d", &refused, &listed), 2) << text;
  EXPECT_EQ(refused, row.refused);
  EXPECT_FALSE(Exists(version));
  EXPECT_TRUE(Exists(install.work() + L"kupdates\\temp\\temp.lnk"));
  EXPECT_TRUE(install.ClientRecord(nullptr));
  const Lines lines = install.LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Version file deleted!"), 1)
      << testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::wstring(updater::kOpensByNameLine)),
            row.namesTheFallback ? 1 : 0)
      << testing::PrintToString(lines);
}

const VolumeRow kVolumeRows[] = {
    // FAT's and exFAT's drivers, virtual machines' shared folders.
    {"NotImplemented", L"C0000002", L"", 1, true},
    // Network redirectors.
    {"NotSupported", L"C00000BB", L"", 1, true},
    {"InvalidParameter", L"C000000D", L"", 1, true},
    {"InvalidDeviceRequest", L"C0000010", L"", 1, true},
    // Listings without usable ids: nothing is opened by id, so nothing is
    // refused and nothing is logged.
    {"ListedIdsZero", L"C0000002", L"0", 0, false},
    {"ListedIdsInvalid", L"", L"FFFFFFFFFFFFFFFF", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Volumes,
                         ByNameRunTest,
                         ::testing::ValuesIn(kVolumeRows),
                         testing_support::RowName);

}  // namespace
