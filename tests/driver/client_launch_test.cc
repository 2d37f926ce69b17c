// The relaunch against the stand-in client and the system's shell link.
#include <gtest/gtest.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <optional>
#include <thread>

#include "common/run_state.h"
#include "driver/client_launch.h"
#include "support/test_support.h"

namespace updater {
namespace {

using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::PlantLink;
using testing_support::TempDir;
using Lines = std::vector<std::wstring>;

TEST(QuoteArgumentTest, PlainValuesAreOnlyQuoted) {
  EXPECT_EQ(QuoteArgument(L"C:\\Data"), L"\"C:\\Data\"");
  EXPECT_EQ(QuoteArgument(L"with blanks"), L"\"with blanks\"");
  EXPECT_EQ(QuoteArgument(L""), L"\"\"");
  EXPECT_EQ(QuoteArgument(L"C:\\Data\\"), L"\"C:\\Data\\\\\"");
  EXPECT_EQ(QuoteArgument(L"a\"b"), L"\"a\\\"b\"");
  EXPECT_EQ(QuoteArgument(L"a\\\"b"), L"\"a\\\\\\\"b\"");
}

// Splits |commandLine| as the client's C runtime would.
Lines Split(const std::wstring& commandLine) {
  int count = 0;
  LPWSTR* parts = CommandLineToArgvW(commandLine.c_str(), &count);
  Lines result(parts, parts + count);
  LocalFree(parts);
  return result;
}

class LaunchClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runState = RunState{};
    app_ = dir_.path() + L"app\\";
    MakeDirs(app_);
    ASSERT_TRUE(CopyFileW(testing_support::ProgramPath(L"stand_in_client.exe").c_str(),
                          (app_ + L"Kestrin.exe").c_str(), FALSE));
    runState.targetDir = app_;
    runState.clientExeName = L"Kestrin.exe";
  }

  // The client's arguments after its own path, once it has run.
  Lines ClientArguments(std::wstring* workDir = nullptr,
                        testing_support::ClientShow* show = nullptr) {
    std::wstring commandLine;
    EXPECT_TRUE(testing_support::ReadClientRecord(app_, &commandLine, workDir, 20000, show))
        << "the client was not started";
    const Lines parts = Split(commandLine);
    return parts.empty() ? parts : Lines(parts.begin() + 1, parts.end());
  }

  TempDir dir_;
  std::wstring app_;
};

TEST_F(LaunchClientTest, DirectStartHandsBackEveryValueExactly) {
  struct Case {
    const char* name;
    bool autostart, debug, tray;
    std::wstring workDir, key;
    Lines expected;
    // The handed-back switches as the log shows them, values unchanged.
    std::wstring logged;
  };
  const Case cases[] = {
      {"None", false, false, false, L"", L"", {L"-noupdate"}, L""},
      {"Everything",
       true,
       true,
       true,
       L"C:\\W",
       L"k",
       {L"-noupdate", L"-autostart", L"-debug", L"-startintray", L"-workdir", L"C:\\W", L"-key",
        L"k"},
       L" -autostart -debug -startintray -workdir \"C:\\W\" -key \"k\""},
      {"FixedOrder",
       true,
       true,
       true,
       L"",
       L"",
       {L"-noupdate", L"-autostart", L"-debug", L"-startintray"},
       L" -autostart -debug -startintray"},
      {"Blanks",
       false,
       false,
       false,
       L"C:\\My Data\\Kestrin",
       L"",
       {L"-noupdate", L"-workdir", L"C:\\My Data\\Kestrin"},
       L" -workdir \"C:\\My Data\\Kestrin\""},
      {"TrailingBackslash",
       false,
       false,
       false,
       L"C:\\Data\\",
       L"key value",
       {L"-noupdate", L"-workdir", L"C:\\Data\\", L"-key", L"key value"},
       L" -workdir \"C:\\Data\\\\\" -key \"key value\""},
      {"Quote",
       false,
       false,
       false,
       L"a\"b -debug",
       L"\\\"x\\",
       {L"-noupdate", L"-workdir", L"a\"b -debug", L"-key", L"\\\"x\\"},
       L" -workdir \"a\\\"b -debug\" -key \"\\\\\\\"x\\\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileW((app_ + L"client_record.txt").c_str());
    runState.debugMode = c.debug;
    runState.customWorkDir = c.workDir;
    runState.launchKey = c.key;
    LogCapture capture;
    LaunchClient(c.autostart, c.tray, false);
    std::wstring workDir;
    testing_support::ClientShow show;
    EXPECT_EQ(ClientArguments(&workDir, &show), c.expected);
    testing_support::ExpectShownNormally(show);
    // No directory is given: the client inherits the updater's.
    EXPECT_EQ(workDir + L"\\", dir_.path());
    const Lines lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], L"Result arguments: " + c.logged);
    EXPECT_EQ(lines[1], L"Executed 'Kestrin.exe', closing log and quitting..");
  }
}

