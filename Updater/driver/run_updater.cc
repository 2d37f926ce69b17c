#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "common/owners.h"
#include "common/run_state.h"
#include "common/update_folder.h"
#include "common/work_dir.h"
#include "diagnostics/diagnostics.h"
#include "driver/client_launch.h"
#include "driver/command_line.h"
#include "driver/driver.h"
#include "driver/parent_handoff.h"
#include "driver/run_updater.h"
#include "install/install.h"
#include "safety/safety.h"

namespace updater {

namespace {

// True when either place of the update (and of the shell link) holds
// anything, a link included.
bool UpdateFolderPresent() {
  for (const wchar_t* place : kUpdatePlaces) {
    if (CheckWorkDirPath(place) != EntryCheck::Missing)
      return true;
  }
  return false;
}

// Deletes the version file at |path| unless a link stands in its way: the
// delete would then remove what the link points at.
bool DeleteVersionFileAt(const std::wstring& path) {
  WorkDirEntry file = OpenWorkDirEntryForDeletion(path);
  if (file.check == EntryCheck::Missing)
    return false;
  if (file.check != EntryCheck::Plain || file.isFolder) {
    WriteDebugLog(LeftAloneLine(path, file.check));
    return false;
  }
  return DeleteWorkDirEntry(file);
}

// In write-protected mode the client reads the update's version file to
// decide whether an update is pending; it goes whether or not "-update" ran.
// After the clearing has removed the whole update folder it is gone
// already, which is no failure.
void DeleteVersionFile(bool updateFolderCleared) {
  if (updateFolderCleared) {
    WriteDebugLog(L"Version file already removed.");
    return;
  }
  if (DeleteVersionFileAt(LayoutAt(kMarkedPlace).versionFile) ||
      DeleteVersionFileAt(LayoutAt(kUnmarkedPlace).versionFile)) {
    WriteDebugLog(L"Version file deleted!");
  } else {
    WriteDebugLog(L"Error: could not delete version file");
  }
}

// The hand-off, when one "-finishprocess" was accepted; its failure is
// logged with the system's text and the run goes on.
void HandOffFromParent(const RunFlags& flags) {
  if (flags.parentProcessId != 0 && flags.handoffValid) {
    const DWORD error = WaitForUpdateParent(flags.parentProcessId, flags.parentCreationTime);
    if (error != 0) {
      WriteDebugLog(FormatErrorText(
          L"Could not finish closing Kestrin; continuing with copy retries.", error));
    }
  }
}

// The installation, and the uninstall entry after a successful one.
void InstallAndRefresh() {
  if (InstallUpdate())
    RefreshUninstallEntry();
}

// A write-protected folder too long to name takes no update: it is refused
// as the scan refuses one, and the client started is the one beside the
// updater, as the folder's own cannot be started.
enum class UpdateAsked { No, Yes };  // whether an update is refused with it
void RefuseTargetDir(UpdateAsked update) {
  if (update == UpdateAsked::Yes) {
    RefuseUpdateForLongTarget();
  }
  runState.targetDir = runState.updaterDir;
  FitClientExeName();
  WriteDebugLog(L"Starting the client from: " + runState.targetDir);
}

// The steps after a passed name check: the hand-off and the update (refused
// when the target cannot name a folder), then in write-protected mode the
// version file and, when the clearing took both places of the link and
// there is a client to link to, its folder again.
void RunCheckedSteps(const RunFlags& flags) {
  bool updateFolderCleared = false;
  if (flags.updateRequested) {
    const bool hadUpdateFolder = UpdateFolderPresent();
    RunUpdateSteps(flags);
    updateFolderCleared = hadUpdateFolder && !UpdateFolderPresent();
  } else if (flags.writeProtected && !TargetDirFitsFolder()) {
    RefuseTargetDir(UpdateAsked::No);
  }
  if (flags.writeProtected) {
    DeleteVersionFile(updateFolderCleared);
    // Made only for a link that will be saved: with no client, nothing is.
    if (updateFolderCleared && !FindClientFile(runState.targetDir + runState.clientExeName).empty())
      RecreateLinkFolder();
  }
}

// The parse's own lines: "Argument: " and each element after the first, in
// order, with the log opened right after the line of each "-debug" switch,
// as though it had been opened while the parse met it.
void LogArguments(int argc, const wchar_t* const* argv, const std::vector<int>& debugSwitchAt) {
  auto nextDebug = debugSwitchAt.begin();
  for (int i = 1; i < argc; ++i) {
    WriteDebugLog(std::wstring(L"Argument: ") + argv[i]);
    if (nextDebug != debugSwitchAt.end() && *nextDebug == i) {
      OpenDebugLog();
      ++nextDebug;
    }
  }
}

// A line for each thing the parse found that the run will act on.
void LogFindings(const RunFlags& flags) {
  if (!flags.handoffValid)
    WriteDebugLog(L"Invalid update process arguments; continuing without process handoff.");
  if (flags.updateRequested)
    WriteDebugLog(L"Need to update!");
  if (flags.fromAutostart)
    WriteDebugLog(L"From autostart!");
  if (flags.writeProtected)
    WriteDebugLog(L"Write Protected folder!");
  if (!runState.customWorkDir.empty())
    WriteDebugLog(L"Will pass custom working dir: " + runState.customWorkDir);
}

}  // namespace

void LogCommandLine(int argc, const wchar_t* const* argv, const ParsedCommandLine& parsed) {
  LogArguments(argc, argv, parsed.debugSwitchAt);
  LogFindings(parsed.flags);
}

void RunUpdateSteps(const RunFlags& flags) {
  HandOffFromParent(flags);
  if (!flags.writeProtected || TargetDirFitsFolder()) {
    InstallAndRefresh();
  } else {
    RefuseTargetDir(UpdateAsked::Yes);
  }
}

int RunUpdater() {
  GuardDllSearchPath();
  OpenDebugLog();
  runState.previousExceptionFilter = ::SetUnhandledExceptionFilter(CrashFilter);
  WriteDebugLog(L"Updaters started..");

  int argc = 0;
  UniqueLocalMemory<LPWSTR*> argv(::CommandLineToArgvW(::GetCommandLineW(), &argc));
  RunFlags flags;
  if (!argv || argc < 1) {
    WriteDebugLog(L"Error: No command line arguments!");
  } else {
    const ParsedCommandLine parsed = ParseCommandLine(argc, argv.get());
    LogCommandLine(argc, argv.get(), parsed);
    flags = parsed.flags;
    const bool nameChecked = SettleUpdaterDirectories(argv.get()[0], flags.writeProtected);
    FitClientExeName();
    if (nameChecked)
      RunCheckedSteps(flags);
  }

  LaunchClient(flags.fromAutostart, flags.startInTray, flags.writeProtected);
  CloseDebugLog();
  argv.reset();
  return 0;
}

}  // namespace updater
