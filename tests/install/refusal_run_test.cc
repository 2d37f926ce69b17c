// Whole runs of the built Updater.exe over a small fixture each: updates
// that are refused as a whole, and relaunches that start the install's own
// client or nothing. Every row runs twice over the same folder: the
// first run does what the row says, the second finds nothing left to do.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::BoxAnswerer;
using testing_support::Exists;
using testing_support::ListTree;
using testing_support::LongDir;
using testing_support::ProgramPath;
using testing_support::Quote;
using testing_support::RowName;
using testing_support::SampleInstall;
using testing_support::WriteBytes;
using Lines = std::vector<std::wstring>;
using Tree = std::map<std::wstring, std::string>;

// ---- Names that Windows cannot make.

std::wstring FromUtf8(const std::string& text) {
  std::wstring wide(text.size(), L'\0');
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         wide.data(), static_cast<int>(wide.size()));
  wide.resize(length > 0 ? length : 0);
  return wide;
}

std::string ToUtf8(const std::wstring& text) {
  std::string narrow(text.size() * 3, '\0');
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                          static_cast<int>(narrow.size()), nullptr, nullptr);
  narrow.resize(length > 0 ? length : 0);
  return narrow;
}

// Gives the entry |placeholder| (a plain Windows path) the name |name| in
// its folder, on the Unix side: Windows could not make that name (a device,
// a colon, a backslash), or would open the entry that has it in another
// case.
void RenameOnUnix(const std::wstring& placeholder, const std::wstring& name) {
  const std::string from = testing_support::UnixPath(placeholder);
  ASSERT_FALSE(from.empty()) << "no Unix path for the placeholder";
  const std::string to = from.substr(0, from.find_last_of('/') + 1) + ToUtf8(name);
  // Wine starts the ELF file as a Unix process and does not wait for it.
  testing_support::RunProgram(L"Z:\\bin\\mv " + Quote(FromUtf8(from)) + L" " + Quote(FromUtf8(to)),
                              L"C:\\", 20000);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !Exists(placeholder); }, 10000))
      << "mv failed for " << to;
}

// A file of the content "hostile" named |name| in the folder |folder|
// (ending with a backslash, made when missing).
void PlaceFile(const std::wstring& folder, const std::wstring& name) {
  WriteBytes(folder + L"placeholder", "hostile");
  RenameOnUnix(folder + L"placeholder", name);
}

// A folder named |name| in |folder| holding the file "inside.txt".
void PlaceFolder(const std::wstring& folder, const std::wstring& name) {
  WriteBytes(folder + L"placeholder\\inside.txt", "hostile");
  RenameOnUnix(folder + L"placeholder", name);
}