struct LinkContents {
  std::wstring path, arguments, workDir;
};

LinkContents LoadLink(const std::wstring& file) {
  LinkContents contents;
  IShellLinkW* link = nullptr;
  EXPECT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IShellLinkW, reinterpret_cast<void**>(&link))));
  IPersistFile* persist = nullptr;
  link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist));
  EXPECT_TRUE(SUCCEEDED(persist->Load(file.c_str(), STGM_READ)));
  wchar_t buffer[MAX_PATH * 2] = {};
  link->GetPath(buffer, MAX_PATH * 2, nullptr, 0);
  contents.path = buffer;
  link->GetArguments(buffer, MAX_PATH * 2);
  contents.arguments = buffer;
  link->GetWorkingDirectory(buffer, MAX_PATH * 2);
  contents.workDir = buffer;
  persist->Release();
  link->Release();
  return contents;
}

class LinkRouteTest : public LaunchClientTest {
 protected:
  void SetUp() override {
    LaunchClientTest::SetUp();
    CoInitialize(nullptr);
    runState.debugMode = true;
    runState.customWorkDir = L"C:\\Work Dir\\";
  }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(LinkRouteTest, LinkInTheFirstPlaceOpenedByExplorer) {
  MakeDirs(dir_.path() + L"kupdates\\temp");
  MakeDirs(dir_.path() + L"kupdates\\ready");
  LogCapture capture;
  LaunchClient(false, true, true);
  const Lines lines = capture.Lines();
  EXPECT_EQ(lines, (Lines{
                       L"Result arguments:  -debug -startintray -workdir \"C:\\Work Dir\\\\\"",
                       L"Trying to run un-elevated by temp.lnk",
                       L"Executing un-elevated through link..",
                       L"Executed 'Kestrin.exe', closing log and quitting..",
                   }));
  const LinkContents link = LoadLink(dir_.path() + L"kupdates\\temp\\temp.lnk");
  EXPECT_EQ(link.path, app_ + L"Kestrin.exe");
  EXPECT_EQ(link.arguments, L"-debug -startintray -workdir \"C:\\Work Dir\\\\\"");
  EXPECT_EQ(link.workDir, app_);
  EXPECT_FALSE(testing_support::Exists(dir_.path() + L"kupdates\\ready\\temp.lnk"));
  // explorer.exe opens the link: the client runs with the link's arguments,
  // without "-noupdate", in the install directory.
  std::wstring workDir;
  testing_support::ClientShow show;
  EXPECT_EQ(ClientArguments(&workDir, &show),
            (Lines{L"-debug", L"-startintray", L"-workdir", L"C:\\Work Dir\\"}));
  EXPECT_EQ(workDir + L"\\", app_);
  // Wine's explorer.exe opens the link as normal whatever it was asked
  // for: this holds the client's side, not the updater's show command.
  testing_support::ExpectShownNormally(show);
}

TEST_F(LinkRouteTest, SecondPlaceWhenTheFirstIsMissing) {
  MakeDirs(dir_.path() + L"kupdates\\ready");
  LogCapture capture;
  LaunchClient(false, false, true);
  EXPECT_EQ(capture.Lines()[2], L"Executing un-elevated through link..");
  const LinkContents link = LoadLink(dir_.path() + L"kupdates\\ready\\temp.lnk");
  EXPECT_EQ(link.path, app_ + L"Kestrin.exe");
  EXPECT_EQ(link.arguments, L"-debug -workdir \"C:\\Work Dir\\\\\"");
  // explorer.exe is handed the link that was saved. It reads the link after
  // the call has returned: waiting for the client keeps the folder until
  // then, or explorer stays open with a window of its own.
  std::wstring workDir;
  EXPECT_EQ(ClientArguments(&workDir), (Lines{L"-debug", L"-workdir", L"C:\\Work Dir\\"}));
  EXPECT_EQ(workDir + L"\\", app_);
}

TEST_F(LinkRouteTest, NoPlaceToSaveStartsDirectly) {
  LogCapture capture;
  LaunchClient(false, false, true);
  EXPECT_EQ(capture.Lines(), (Lines{
                                 L"Result arguments:  -debug -workdir \"C:\\Work Dir\\\\\"",
                                 L"Trying to run un-elevated by temp.lnk",
                                 L"Error: ppf->Save failed",
                                 L"Executed 'Kestrin.exe', closing log and quitting..",
                             }));
  EXPECT_EQ(ClientArguments(), (Lines{L"-noupdate", L"-debug", L"-workdir", L"C:\\Work Dir\\"}));
}

// A setter of the link that fails is a failure of the link route, as a
// failed save is: its own line, no link saved, the client started directly.
TEST_F(LinkRouteTest, FailingSetterStartsDirectly) {
  struct Case {
    LinkSetter setter;
    std::wstring line;
  } const cases[] = {
      {LinkSetter::Arguments, L"Error: psl->SetArguments failed"},
      {LinkSetter::Path, L"Error: psl->SetPath failed"},
      {LinkSetter::WorkingDirectory, L"Error: psl->SetWorkingDirectory failed"},
      {LinkSetter::Description, L"Error: psl->SetDescription failed"},
  };
  MakeDirs(dir_ / L"kupdates\\temp");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    DeleteFileW((app_ + L"client_record.txt").c_str());
    LogCapture capture;
    const LinkSetter previous = FailLinkSetterForTesting(c.setter);
    LaunchClient(false, false, true);
    FailLinkSetterForTesting(previous);
    EXPECT_EQ(capture.Lines(), (Lines{
                                   L"Result arguments:  -debug -workdir \"C:\\Work Dir\\\\\"",
                                   L"Trying to run un-elevated by temp.lnk",
                                   c.line,
                                   L"Executed 'Kestrin.exe', closing log and quitting..",
                               }));
    EXPECT_FALSE(testing_support::Exists(dir_ / L"kupdates\\temp\\temp.lnk"));
    EXPECT_EQ(ClientArguments(), (Lines{L"-noupdate", L"-debug", L"-workdir", L"C:\\Work Dir\\"}));
  }
}

