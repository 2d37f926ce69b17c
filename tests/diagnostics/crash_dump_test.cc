// Crash dumps from a child process that really crashes with the filter in
// place, and the fixed-buffer text they are named with.
#include <gtest/gtest.h>

#include <regex>

#include "common/run_state.h"
#include "diagnostics/crash_dump.h"
#include "diagnostics/diagnostics.h"
#include "product_version.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::Exists;
using testing_support::IsDirectory;
using testing_support::ProgramPath;
using testing_support::TempDir;

TEST(FixedTextTest, EveryAppendIsCheckedAndNothingIsCut) {
  FixedText text;
  EXPECT_TRUE(text.Append(L"ab"));
  EXPECT_TRUE(text.AppendNumber(7, 2));
  EXPECT_TRUE(text.AppendNumber(1234, 2));
  EXPECT_EQ(std::wstring(text.text), L"ab071234");
  const std::wstring filler(kCrashPathUnits - 1 - text.length, L'x');
  EXPECT_TRUE(text.Append(filler.c_str()));
  EXPECT_EQ(text.length, kCrashPathUnits - 1);
  EXPECT_FALSE(text.Append(L"y")) << "the terminator must still fit";
  EXPECT_FALSE(text.AppendNumber(0));
  EXPECT_EQ(text.length, kCrashPathUnits - 1);
  EXPECT_EQ(text.text[kCrashPathUnits - 1], L'\0');
}

TEST(CrashStackReserveTest, TheThreadKeepsTheReserveForTheCrashPath) {
  ASSERT_TRUE(ReserveCrashStack());
  // Asking for nothing more reports the guarantee in place.
  ULONG guarantee = 0;
  ASSERT_TRUE(SetThreadStackGuarantee(&guarantee));
  EXPECT_EQ(guarantee, kCrashStackReserve);
}

struct CrashResult {
  DWORD exitCode;
  DWORD processId;
};

// Copies the probe as |exeName| into |folder| and crashes it there; with
// |closeFolder|, the folder's write permission is taken away first (and
// given back afterwards), and the probe runs from its parent folder, where
// its debug log can be made.
CrashResult CrashProbe(const std::wstring& folder,
                       const std::wstring& exeName,
                       const std::wstring& mode = L"crash",
                       bool closeFolder = false) {
  const std::wstring exe = folder + exeName;
  EXPECT_TRUE(CopyFileW(ProgramPath(L"crash_probe.exe").c_str(), exe.c_str(), FALSE));
  if (closeFolder)
    testing_support::DenyWrite(folder);
  CrashResult result{~0u, 0};
  const std::wstring workDir =
      closeFolder ? folder.substr(0, folder.find_last_of(L'\\', folder.size() - 2) + 1) : folder;
  HANDLE process = testing_support::StartProgram(testing_support::Quote(exe) + L" " + mode, workDir,
                                                 &result.processId);
  result.exitCode = testing_support::WaitForExit(process, 60000);
  if (closeFolder)
    testing_support::AllowWrite(folder);
  return result;
}

// The dump files in |folder|.
std::vector<std::wstring> Dumps(const std::wstring& folder) {
  return testing_support::NamesMatching(folder + L"*.dmp");
}

// A minidump with an exception stream, as the loader of a dump expects.
void ExpectMinidumpWithException(const std::wstring& path) {
  const std::string bytes = testing_support::ReadBytes(path);
  ASSERT_GE(bytes.size(), 32u);
  EXPECT_EQ(bytes.substr(0, 4), "MDMP");
  uint32_t streams = 0, directory = 0;
  memcpy(&streams, bytes.data() + 8, 4);
  memcpy(&directory, bytes.data() + 12, 4);
  bool exceptionStream = false;
  for (uint32_t i = 0; i < streams && directory + 12 * (i + 1) <= bytes.size(); ++i) {
    uint32_t type = 0;
    memcpy(&type, bytes.data() + directory + 12 * i, 4);
    exceptionStream |= type == 6;  // ExceptionStream
  }
  EXPECT_TRUE(exceptionStream);
}

class CrashDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appData_ = dir_.path() + L"appdata";
    testing_support::MakeDirs(appData_);
    SetEnvironmentVariableW(L"APPDATA", appData_.c_str());
  }
  TempDir dir_{false};
  std::wstring appData_;
};

TEST_F(CrashDumpTest, DumpBesideTheUpdaterAndPreviousFilterCalled) {
  const CrashResult crash = CrashProbe(dir_.path(), L"UPDATER.EXE");
  EXPECT_EQ(crash.exitCode, EXCEPTION_ACCESS_VIOLATION & 0xFFFF);
  EXPECT_TRUE(IsDirectory(dir_.path() + L"kdata"));
  const auto dumps = Dumps(dir_.path() + L"dumps\\");
  ASSERT_EQ(dumps.size(), 1u);
  const std::wregex dot(L"\\.");
  const std::wregex pattern(L"Updater-" + std::regex_replace(KESTRIN_VERSION_WTEXT, dot, L"\\.") +
                            L"-\\d{8}-\\d{6}-" + std::to_wstring(crash.processId) + L"-\\d+\\.dmp");
  EXPECT_TRUE(std::regex_match(dumps[0], pattern)) << testing::PrintToString(dumps[0]);
  ExpectMinidumpWithException(dir_.path() + L"dumps\\" + dumps[0]);
  EXPECT_EQ(testing_support::ReadBytes(dir_.path() + L"previous_filter.txt"), "called, log closed");
}

