#include <gtest/gtest.h>

#include <vector>

#include "common/run_state.h"
#include "diagnostics/diagnostics.h"
#include "driver/command_line.h"
#include "driver/run_updater.h"
#include "support/test_support.h"

namespace updater {
namespace {

// The accepted range is 1 to 18446744073709551615, the largest uint64_t: one more is refused
// instead of wrapping to 0, and zero is refused however many digits spell it. Leading zeros are
// harmless, so "0042" gives 42. Signs, blanks and trailing letters refuse the whole text; there is
// no partial result such as 12 from "12a".
TEST(ParseUnsignedDecimalTest, Table) {
  struct Case {
    const wchar_t* text;
    bool accepted;
    uint64_t value;
  };
  const Case cases[] = {
      {L"", false, 0},
      {L"0", false, 0},
      {L"000", false, 0},
      {L"0042", true, 42},
      {L"1", true, 1},
      {L"4294967295", true, 4294967295ull},
      {L"18446744073709551615", true, 18446744073709551615ull},
      {L"18446744073709551616", false, 0},
      {L"99999999999999999999", false, 0},
      {L"+5", false, 0},
      {L"-5", false, 0},
      {L" 5", false, 0},
      {L"5 ", false, 0},
      {L"12a", false, 0},
      {L"0x10", false, 0},
      {L"\uff15", false, 0},  // a full-width digit is not a digit
  };
  for (const Case& c : cases) {
    // Starts from a number that no row expects, so an accepted text whose value was never stored
    // fails the comparison below.
    uint64_t value = 12345;
    EXPECT_EQ(ParseUnsignedDecimal(c.text, value), c.accepted)
        << std::string(c.text, c.text + wcslen(c.text));
    // What a refused text leaves in the output is not checked, so callers can't take from this
    // test that it is kept or cleared.
    if (c.accepted) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// A row states what differs from a plain run: no switch, the handoff valid,
// the client "Kestrin.exe", no log. Its lines are LogCommandLine's after
// the "Argument: " line that each element of |args| gets first.
struct ParseCase {
  const char* name;
  std::vector<const wchar_t*> args;  // after argv[0]
  RunFlags flags = {};
  std::wstring targetDir = {};
  std::wstring clientExeName = L"Kestrin.exe";
  std::wstring customWorkDir = {};
  std::wstring launchKey = {};
  bool debugMode = false;
  std::vector<std::wstring> after = {};
  // Indexes into argv, not into |args|: the program path is argv[0], so the first element of
  // |args| counts as 1.
  std::vector<int> debugSwitchAt = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseCommandLineTest : public ::testing::TestWithParam<ParseCase> {
 protected:
  // The parse writes into the global runState, so without a fresh one a row would see the target,
  // name or key that an earlier row left there.
  void SetUp() override { runState = RunState{}; }
};

// Runs one row through both steps with a single capture. The capture must be empty after the parse
// and hold the full set of lines after LogCommandLine, which shows that the lines come from the
// second step alone. The flags are compared one by one, so a field added to RunFlags needs its own
// check here.
TEST_P(ParseCommandLineTest, FillsStateAndFlagsThenTheLinesFollow) {
  const ParseCase& c = GetParam();
  std::vector<const wchar_t*> argv = {L"C:\\App\\Updater.exe"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const int argc = static_cast<int>(argv.size());
  testing_support::LogCapture capture;
  const ParsedCommandLine parsed = ParseCommandLine(argc, argv.data());
  EXPECT_TRUE(capture.Lines().empty()) << "the parse writes nothing";
  const RunFlags& flags = parsed.flags;
  EXPECT_EQ(flags.updateRequested, c.flags.updateRequested);
  EXPECT_EQ(flags.fromAutostart, c.flags.fromAutostart);
  EXPECT_EQ(flags.startInTray, c.flags.startInTray);
  EXPECT_EQ(flags.writeProtected, c.flags.writeProtected);
  EXPECT_EQ(flags.handoffValid, c.flags.handoffValid);
  EXPECT_EQ(flags.parentProcessId, c.flags.parentProcessId);
  EXPECT_EQ(flags.parentCreationTime, c.flags.parentCreationTime);
  EXPECT_EQ(parsed.debugSwitchAt, c.debugSwitchAt);
  EXPECT_EQ(runState.targetDir, c.targetDir);
  EXPECT_EQ(runState.clientExeName, c.clientExeName);
  EXPECT_EQ(runState.customWorkDir, c.customWorkDir);
  EXPECT_EQ(runState.launchKey, c.launchKey);
  EXPECT_EQ(runState.debugMode, c.debugMode);
  LogCommandLine(argc, argv.data(), parsed);
  std::vector<std::wstring> lines;
  // One line for each element, values and unknown elements included, and these come before the
  // lines in |after|, whatever the position of the switch that caused those.
  for (const wchar_t* arg : c.args)
    lines.push_back(std::wstring(L"Argument: ") + arg);
  lines.insert(lines.end(), c.after.begin(), c.after.end());
  EXPECT_EQ(capture.Lines(), lines);
}

// Has to be defined above kParseCases: globals of one source file are built in order of
// definition, and the rows copy this string while they are built.
const std::wstring kBadHandoff =
    L"Invalid update process arguments; continuing without process handoff.";

// Designated initialisers must follow the order in which ParseCase declares its fields. Two rules
// are easy to miss in the rows. The elements after a rejected "-finishprocess" are still read as
// switches, so "-finishprocess -update" loses the handoff but still requests the update. An
// element taken as a value is not: in "-debug -key -debug -Debug" the third is the key, which
// leaves positions 1 and 4.
const ParseCase kParseCases[] = {
    {.name = "Empty", .args = {}},
    {.name = "SwitchesIgnoreAsciiCase",
     .args = {L"-UPDATE", L"-AutoStart", L"-StartInTray", L"-DEBUG"},
     .flags = {.updateRequested = true, .fromAutostart = true, .startInTray = true},
     .debugMode = true,
     .after = {L"Need to update!", L"From autostart!"},
     .debugSwitchAt = {4}},
    {.name = "FinishProcessAccepted",
     .args = {L"-update", L"-finishprocess", L"0042", L"133000000000000000"},
     .flags = {.updateRequested = true,
               .parentProcessId = 42,
               .parentCreationTime = 133000000000000000ull},
     .after = {L"Need to update!"}},
    {.name = "FinishProcessZeroIdRejected",
     .args = {L"-finishprocess", L"0", L"5"},
     .flags = {.handoffValid = false},
     .after = {kBadHandoff}},
    {.name = "FinishProcessIdAbove32BitsRejected",
     .args = {L"-finishprocess", L"4294967296", L"5"},
     .flags = {.handoffValid = false},
     .after = {kBadHandoff}},
    {.name = "FinishProcessTimeTooLargeRejected",
     .args = {L"-finishprocess", L"7", L"18446744073709551616"},
     .flags = {.handoffValid = false},
     .after = {kBadHandoff}},
    {.name = "FinishProcessWithOneValueRejected",
     .args = {L"-finishprocess", L"-update"},
     .flags = {.updateRequested = true, .handoffValid = false},
     .after = {kBadHandoff, L"Need to update!"}},
    {.name = "TwoFinishProcessGroupsInvalidateHandoff",
     .args = {L"-finishprocess", L"7", L"8", L"-finishprocess", L"9", L"10"},
     .flags = {.handoffValid = false, .parentProcessId = 7, .parentCreationTime = 8},
     .after = {kBadHandoff}},
    {.name = "ValueIsNeverASwitch",
     .args = {L"-workdir", L"-debug", L"-key", L"k 1"},
     .customWorkDir = L"-debug",
     .launchKey = L"k 1",
     .after = {L"Will pass custom working dir: -debug"}},
    {.name = "WriteProtectedSlashesBecomeBackslashes",
     .args = {L"-writeprotected", L"C:/Apps/Client/"},
     .flags = {.writeProtected = true},
     .targetDir = L"C:\\Apps\\Client\\",
     .after = {L"Write Protected folder!"}},
    {.name = "LaterValueReplacesEarlier",
     .args = {L"-exename", L"One.exe", L"-exename", L"Two.exe"},
     .clientExeName = L"Two.exe"},
    {.name = "ExeNameWithSlashFallsBack", .args = {L"-exename", L"sub\\Evil.exe"}},
    {.name = "EmptyExeNameFallsBack", .args = {L"-exename", L""}},
    {.name = "FolderExeNamesFallBack",
     .args = {L"-exename", L"..", L"-exename", L".", L"-exename", L"  "}},
    {.name = "ValueSwitchLastEndsTheParse",
     .args = {L"-update", L"-exename"},
     .flags = {.updateRequested = true},
     .after = {L"Need to update!"}},
    {.name = "EveryDebugSwitchIsRecordedButNotAValue",
     .args = {L"-debug", L"-key", L"-debug", L"-Debug"},
     .launchKey = L"-debug",
     .debugMode = true,
     .debugSwitchAt = {1, 4}},
    {.name = "UnknownElementsAreOnlyLogged", .args = {L"hello", L"-noupdate"}},
};

// The last argument names each row's test; GoogleTest needs these names to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table,
                         ParseCommandLineTest,
                         ::testing::ValuesIn(kParseCases),
                         testing_support::RowName);

// The log opened by the lines themselves, as in a run: it begins after the
// line of the first "-debug" switch, and a later one keeps it as it is.
TEST(LogCommandLineTest, TheLogBeginsAfterTheFirstDebugSwitch) {
  struct Case {
    const char* name;
    std::vector<const wchar_t*> args;  // after argv[0]
    bool logged;
    std::vector<std::wstring> lines;
  };
  // In the second row the "Argument: " lines of "-update", "x" and "-debug" are lost because no
  // log is open yet. "Need to update!" is kept although its switch came earlier, since such lines
  // follow the last "Argument: " line.
  const Case cases[] = {
      {"DebugAlone", {L"-debug"}, true, {}},
      {"LinesBeforeAreDropped",
       {L"-update", L"x", L"-debug", L"-autostart"},
       true,
       {L"Argument: -autostart", L"Need to update!", L"From autostart!"}},
      {"ASecondDebugKeepsTheLog",
       {L"-debug", L"-startintray", L"-DEBUG", L"y"},
       true,
       {L"Argument: -startintray", L"Argument: -DEBUG", L"Argument: y"}},
      {"AfterARejectedHandoff",
       {L"-finishprocess", L"5", L"-debug"},
       true,
       {L"Invalid update process arguments; continuing without process handoff."}},
      {"AsAValueOpensNoLog", {L"-workdir", L"-debug", L"-key", L"-debug"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    runState = RunState{};
    std::vector<const wchar_t*> argv = {L"C:\\App\\Updater.exe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const int argc = static_cast<int>(argv.size());
    // The inner call is an argument, so the parse has finished before LogCommandLine starts.
    LogCommandLine(argc, argv.data(), ParseCommandLine(argc, argv.data()));
    EXPECT_EQ(runState.logFile.valid(), c.logged);
    EXPECT_EQ(testing_support::Exists(dir / L"DebugLogs"), c.logged);
    // The log is read only where one is expected; the last row has no DebugLogs folder to read
    // from.
    const std::vector<std::wstring> lines =
        c.logged ? testing_support::SplitLog(testing_support::ReadOnlyLog(dir.path()))
                 : std::vector<std::wstring>{};
    EXPECT_EQ(lines, c.lines);
    // Closes the file while this row's folder still exists, before |dir| is destroyed and the next
    // row replaces runState.
    CloseDebugLog();
  }
}

// A log that cannot be made is tried again at each "-debug" switch, as the
// parse once opened it the moment it met one: a box for each.
TEST(LogCommandLineTest, EachDebugSwitchTriesTheLogAgain) {
  if (!testing_support::RequireDisplay())
    return;
  testing_support::TempDir dir;
  runState = RunState{};
  // A plain file where the log's folder belongs: no log can be made.
  testing_support::WriteBytes(dir / L"DebugLogs", "in the way");
  // The last "-debug" is the value of "-workdir", so only two of the three try to open the log,
  // and two boxes are expected.
  const std::vector<const wchar_t*> argv = {
      L"C:\\App\\Updater.exe", L"-debug", L"x", L"-DEBUG", L"-workdir", L"-debug"};
  const int argc = static_cast<int>(argv.size());
  // Must exist before the call below: a message box blocks its caller until someone answers it.
  testing_support::BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK, IDOK});
  LogCommandLine(argc, argv.data(), ParseCommandLine(argc, argv.data()));
  EXPECT_FALSE(runState.logFile.valid());
  EXPECT_EQ(answerer.Texts(),
            std::vector<std::wstring>(
                2, FormatErrorText(L"Failed to create log file", ERROR_PATH_NOT_FOUND)));
}

// The name check compares the last 11 characters, the length of "Updater.exe", ignoring case, and
// the folder is what remains in front of them: "C:\x\UPDATER.EXE" has 16 characters and leaves the
// 5 of "C:\x\". A path of 11 characters or fewer has no folder part and is refused as short.
TEST(SettleUpdaterDirectoriesTest, NameCheckTable) {
  struct Case {
    const wchar_t* path;
    bool passes;
    const wchar_t* updaterDir;
    // Null in the rows that pass, and read only in the branch for failures; building a
    // std::wstring from null would be undefined.
    const wchar_t* errorLine;
  };
  const Case cases[] = {
      {L"Updater.exe", false, L"", L"Error: short exe name!"},
      {L"x", false, L"", L"Error: short exe name!"},
      {L"C:\\x\\Updater.ex_", false, L"", L"Error: bad exe name!"},
      {L"C:\\x\\Kestrin.exe", false, L"", L"Error: bad exe name!"},
      {L"C:\\x\\UPDATER.EXE", true, L"C:\\x\\", nullptr},
      {L"C:\\x\\MyUpdater.exe", true, L"C:\\x\\My", nullptr},
      {L"\\Updater.exe", true, L"\\", nullptr},
  };
  for (const Case& c : cases) {
    runState = RunState{};
    testing_support::LogCapture capture;
    EXPECT_EQ(SettleUpdaterDirectories(c.path, false), c.passes);
    // The path is stored even when the name is refused, while both folders stay empty.
    EXPECT_EQ(runState.updaterPath, c.path);
    EXPECT_EQ(runState.updaterDir, c.updaterDir);
    const auto lines = capture.Lines();
    // Stops the test here when lines are missing, since lines[0] is indexed next.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::wstring(L"Updater name is: ") + c.path);
    if (c.passes) {
      EXPECT_EQ(runState.targetDir, c.updaterDir);
      EXPECT_EQ(lines, (std::vector<std::wstring>{lines[0],
                                                  std::wstring(L"Updater dir is: ") + c.updaterDir,
                                                  std::wstring(L"Update to: ") + c.updaterDir}));
    } else {
      EXPECT_EQ(lines, (std::vector<std::wstring>{lines[0], c.errorLine}));
      EXPECT_TRUE(runState.targetDir.empty());
    }
  }
}

// A name is refused when it holds a slash of either kind, or nothing but dots and blanks. Blanks
// beside other characters are fine, as in " x.exe".
TEST(IsUsableClientNameTest, Table) {
  struct Case {
    const wchar_t* name;
    bool usable;
  } const cases[] = {
      {L"Kestrin.exe", true}, {L"My Client.exe", true},
      {L" x.exe", true},      {L"x", true},
      {L"", false},           {L" ", false},
      {L"   ", false},        {L".", false},
      {L"..", false},         {L"...", false},
      {L". .", false},        {L"sub\\x.exe", false},
      {L"sub/x.exe", false},  {L"\\", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsUsableClientName(c.name), c.usable) << testing::PrintToString(std::wstring(c.name));
}

// "C:\App\" is 7 characters: the client path reaches MAX_PATH (260) with a
// name of 253.
TEST(FitClientExeNameTest, NamesThatMakeThePathReachMaxPathFallBack) {
  struct Case {
    size_t nameLength;
    bool kept;
  } const cases[] = {{252, true}, {253, false}, {1000, false}, {32000, false}};
  for (const Case& c : cases) {
    runState = RunState{};
    runState.targetDir = L"C:\\App\\";
    // The four characters of ".exe" count towards the length. With 252 the path has 7 + 252 = 259
    // characters and the name is kept; with 253 it has 260 and falls back.
    runState.clientExeName = std::wstring(c.nameLength - 4, L'n') + L".exe";
    // Copied before the call, which may overwrite the field.
    const std::wstring name = runState.clientExeName;
    testing_support::LogCapture capture;
    FitClientExeName();
    EXPECT_EQ(runState.clientExeName, c.kept ? name : L"Kestrin.exe") << c.nameLength;
    // The fallback is silent, so a changed name can't be noticed from the log at this point.
    EXPECT_TRUE(capture.Lines().empty());
  }
}

// A folder's full path, without its final backslash, must stay under 248
// characters; "C:\" and folders of 'w' make it as long as asked.
TEST(TargetDirFitsFolderTest, TooLongTargetsAreRefusedWithTheirLine) {
  // Total size alone does not decide: 3 + 244 characters and a final backslash make 248 and fit,
  // while 3 + 245 without one also make 248 and do not.
  struct Case {
    std::wstring targetDir;
    bool fits;
  } const cases[] = {
      {L"", true},
      {L"C:\\Apps\\Client\\", true},
      {L"C:\\" + std::wstring(244, L'w') + L"\\", true},  // 247 without the backslash
      {L"C:\\" + std::wstring(244, L'w'), true},
      {L"C:\\" + std::wstring(245, L'w') + L"\\", false},  // 248
      {L"C:\\" + std::wstring(245, L'w'), false},
      {L"C:\\" + std::wstring(32000, L'w') + L"\\", false},
  };
  for (const Case& c : cases) {
    runState = RunState{};
    runState.targetDir = c.targetDir;
    testing_support::LogCapture capture;
    EXPECT_EQ(TargetDirFitsFolder(), c.fits) << c.targetDir.size();
    EXPECT_EQ(capture.Lines(),
              c.fits ? std::vector<std::wstring>{}
                     : std::vector<std::wstring>{
                           L"Error: write protected folder path too long, nothing installed!"});
  }
}

// In a write-protected run the target comes from the command line, so it must be in runState
// before this call. The flag keeps it from being replaced by the updater's own folder, which is
// still worked out from the path.
TEST(SettleUpdaterDirectoriesTest, WriteProtectedTargetIsKept) {
  runState = RunState{};
  runState.targetDir = L"D:\\Other\\";
  EXPECT_TRUE(SettleUpdaterDirectories(L"C:\\App\\Updater.exe", true));
  EXPECT_EQ(runState.updaterDir, L"C:\\App\\");
  EXPECT_EQ(runState.targetDir, L"D:\\Other\\");
}

}  // namespace
}  // namespace updater