// The shell refusing to start explorer.exe (a result of 32 or less) is a
// failure of the link route: its line with the shell's code, and the client
// started directly. Just above the rule, the start counts as done.
TEST_F(LinkRouteTest, ExplorerRefusedStartsDirectly) {
  struct Start {
    INT_PTR result = 0;
    int calls = 0;
    std::wstring explorer, link;
  };
  struct Case {
    INT_PTR result;
    bool refused;
  } const cases[] = {{0, true}, {SE_ERR_FNF, true}, {32, true}, {33, false}};
  MakeDirs(dir_ / L"kupdates\\temp");
  wchar_t windowsDir[MAX_PATH] = {};
  GetWindowsDirectoryW(windowsDir, MAX_PATH);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    DeleteFileW((app_ + L"client_record.txt").c_str());
    Start start;
    start.result = c.result;
    LogCapture capture;
    const ExplorerStartForTesting previous = SetExplorerStartForTesting(
        {[](void* context, const wchar_t* explorer, const wchar_t* link) {
           Start& start = *static_cast<Start*>(context);
           ++start.calls;
           start.explorer = explorer;
           start.link = link;
           return reinterpret_cast<HINSTANCE>(start.result);
         },
         &start});
    LaunchClient(false, false, true);
    SetExplorerStartForTesting(previous);
    EXPECT_EQ(start.calls, 1);
    EXPECT_EQ(start.explorer, std::wstring(windowsDir) + L"\\explorer.exe");
    EXPECT_EQ(start.link, L"kupdates\\temp\\temp.lnk");
    Lines expected{
        L"Result arguments:  -debug -workdir \"C:\\Work Dir\\\\\"",
        L"Trying to run un-elevated by temp.lnk",
        L"Executing un-elevated through link..",
    };
    if (c.refused)
      expected.push_back(L"Error: could not execute explorer.exe, code " +
                         std::to_wstring(c.result));
    expected.push_back(L"Executed 'Kestrin.exe', closing log and quitting..");
    EXPECT_EQ(capture.Lines(), expected);
    if (c.refused) {
      EXPECT_EQ(ClientArguments(),
                (Lines{L"-noupdate", L"-debug", L"-workdir", L"C:\\Work Dir\\"}));
    }
  }
}