TEST_F(CrashDumpTest, NameWithAPrefixUsesThePrefixAsBase) {
  CrashProbe(dir_.path(), L"MyUpdater.exe");
  EXPECT_TRUE(IsDirectory(dir_.path() + L"Mykdata"));
  EXPECT_EQ(Dumps(dir_.path() + L"Mydumps\\").size(), 1u);
}

TEST_F(CrashDumpTest, FallbackUnderAppDataWhenTheFirstPlaceFails) {
  if (!testing_support::RequireUnprivileged())
    return;
  struct Case {
    const char* name;
    bool closeFolder;  // else a file stands where the dump folder belongs
  };
  const Case cases[] = {
      // The install's folder, where the user may not create the dump folders.
      {"FolderWithoutWritePermission", true},
      // The folder "exists", the dump file cannot be created in it.
      {"FileWhereTheDumpFolderBelongs", false},
  };
  testing_support::MakeDirs(appData_ + L"\\Brisa Desktop");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RemoveTree(appData_ + L"\\Brisa Desktop\\dumps");
    const std::wstring folder = dir_.path() + testing_support::Widen(c.name) + L"\\";
    testing_support::MakeDirs(folder);
    if (!c.closeFolder)
      testing_support::WriteBytes(folder + L"dumps", "in the way");
    CrashProbe(folder, L"Updater.exe", L"crash", c.closeFolder);
    EXPECT_FALSE(IsDirectory(folder + L"dumps"));
    EXPECT_TRUE(IsDirectory(appData_ + L"\\Brisa Desktop\\kdata"));
    const auto dumps = Dumps(appData_ + L"\\Brisa Desktop\\dumps\\");
    ASSERT_EQ(dumps.size(), 1u);
    ExpectMinidumpWithException(appData_ + L"\\Brisa Desktop\\dumps\\" + dumps[0]);
  }
}

TEST_F(CrashDumpTest, OtherNameGoesStraightToTheFallback) {
  testing_support::MakeDirs(appData_ + L"\\Brisa Desktop");
  CrashProbe(dir_.path(), L"probe.exe");
  EXPECT_FALSE(Exists(dir_.path() + L"dumps"));
  EXPECT_EQ(Dumps(appData_ + L"\\Brisa Desktop\\dumps\\").size(), 1u);
}

TEST_F(CrashDumpTest, NoFallbackFolderNoDumpButTheExceptionGoesOn) {
  CrashProbe(dir_.path(), L"probe.exe");
  EXPECT_FALSE(Exists(appData_ + L"\\Brisa Desktop"));
  EXPECT_EQ(testing_support::ReadBytes(dir_.path() + L"previous_filter.txt"), "called, log closed");
}

TEST_F(CrashDumpTest, AppDataTooLongForTheBufferWritesNoDump) {
  // The variable fits, the appended folder names do not: no cut path.
  std::wstring longPath = appData_ + L"\\";
  while (longPath.size() < kCrashPathUnits - 8)
    longPath += L"x";
  SetEnvironmentVariableW(L"APPDATA", longPath.c_str());
  CrashProbe(dir_.path(), L"probe.exe");
  EXPECT_EQ(testing_support::ReadBytes(dir_.path() + L"previous_filter.txt"), "called, log closed");
  EXPECT_TRUE(testing_support::ListTree(appData_).empty());
}

TEST_F(CrashDumpTest, WithoutPreviousFilterItReturnsContinueSearch) {
  const CrashResult crash = CrashProbe(dir_.path(), L"Updater.exe", L"direct");
  EXPECT_EQ(crash.exitCode, 100u + EXCEPTION_CONTINUE_SEARCH);
  EXPECT_EQ(Dumps(dir_.path() + L"dumps\\").size(), 1u);
}

TEST_F(CrashDumpTest, OnlyTheFirstEntryWritesADumpAndTheLogStaysClosed) {
  // This test program's name is no "Updater.exe": its dumps go to the
  // fallback place.
  const std::wstring dumps = appData_ + L"\\Brisa Desktop\\dumps\\";
  testing_support::MakeDirs(appData_ + L"\\Brisa Desktop");
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  CONTEXT context = {};
  RtlCaptureContext(&context);
  EXCEPTION_POINTERS pointers = {&record, &context};

  WriteCrashDump(&pointers);
  const auto first = Dumps(dumps);
  ASSERT_EQ(first.size(), 1u);
  ExpectMinidumpWithException(dumps + first[0]);
  // The second dump would have the same name within the same second.
  ASSERT_TRUE(DeleteFileW((dumps + first[0]).c_str()));

  runState.logFile.reset(CreateFileW((dir_.path() + L"log.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(runState.logFile.valid());
  WriteCrashDump(&pointers);
  EXPECT_TRUE(Dumps(dumps).empty()) << "a nested crash must not reuse the first one's buffers";
  EXPECT_FALSE(runState.logFile.valid());
}

}  // namespace
}  // namespace updater