// Every entry below |root| by its relative path, folders ending with a
// backslash; nothing is opened but the listings, each by its exact name.
std::set<std::wstring> Names(const std::wstring& root, const std::wstring& relative = L"") {
  std::set<std::wstring> names;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((L"\\\\?\\" + root + relative + L"*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE)
    return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..")
      continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      names.insert(relative + name + L"\\");
      names.merge(Names(root, relative + name + L"\\"));
    } else {
      names.insert(relative + name);
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return names;
}

// ---- The fixture.

// Version 9, "2.0": an installation of it would refresh the uninstall
// entry, which shows in the log.
const std::string kRefreshedVersion(
    "\x09\0\0\0\x06\0\0\0"
    "2\0.\0"
    "0\0",
    14);
// A version without text: an installation leaves the uninstall entry alone
// (its own tests own that key).
const std::string kUnrefreshedVersion("\xFF\xFF\xFF\x7F", 4);

const std::wstring kTooLongLine =
    L"Error: write protected folder path too long, nothing installed!";

enum class Client {
  Direct,       // started by the updater with "-noupdate -debug"
  ThroughLink,  // started by explorer.exe from the shell link, without "-noupdate"
  None,         // not found: the log says so and nothing is started
};

struct Row {
  std::string name;
  // Adds to the update in "kupdates\temp\" (which holds the ready marker,
  // the version file and new.txt) or changes the sample install.
  std::function<void(const std::wstring& root, SampleInstall& install)> arrange;
  // After app\Updater.exe; "<app>" stands for the install directory, quoted.
  std::wstring arguments = L"-update -debug";
  // Lines the first run's log must hold, each as one of its alternatives; an
  // alternative ending with '*' is a beginning.
  std::vector<Lines> lines;
  // The start of the one "Update error!" box of the first run and its code;
  // empty when the run shows no box.
  std::wstring box;
  DWORD code = 0;
  // What the first run adds to app\.
  Tree installed;
  Client client = Client::Direct;
  // The started program as the client sees it, by its full path; "<app>"
  // stands for the install directory here and in the texts below.
  std::wstring program = L"\"<app>Kestrin.exe\"";
  // A program of the test user's in the working folder, which they own,
  // relative to it: whatever the row plants there must never run.
  std::wstring userProgram = L"Kestrin.exe";
  // What "kupdates" holds after the first run; empty: it is gone.
  std::set<std::wstring> kupdatesAfter;
  // Lines the first run's log must not hold.
  Lines absent;
  std::string version = kRefreshedVersion;
  // Started with "-finishprocess" of a client that does not end by itself.
  bool handOff = false;
  // Started as "Updater.exe", by its bare name, from app\Updater.exe.
  bool bareName = false;
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

std::wstring WithApp(std::wstring text, const SampleInstall& install) {
  for (size_t at = text.find(L"<app>"); at != std::wstring::npos; at = text.find(L"<app>"))
    text.replace(at, 5, install.app());
  return text;
}

bool Matches(const std::wstring& line, const std::wstring& alternative) {
  if (!alternative.empty() && alternative.back() == L'*')
    return line.rfind(alternative.substr(0, alternative.size() - 1), 0) == 0;
  return line == alternative;
}

// Index of the first log line that one of |alternatives| matches, or the
// count of lines.
size_t Find(const Lines& log, const Lines& alternatives) {
  for (size_t i = 0; i < log.size(); ++i) {
    for (const std::wstring& alternative : alternatives) {
      if (Matches(log[i], alternative))
        return i;
    }
  }
  return log.size();
}

// A file's content as its size and an FNV-1a hash, so that a difference
// prints short.
std::string Digest(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes)
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(hash);
}

// Everything of the working folder but "kupdates" and the debug logs: the
// install (less the stand-in client's record), each file as its digest,
// and the other top entries.
Tree Outside(SampleInstall& install) {
  Tree tree;
  for (const auto& [path, bytes] : ListTree(install.app())) {
    if (path != L"client_record.txt")
      tree[L"app\\" + path] = Digest(bytes);
  }
  for (const std::wstring& name : Names(install.work())) {
    const size_t cut = name.find(L'\\');
    const bool top = cut == std::wstring::npos || cut + 1 == name.size();
    if (top && name != L"kupdates\\" && name != L"DebugLogs\\" && name != L"app\\")
      tree[name] = "";
  }
  return tree;
}

class WholeRunTest : public ::testing::TestWithParam<Row> {
 protected:
  // Runs the row's command line once, with the checks of every run
  // (SampleInstall); the boxes go to |answerer|. Returns the exit code.
  DWORD RunOnce(SampleInstall& install, BoxAnswerer& answerer) {
    const Row& row = GetParam();
    std::wstring arguments = row.arguments;
    if (const size_t at = arguments.find(L"<app>"); at != std::wstring::npos)
      arguments.replace(at, 5, Quote(install.app()));
    HANDLE parent = nullptr;
    if (row.handOff) {
      DWORD parentId = 0;
      parent = testing_support::StartProgram(Quote(ProgramPath(L"test_process.exe")) + L" hang",
                                             install.work(), &parentId);
      arguments = L"-finishprocess " + std::to_wstring(parentId) + L" " +
                  std::to_wstring(testing_support::CreationTimeOf(parent)) + L" " + arguments;
    }
    const DWORD code = row.bareName ? install.RunWithBareName(arguments, answerer)
                                    : install.Run(arguments, answerer);
    if (parent != nullptr) {
      // The hand-off ended the client that did not end by itself.
      EXPECT_EQ(testing_support::WaitForExit(parent, 20000), 1067u);
    }
    return code;
  }

  // What every run shows, the first and the second alike: exit code 0, no
  // dump, no process left, nothing copied, the client as the row says.
  Lines RunAndCheck(SampleInstall& install, bool first) {
    const Row& row = GetParam();
    SCOPED_TRACE(first ? "first run" : "second run");
    Tree expected = Outside(install);
    if (first) {
      for (const auto& [path, bytes] : row.installed)
        expected[path] = Digest(bytes);
    }
    BoxAnswerer answerer(L"Update error!", MB_OK | MB_ICONERROR, {IDOK, IDOK, IDOK}, 0);
    EXPECT_EQ(RunOnce(install, answerer), 0u);
    // Started from a link, by explorer.exe that has ended, it would be
    // running now or would have left its record beside itself.
    const std::wstring userProgram = install.work() + row.userProgram;
    EXPECT_FALSE(testing_support::ProgramRunning(userProgram)) << "the user's program runs";
    EXPECT_FALSE(
        Exists(userProgram.substr(0, userProgram.find_last_of(L'\\') + 1) + L"client_record.txt"))
        << "the user's program ran";

    const auto texts = answerer.Texts();
    if (!first || row.box.empty()) {
      EXPECT_TRUE(texts.empty()) << testing::PrintToString(texts);
    } else {
      EXPECT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
      const std::wstring text = texts.empty() ? L"" : texts[0];
      const std::wstring box = WithApp(row.box, install);
      EXPECT_EQ(text.rfind(box, 0), 0u) << testing::PrintToString(text);
      EXPECT_NE(text.find(L"\nError code: " + std::to_wstring(row.code) + L"\n"),
                std::wstring::npos)
          << testing::PrintToString(text);
    }

    const Lines log = install.LogLines();
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(Find(log, {L"Updating registry.."}), log.size());
    EXPECT_EQ(Find(log, {L"Error: link left in place*"}), log.size());
    if (!first) {
      EXPECT_EQ(Find(log, {L"Copying file*"}), log.size());
    }

    std::wstring commandLine;
    switch (row.client) {
      case Client::Direct: {
        EXPECT_TRUE(install.ClientRecord(&commandLine)) << "the client was not started";
        const size_t cut = commandLine.find(L" -noupdate");
        EXPECT_EQ(commandLine.substr(0, cut), WithApp(row.program, install));
        EXPECT_EQ(commandLine.substr(std::min(cut, commandLine.size())), L" -noupdate -debug");
        break;
      }
      case Client::ThroughLink:
        EXPECT_TRUE(install.ClientRecord(&commandLine)) << "the client was not started";
        EXPECT_EQ(commandLine.rfind(WithApp(row.program, install), 0), 0u)
            << testing::PrintToString(commandLine);
        EXPECT_EQ(commandLine.find(L"-noupdate"), std::wstring::npos);
        break;
      case Client::None:
        // Started directly it would be the updater's child, which is gone.
        EXPECT_FALSE(Exists(install.app() + L"client_record.txt")) << "a client was started";
        break;
    }
    EXPECT_EQ(Outside(install), expected);
    DeleteFileW((install.app() + L"client_record.txt").c_str());
    testing_support::RemoveTree(install.work() + L"DebugLogs");
    return log;
  }
};

TEST_P(WholeRunTest, DoesWhatTheRowSaysAndNothingTheSecondTime) {
  if (!testing_support::RequireDisplay())
    return;
  const Row& row = GetParam();
  SampleInstall install;
  const std::wstring root = install.work() + L"kupdates\\temp\\";
  WriteBytes(root + L"ready", "");
  WriteBytes(root + L"kdata\\version", row.version);
  WriteBytes(root + L"new.txt", "new");
  if (row.arrange)
    row.arrange(root, install);
  if (HasFatalFailure())
    return;

  const Lines log = RunAndCheck(install, true);
  size_t previous = 0;
  if (row.handOff) {
    previous = Find(log, {L"Update parent teardown timed out; terminating it."});
    EXPECT_LT(previous, log.size()) << "no hand-off";
  }
  // The row's lines, in their order (the hand-off before them).
  for (const Lines& alternatives : row.lines) {
    Lines resolved;
    for (const std::wstring& alternative : alternatives)
      resolved.push_back(WithApp(alternative, install));
    const size_t at = Find(log, resolved);
    EXPECT_LT(at, log.size()) << testing::PrintToString(alternatives);
    EXPECT_GE(at, previous) << testing::PrintToString(alternatives) << " too early";
    if (at < log.size())
      previous = at;
  }
  for (const std::wstring& line : row.absent)
    EXPECT_EQ(Find(log, {line}), log.size()) << testing::PrintToString(line);
  EXPECT_EQ(Names(install.work() + L"kupdates\\"), row.kupdatesAfter);

  RunAndCheck(install, false);
}

// ---- Updates that the scan refuses before anything is copied.

const std::wstring kBadName =
    L"Failed to update Kestrin :(\nA name in the update cannot be used on Windows:\n";
const std::wstring kSameName =
    L"Failed to update Kestrin :(\nTwo names in the update are the same on Windows:\n";
const std::wstring kLongPath =
    L"Failed to update Kestrin :(\nA path of the update is too long for Windows:\n";

// A file of the update named |name| in the folder |sub| of the root,
// refused as a bad name.
Row BadFile(const std::string& rowName, const std::wstring& sub, const std::wstring& name) {
  Row row;
  row.name = rowName;
  row.arrange = [sub, name](const std::wstring& root, SampleInstall&) {
    WriteBytes(root + sub + L"plain.txt", "plain");
    PlaceFile(root + sub, name);
  };
  const std::wstring path = L"kupdates\\temp\\" + sub + name;
  row.lines = {{L"Error: bad update, bad name! '" + path + L"'"}};
  row.box = kBadName + path;
  row.code = ERROR_INVALID_NAME;
  return row;
}

// A folder named |name| at the root, holding a file, refused as a bad name.
Row BadFolder(const std::string& rowName, const std::wstring& name) {
  Row row;
  row.name = rowName;
  row.arrange = [name](const std::wstring& root, SampleInstall&) { PlaceFolder(root, name); };
  const std::wstring path = L"kupdates\\temp\\" + name;
  row.lines = {{L"Error: bad update, bad name! '" + path + L"'"}};
  row.box = kBadName + path;
  row.code = ERROR_INVALID_NAME;
  return row;
}

// Two entries of the folder |sub| whose names Windows takes for one; each
// may be listed first. |secondIsFolder|: the second is a folder.
Row SameNames(const std::string& rowName,
              const std::wstring& sub,
              const std::wstring& first,
              const std::wstring& second,
              bool secondIsFolder) {
  Row row;
  row.name = rowName;
  row.arrange = [=](const std::wstring& root, SampleInstall&) {
    PlaceFile(root + sub, first);
    if (secondIsFolder)
      PlaceFolder(root + sub, second);
    else
      PlaceFile(root + sub, second);
  };
  const std::wstring a = L"kupdates\\temp\\" + sub + first;
  const std::wstring b = L"kupdates\\temp\\" + sub + second;
  row.lines = {{L"Error: bad update, same name twice! '" + a + L"' and '" + b + L"'",
                L"Error: bad update, same name twice! '" + b + L"' and '" + a + L"'"}};
  row.box = kSameName;
  row.code = ERROR_FILE_EXISTS;
  return row;
}

// A Unix name holding a backslash, which Wine lists as it is (its short
// name keeps the backslash too): no Windows path can name it, but the
// clearing opens every entry by its listed id and removes it, so the next
// update is not refused for it.
Row UnixNameWithBackslash() {
  return BadFile("FileWithBackslash", L"", L"a\\b.txt");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals,
    WholeRunTest,
    ::testing::Values(
        BadFile("FileNul", L"", L"nul"),
        BadFile("FileAuxWithExtension", L"", L"Aux.dat"),
        BadFile("FileCom1", L"", L"com1"),
        BadFile("FileNulInSubfolder", L"sub\\", L"nul"),
        BadFile("FileConUpperCase", L"", L"CON"),
        BadFile("FileLpt9WithTwoExtensions", L"", L"LPT9.tar.gz"),
        BadFile("FilePrnBlankBeforeExtension", L"", L"prn .log"),
        BadFile("FileConin", L"", L"conin$"),
        UnixNameWithBackslash(),
        BadFile("FileNulInDataFolder", L"kdata\\", L"nul"),
        BadFile("FileWithTrailingDot", L"", L"a."),
        BadFile("FileWithTrailingSpace", L"", L"b "),
        BadFolder("FolderWithTrailingDot", L"d."),
        SameNames("FilesDifferingInCase", L"", L"A.dat", L"a.dat", false),
        SameNames("FileAndFolderDifferingInCase", L"", L"SUB", L"sub", true),
        SameNames("FilesDifferingInCaseBeyondAscii",
                  L"lib\\",
                  L"\u00C4rger.dat",
                  L"\u00E4rger.dat",
                  false),
        SameNames("FilesDifferingInCaseInSubfolder", L"lib\\", L"Core.DLL", L"core.dll", false)),
    RowName);

// ---- Updates installed, less the updater's own shell link.

Row OwnLink(const std::string& rowName, bool readyRoot) {
  Row row;
  row.name = rowName;
  row.version = kUnrefreshedVersion;
  const std::wstring linkPath =
      readyRoot ? L"kupdates\\ready\\temp.lnk" : L"kupdates\\temp\\temp.lnk";
  row.arrange = [readyRoot](const std::wstring& root, SampleInstall& install) {
    std::wstring updateRoot = root;
    if (readyRoot) {
      // No marker in "kupdates\temp": the update is in "kupdates\ready".
      testing_support::RemoveTree(install.work() + L"kupdates\\temp");
      updateRoot = install.work() + L"kupdates\\ready\\";
      WriteBytes(updateRoot + L"kdata\\version", kUnrefreshedVersion);
      WriteBytes(updateRoot + L"new.txt", "new");
    }
    WriteBytes(updateRoot + L"temp.lnk", "the last run's link");
    // Only the one at the root is the updater's.
    WriteBytes(updateRoot + L"sub\\temp.lnk", "a link of the client's");
  };
  row.lines = {{L"Skipped link file '" + linkPath + L"'"}};
  row.absent = {L"Added file '" + linkPath + L"'*"};
  row.installed = {{L"app\\new.txt", "new"},
                   {L"app\\sub\\", ""},
                   {L"app\\sub\\temp.lnk", "a link of the client's"}};
  return row;
}

INSTANTIATE_TEST_SUITE_P(Installs,
                         WholeRunTest,
                         ::testing::Values(OwnLink("OwnLinkAtTheTempRoot", false),
                                           OwnLink("OwnLinkAtTheReadyRoot", true)),
                         RowName);

// ---- Relaunches.

Row WriteProtectedTooLong() {
  Row row;
  row.name = "WriteProtectedTooLong";
  const std::wstring target = LongDir(300);
  row.arguments = L"-update -debug -writeprotected " + Quote(target);
  row.handOff = true;
  row.lines = {{kTooLongLine},
               {L"Fully clearing path 'kupdates\\temp'.."},
               {L"Starting the client from: app\\"},
               {L"Version file already removed."},
               {L"Executing un-elevated through link.."},
               {L"Executed 'Kestrin.exe', closing log and quitting.."}};
  row.absent = {L"Update started..", L"Version file deleted!"};
  row.box = L"Failed to update Kestrin :(\nThe install folder is too long for Windows:\n" + target;
  row.code = ERROR_FILENAME_EXCED_RANGE;
  row.client = Client::ThroughLink;
  row.kupdatesAfter = {L"temp\\", L"temp\\temp.lnk"};
  return row;
}

// Started by the bare name "Updater.exe": the short-name path, with no
// target folder; the client beside the updater is found first.
Row BareName(bool clientThere) {
  Row row;
  row.name = clientThere ? "BareNameFindsTheClientBesideTheUpdater" : "BareNameWithoutAClient";
  row.bareName = true;
  row.arguments = L"-update -debug";
  row.lines = {{L"Error: short exe name!"}};
  row.absent = {L"Update started.."};
  row.kupdatesAfter = {L"temp\\", L"temp\\kdata\\", L"temp\\kdata\\version", L"temp\\new.txt",
                       L"temp\\ready"};
  if (!clientThere) {
    row.arrange = [](const std::wstring&, SampleInstall& install) {
      ASSERT_TRUE(DeleteFileW((install.app() + L"Kestrin.exe").c_str()));
    };
    row.lines.push_back({L"Error: client 'Kestrin.exe' not found, not starting it"});
    row.client = Client::None;
  }
  return row;
}

// "-exename Kestrin": the name the shell's start makes of it, for the
// installation of the update's client and for the relaunch.
Row ExeNameWithoutExtension() {
  Row row;
  row.name = "ExeNameWithoutExtension";
  row.version = kUnrefreshedVersion;
  row.arguments = L"-update -debug -exename Kestrin";
  const std::string newClient =
      testing_support::ReadBytes(ProgramPath(L"stand_in_client.exe")) + "new build";
  row.arrange = [newClient](const std::wstring& root, SampleInstall&) {
    WriteBytes(root + L"Kestrin.exe", newClient);
  };
  row.lines = {{L"Added file 'kupdates\\temp\\Kestrin.exe' to be copied to 'app\\Kestrin.exe'"},
               {L"Executed 'Kestrin.exe', closing log and quitting.."}};
  row.absent = {L"Target binary found: *"};
  row.installed = {{L"app\\new.txt", "new"}, {L"app\\Kestrin.exe", newClient}};
  return row;
}

// ---- The user's own program, named like the client, in the working folder
// of an elevated run: "-writeprotected" with an empty value makes the
// client's name bare, and only the install's own folder may answer it.

// Where the shell link would go.
enum class LinkPlaces {
  Linked,       // "kupdates\temp" and "kupdates\ready" links to the user's "users"
  NoFolder,     // no "kupdates"
  TempPresent,  // "kupdates\temp" holds the fixture's update
};

// A copy of the stand-in client at |relative| in the working folder: if it
// ran, it would leave its record beside itself.
void PlantUserProgram(SampleInstall& install, const std::wstring& relative) {
  ASSERT_TRUE(CopyFileW(ProgramPath(L"stand_in_client.exe").c_str(),
                        (install.work() + relative).c_str(), FALSE));
}

// |exeName| (empty: the default "Kestrin.exe") lies as the user's program in
// the working folder and, when |installed|, beside the updater too. Without
// an update the version file goes or is refused, and the relaunch starts the
// installed client by its full path, or nothing.
Row UserProgramInWorkDir(const std::string& rowName,
                         LinkPlaces places,
                         bool installed,
                         const std::wstring& exeName = L"") {
  Row row;
  row.name = rowName;
  const std::wstring client = exeName.empty() ? L"Kestrin.exe" : exeName;
  row.arguments = L"-debug -writeprotected \"\"";
  if (!exeName.empty())
    row.arguments += L" -exename " + exeName;
  row.userProgram = client;
  row.arrange = [=](const std::wstring&, SampleInstall& install) {
    PlantUserProgram(install, client);
    if (!installed && exeName.empty()) {
      ASSERT_TRUE(DeleteFileW((install.app() + L"Kestrin.exe").c_str()));
    }
    if (installed && !exeName.empty()) {
      ASSERT_TRUE(CopyFileW(ProgramPath(L"stand_in_client.exe").c_str(),
                            (install.app() + exeName).c_str(), FALSE));
    }
    if (places != LinkPlaces::TempPresent)
      testing_support::RemoveTree(install.work() + L"kupdates");
    if (places == LinkPlaces::Linked) {
      WriteBytes(install.work() + L"users\\kdata\\version", "the user's");
      testing_support::MakeDirs(install.work() + L"kupdates");
      testing_support::PlantLink(install.work() + L"users", install.work() + L"kupdates\\temp");
      testing_support::PlantLink(install.work() + L"users", install.work() + L"kupdates\\ready");
    }
  };
  row.program = L"\"<app>" + client + L"\"";
  row.lines = {{L"Write Protected folder!"}};
  switch (places) {
    case LinkPlaces::Linked:
      row.lines.push_back(
          {L"Error: a link stands in the path 'kupdates\\temp\\kdata\\version', left alone"});
      row.lines.push_back({L"Error: could not delete version file"});
      row.kupdatesAfter = {L"ready\\", L"ready\\kdata\\", L"ready\\kdata\\version",
                           L"temp\\",  L"temp\\kdata\\",  L"temp\\kdata\\version"};
      break;
    case LinkPlaces::NoFolder:
      row.lines.push_back({L"Error: could not delete version file"});
      break;
    case LinkPlaces::TempPresent:
      row.lines.push_back({L"Version file deleted!"});
      row.kupdatesAfter = {L"temp\\", L"temp\\kdata\\", L"temp\\new.txt", L"temp\\ready"};
      break;
  }
  if (!installed) {
    row.lines.push_back({L"Error: client '" + client + L"' not found, not starting it"});
    row.absent = {L"Trying to run un-elevated by temp.lnk"};
    row.client = Client::None;
  } else if (places == LinkPlaces::TempPresent) {
    row.lines.push_back({L"Executing un-elevated through link.."});
    row.kupdatesAfter.insert(L"temp\\temp.lnk");
    row.client = Client::ThroughLink;
  } else {
    if (places == LinkPlaces::Linked) {
      row.lines.push_back(
          {L"Error: a link stands in the path 'kupdates\\temp\\temp.lnk', left alone"});
      row.lines.push_back(
          {L"Error: a link stands in the path 'kupdates\\ready\\temp.lnk', left alone"});
    }
    row.lines.push_back({L"Error: ppf->Save failed"});
  }
  row.lines.push_back({L"Executed '" + client + L"', closing log and quitting.."});
  return row;
}

INSTANTIATE_TEST_SUITE_P(
    UserProgramInWorkDir,
    WholeRunTest,
    ::testing::Values(
        // No client beside the updater: nothing is started.
        UserProgramInWorkDir("LinkPlacesLinked", LinkPlaces::Linked, false),
        UserProgramInWorkDir("NoUpdateFolder", LinkPlaces::NoFolder, false),
        UserProgramInWorkDir("TempFolderPresent", LinkPlaces::TempPresent, false),
        UserProgramInWorkDir("ExeNameOnlyThere", LinkPlaces::TempPresent, false, L"Tool.exe"),
        // The client beside the updater: it is started, by its full path.
        UserProgramInWorkDir("LinkPlacesLinkedClientInstalled", LinkPlaces::Linked, true),
        UserProgramInWorkDir("NoUpdateFolderClientInstalled", LinkPlaces::NoFolder, true),
        UserProgramInWorkDir("TempFolderPresentClientInstalled", LinkPlaces::TempPresent, true),
        UserProgramInWorkDir("ExeNameInstalled", LinkPlaces::TempPresent, true, L"Tool.exe")),
    RowName);

// A write-protected installation whose client is gone: no link is saved,
// so no folder is made for one.
Row WriteProtectedClientMissing() {
  Row row;
  row.name = "WriteProtectedClientMissing";
  row.version = kUnrefreshedVersion;
  row.arguments = L"-update -debug -writeprotected <app>";
  row.arrange = [](const std::wstring&, SampleInstall& install) {
    ASSERT_TRUE(DeleteFileW((install.app() + L"Kestrin.exe").c_str()));
  };
  row.lines = {{L"Update succeed! Clearing folder.."},
               {L"Version file already removed."},
               {L"Error: client '<app>Kestrin.exe' not found, not starting it"}};
  row.absent = {L"Creating dir 'kupdates\\temp' for temp.lnk.."};
  row.installed = {{L"app\\new.txt", "new"}};
  row.client = Client::None;
  return row;
}

INSTANTIATE_TEST_SUITE_P(Relaunches,
                         WholeRunTest,
                         ::testing::Values(WriteProtectedTooLong(),
                                           BareName(true),
                                           BareName(false),
                                           ExeNameWithoutExtension(),
                                           WriteProtectedClientMissing()),
                         RowName);

}  // namespace

namespace {

// ---- Refused updates that the clearing must remove all the same, so that
// they do not come back at the next start of the client: the marker and the
// version file go whatever else cannot, and no folder that is no link is
// called one.

Row DeepTree() {
  Row row;
  row.name = "TreeDeeperThanMaxPath";
  row.arrange = [](const std::wstring& root, SampleInstall&) {
    std::wstring path = L"\\\\?\\" + root;
    for (int i = 0; i < 6; ++i)
      path += std::wstring(50, L'd') + L"\\";
    WriteBytes(path + L"f.txt", "deep");
  };
  row.lines = {{L"Error: bad update, path too long! '*"}};
  row.box = kLongPath;
  row.code = ERROR_FILENAME_EXCED_RANGE;
  return row;
}

INSTANTIATE_TEST_SUITE_P(RefusalsToClear,
                         WholeRunTest,
                         ::testing::Values(BadFolder("FolderCon", L"con"),
                                           BadFolder("FolderAux", L"aux"),
                                           BadFolder("FolderCom1", L"com1"),
                                           BadFolder("FolderNul", L"nul"),
                                           BadFolder("FolderLpt1", L"lpt1"),
                                           BadFile("FileWithColon", L"", L"a:b.txt"),
                                           BadFile("FileNamedLikeADrive", L"", L"c:"),
                                           BadFile("FileNamedAsAStream", L"", L"a::$DATA"),
                                           BadFile("FileWithAsterisk", L"", L"st*r.txt"),
                                           BadFile("FileWithQuestionMark", L"sub\\", L"q?.txt"),
                                           DeepTree()),
                         RowName);

}  // namespace