// A client file that the shell cannot start: the direct start's failure is
// logged with the shell's code, and the run still ends with its last line.
TEST_F(LaunchClientTest, DirectStartFailureIsLogged) {
  testing_support::WriteBytes(app_ + L"Kestrin.exe", "not a program");
  runState.debugMode = true;
  LogCapture capture;
  LaunchClient(false, false, false);
  const Lines lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind(L"Error: could not execute '" + app_ + L"Kestrin.exe', code ", 0), 0u)
      << testing::PrintToString(lines[1]);
  EXPECT_EQ(lines[2], L"Executed 'Kestrin.exe', closing log and quitting..");
}

// The link route leaves the thread's COM as it found it on every path: its
// own initialisation undone, one that was there before kept, and a thread
// of the other apartment (where its initialisation fails) not uninitialised.
// What CoInitializeEx says on that thread afterwards tells which.
TEST_F(LinkRouteTest, ComIsLeftAsItWasFound) {
  struct Case {
    const char* name;
    // The thread's apartment before the relaunch, if any.
    std::optional<COINIT> before;
    bool linkFolder;
    LinkSetter failing;
    std::wstring line;
    std::wstring firstArgument;
  } const cases[] = {
      {"Saved", std::nullopt, true, LinkSetter::None, L"Executing un-elevated through link..",
       L"-debug"},
      {"SetterFailed", std::nullopt, true, LinkSetter::Path, L"Error: psl->SetPath failed",
       L"-noupdate"},
      {"NotSaved", std::nullopt, false, LinkSetter::None, L"Error: ppf->Save failed", L"-noupdate"},
      {"AlreadyInitialised", COINIT_APARTMENTTHREADED, true, LinkSetter::None,
       L"Executing un-elevated through link..", L"-debug"},
      {"OtherApartment", COINIT_MULTITHREADED, true, LinkSetter::None,
       L"Error: Could not initialize COM", L"-noupdate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileW((app_ + L"client_record.txt").c_str());
    testing_support::RemoveTree(dir_ / L"kupdates");
    if (c.linkFolder)
      MakeDirs(dir_ / L"kupdates\\temp");
    LogCapture capture;
    const LinkSetter previous = FailLinkSetterForTesting(c.failing);
    HRESULT after = E_FAIL;
    std::thread thread([&] {
      if (c.before)
        CoInitializeEx(nullptr, *c.before);
      LaunchClient(false, false, true);
      after = CoInitializeEx(nullptr, c.before.value_or(COINIT_APARTMENTTHREADED));
      CoUninitialize();
      if (c.before)
        CoUninitialize();
    });
    thread.join();
    FailLinkSetterForTesting(previous);
    EXPECT_EQ(after, c.before ? S_FALSE : S_OK);
    const Lines lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], c.line);
    EXPECT_EQ(ClientArguments()[0], c.firstArgument);
  }
}

// Links planted at the places of the shell link, each pointing at a victim
// outside the working folder: a place with a link at the link's name or
// above it is skipped with its line, the next one is used, and with none
// left the client starts directly. The victims stay as they were.
TEST_F(LinkRouteTest, PlacesWithLinksAreSkipped) {
  struct Case {
    const char* name;
    bool linkTheFile;  // kupdates\temp\temp.lnk, else the folder kupdates\temp
    bool linkReady;    // kupdates\ready as a folder link too
  } const cases[] = {
      {"FileLink", true, false},
      {"FolderLink", false, false},
      {"BothPlacesLinked", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside(false);
    testing_support::WriteBytes(outside / L"secret.lnk", "secret");
    testing_support::WriteBytes(outside / L"folder\\secret.txt", "secret");
    MakeDirs(dir_ / L"kupdates");
    if (c.linkTheFile) {
      MakeDirs(dir_ / L"kupdates\\temp");
      PlantLink(outside / L"secret.lnk", dir_ / L"kupdates\\temp\\temp.lnk");
    } else {
      PlantLink(outside / L"folder", dir_ / L"kupdates\\temp");
    }
    if (c.linkReady)
      PlantLink(outside / L"folder", dir_ / L"kupdates\\ready");
    else
      MakeDirs(dir_ / L"kupdates\\ready");
    const auto before = testing_support::ListTree(outside.path());

    DeleteFileW((app_ + L"client_record.txt").c_str());
    LogCapture capture;
    LaunchClient(false, false, true);
    const Lines lines = capture.Lines();
    ASSERT_EQ(lines.size(), c.linkReady ? 6u : 5u);
    EXPECT_EQ(lines[2], L"Error: a link stands in the path 'kupdates\\temp\\temp.lnk', left alone");
    if (c.linkReady) {
      EXPECT_EQ(lines[3],
                L"Error: a link stands in the path 'kupdates\\ready\\temp.lnk', left alone");
      EXPECT_EQ(lines[4], L"Error: ppf->Save failed");
      EXPECT_EQ(ClientArguments()[0], L"-noupdate");
    } else {
      EXPECT_EQ(lines[3], L"Executing un-elevated through link..");
      EXPECT_EQ(LoadLink(dir_ / L"kupdates\\ready\\temp.lnk").path, app_ + L"Kestrin.exe");
      EXPECT_EQ(ClientArguments()[0], L"-debug");
    }
    EXPECT_EQ(testing_support::ListTree(outside.path()), before);
    testing_support::RemoveTree(dir_ / L"kupdates");
  }
}

// The link that an earlier run left at the name (a plain file, or one that
// has a second name elsewhere in the folder): it is removed as itself, by
// its name alone, and the link is written as a new file, never into the
// old one. The second name keeps the old bytes and is another file than
// the new link.
TEST_F(LinkRouteTest, EarlierLinkIsReplacedByANewFile) {
  for (const bool secondName : {false, true}) {
    SCOPED_TRACE(secondName ? "SecondName" : "Plain");
    testing_support::RemoveTree(dir_ / L"kupdates");
    MakeDirs(dir_ / L"kupdates\\temp");
    const std::wstring link = dir_ / L"kupdates\\temp\\temp.lnk";
    const std::wstring other = dir_ / L"kupdates\\other.lnk";
    testing_support::WriteBytes(link, "the earlier run's link, longer than a new one could be");
    if (secondName)
      PlantLink(link, other, /*hard=*/true);

    DeleteFileW((app_ + L"client_record.txt").c_str());
    LogCapture capture;
    LaunchClient(false, false, true);
    EXPECT_EQ(capture.Lines(), (Lines{
                                   L"Result arguments:  -debug -workdir \"C:\\Work Dir\\\\\"",
                                   L"Trying to run un-elevated by temp.lnk",
                                   L"Executing un-elevated through link..",
                                   L"Executed 'Kestrin.exe', closing log and quitting..",
                               }));
    EXPECT_EQ(LoadLink(link).path, app_ + L"Kestrin.exe");
    if (secondName) {
      EXPECT_EQ(testing_support::ReadBytes(other),
                "the earlier run's link, longer than a new one could be");
      BY_HANDLE_FILE_INFORMATION linkInfo = {}, otherInfo = {};
      HANDLE a = CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      HANDLE b = CreateFileW(other.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      EXPECT_TRUE(GetFileInformationByHandle(a, &linkInfo));
      EXPECT_TRUE(GetFileInformationByHandle(b, &otherInfo));
      CloseHandle(a);
      CloseHandle(b);
      EXPECT_EQ(linkInfo.nNumberOfLinks, 1u) << "the new link is a file of its own";
      EXPECT_EQ(otherInfo.nNumberOfLinks, 1u) << "the old file lost its name temp.lnk only";
      EXPECT_NE(linkInfo.nFileIndexLow, otherInfo.nFileIndexLow);
    }
    EXPECT_EQ(ClientArguments()[0], L"-debug");
  }
}

// Neither route starts anything for a client that is not there: no link to
// nothing for explorer.exe, no folder or other file in its place, and no
// program of the same name from the working folder (the user's, while the
// updater runs elevated) for a bare name.
TEST_F(LinkRouteTest, MissingClientStartsNothing) {
  ASSERT_TRUE(CopyFileW(testing_support::ProgramPath(L"stand_in_client.exe").c_str(),
                        (dir_ / L"Kestrin.exe").c_str(), FALSE));
  ASSERT_FALSE(testing_support::Exists(testing_support::ProgramPath(L"Kestrin.exe")));
  struct Case {
    const char* name;
    std::wstring targetDir;
    bool writeProtected;
  } const cases[] = {
      {"GoneFromTheInstall", app_, false},
      {"GoneFromTheInstallWriteProtected", app_, true},
      {"BareNameOnlyInTheWorkingFolder", L"", false},
      {"BareNameOnlyInTheWorkingFolderWriteProtected", L"", true},
  };
  ASSERT_TRUE(DeleteFileW((app_ + L"Kestrin.exe").c_str()));
  MakeDirs(dir_ / L"kupdates\temp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runState.targetDir = c.targetDir;
    LogCapture capture;
    LaunchClient(false, false, c.writeProtected);
    EXPECT_EQ(capture.Lines(),
              (Lines{
                  L"Result arguments:  -debug -workdir \"C:\\Work Dir\\\\\"",
                  L"Error: client '" + c.targetDir + L"Kestrin.exe' not found, not starting it",
                  L"Executed 'Kestrin.exe', closing log and quitting..",
              }));
  }
  EXPECT_FALSE(testing_support::Exists(dir_ / L"kupdates\\temp\\temp.lnk"));
  // Whatever was started is this process's child (explorer.exe given a link
  // to nothing stays open with its error window): none is left. Once none
  // is, the working folder's program, started from a link, would be running
  // or would have left its record.
  EXPECT_TRUE(testing_support::WaitUntil(
      [] { return testing_support::ChildrenOf(testing_support::CurrentProcessRef()).empty(); },
      10000))
      << testing::PrintToString(testing_support::ChildrenOf(testing_support::CurrentProcessRef()));
  EXPECT_FALSE(testing_support::ProgramRunning(dir_ / L"Kestrin.exe"));
  EXPECT_FALSE(testing_support::Exists(dir_ / L"client_record.txt"));
}

TEST(RecreateLinkFolderTest, CreatesOnlyTheFolder) {
  TempDir dir;
  LogCapture capture;
  RecreateLinkFolder();
  EXPECT_EQ(capture.Lines(), Lines{L"Creating dir 'kupdates\\temp' for temp.lnk.."});
  EXPECT_EQ(testing_support::ListTree(dir / L"kupdates"),
            (std::map<std::wstring, std::string>{{L"temp\\", ""}}));
}

// "kupdates" itself a link: nothing is created where it points.
TEST(RecreateLinkFolderTest, LinkedUpdateFolderIsNotUsed) {
  TempDir dir;
  TempDir outside(false);
  MakeDirs(outside / L"folder");
  PlantLink(outside / L"folder", dir / L"kupdates");
  LogCapture capture;
  RecreateLinkFolder();
  EXPECT_EQ(capture.Lines(), (Lines{L"Creating dir 'kupdates\\temp' for temp.lnk..",
                                    L"Error: could not create dir 'kupdates\\temp' for temp.lnk"}));
  EXPECT_TRUE(testing_support::ListTree(outside / L"folder").empty());
}

}  // namespace
}  // namespace updater
