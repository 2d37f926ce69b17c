#include "driver/client_launch.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "common/owners.h"
#include "common/run_state.h"
#include "diagnostics/diagnostics.h"

namespace updater {

namespace {

// The link's places, in the order they are tried, with their folders.
struct LinkPlace {
  const wchar_t* folder;
  const wchar_t* file;
};
constexpr LinkPlace kLinkPlaces[] = {
    {L"kupdates\\temp", L"kupdates\\temp\\temp.lnk"},
    {L"kupdates\\ready", L"kupdates\\ready\\temp.lnk"},
};

// True when the link may be saved at |place|: its folder is a plain folder
// and at the link's name stands nothing or a plain file. Saving replaces
// the file through whatever stands at its name, so a link there (or above
// it) would have the bytes written elsewhere; it is logged and skipped. A
// missing folder is skipped silently: the save would fail there as well.
bool MaySaveLinkAt(const LinkPlace& place) {
  const PathCheck folder = CheckPathHasNoLink(place.folder);
  if (folder == PathCheck::Missing)
    return false;
  const PathCheck file = folder == PathCheck::Plain ? CheckPathHasNoLink(place.file) : folder;
  if (file == PathCheck::Plain || file == PathCheck::Missing)
    return true;
  LogLinkRefusal(place.file, file);
  return false;
}

// Creates the folder |path| unless it is there, and tells whether it is now
// a plain folder below plain folders.
bool MakePlainFolder(const wchar_t* path) {
  if (!::CreateDirectoryW(path, nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return false;
  return CheckPathHasNoLink(path) == PathCheck::Plain;
}

// True when |path| fits in MAX_PATH as a full path (the shell cannot take
// more) and names a file.
bool IsStartableFile(const std::wstring& path) {
  if (!FullPathFits(path, MAX_PATH))
    return false;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// |name| (no folder in it) as the process's search finds it: the updater's
// own folder first, then the working directory, the system folders and
// PATH. Empty when it is nowhere.
std::wstring SearchForFile(const std::wstring& name) {
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::SearchPathW(nullptr, name.c_str(), nullptr,
                                       static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0)
      return {};
    if (length < found.size()) {
      found.resize(length);
      return found;
    }
    found.resize(length);  // |length| counts the terminator when the buffer was short
  }
}

// explorer.exe from the Windows folder: by its bare name it would be looked
// for in the working directory first, and an elevated updater would run
// whatever explorer.exe lies there.
std::wstring ExplorerPath() {
  wchar_t windowsDir[MAX_PATH];
  const UINT length = ::GetWindowsDirectoryW(windowsDir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return L"C:\\Windows\\explorer.exe";
  std::wstring path(windowsDir, length);
  if (path.back() != L'\\')
    path.push_back(L'\\');
  return path + L"explorer.exe";
}

// The link route; returns false (after its log line) when the client must be
// started directly instead.
bool LaunchThroughLink(const std::wstring& clientPath, const std::wstring& resultArguments) {
  WriteDebugLog(L"Trying to run un-elevated by temp.lnk");
  if (FAILED(::CoInitialize(nullptr))) {
    WriteDebugLog(L"Error: Could not initialize COM");
    return false;
  }
  ScopedComInit com;
  com.Adopt();

  IShellLinkW* rawLink = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&rawLink))) ||
      rawLink == nullptr) {
    WriteDebugLog(L"Error: could not create instance of IID_IShellLink");
    return false;
  }
  ComPtr<IShellLinkW> link(rawLink);

  // The shell started by explorer.exe gets no "-noupdate": the client then
  // runs as if the user had started it.
  const wchar_t* arguments = resultArguments.empty() ? L"" : resultArguments.c_str() + 1;
  link.get()->SetArguments(arguments);
  link.get()->SetPath(clientPath.c_str());
  link.get()->SetWorkingDirectory(runState.targetDir.c_str());
  link.get()->SetDescription(L"");

  IPersistFile* rawFile = nullptr;
  if (FAILED(link.get()->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&rawFile))) ||
      rawFile == nullptr) {
    WriteDebugLog(L"Error: Could not create interface IID_IPersistFile");
    return false;
  }
  const wchar_t* savedPlace = nullptr;
  {
    ComPtr<IPersistFile> file(rawFile);
    for (const LinkPlace& place : kLinkPlaces) {
      if (MaySaveLinkAt(place) && SUCCEEDED(file.get()->Save(place.file, TRUE))) {
        savedPlace = place.file;
        break;
      }
    }
  }
  if (savedPlace == nullptr) {
    WriteDebugLog(L"Error: ppf->Save failed");
    return false;
  }

  WriteDebugLog(L"Executing un-elevated through link..");
  const std::wstring explorer = ExplorerPath();
  ::ShellExecuteW(nullptr, nullptr, explorer.c_str(), savedPlace, nullptr, SW_SHOWNORMAL);
  return true;
}

}  // namespace

std::wstring FindClientFile(const std::wstring& clientPath) {
  if (clientPath.empty())
    return {};
  // A bare name is found as the shell's start of it finds it, in the
  // caller's folder first; a path names the file relative to the working
  // directory, which the started client inherits.
  const bool bare = clientPath.find_first_of(L"\\/:") == std::wstring::npos;
  const std::wstring path = bare ? SearchForFile(clientPath) : clientPath;
  return !path.empty() && IsStartableFile(path) ? path : std::wstring();
}

bool FullPathFits(const std::wstring& path, size_t limit) {
  if (path.empty())
    return false;
  // Asked without a buffer, the call gives the size that the full path
  // needs, its terminator included.
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  return needed != 0 && needed <= limit;
}

void LogLinkRefusal(std::wstring_view path, PathCheck check) {
  std::wstring line = check == PathCheck::Link ? L"Error: a link stands in the path '"
                                               : L"Error: could not check the path '";
  line.append(path);
  line += check == PathCheck::Link ? L"', left alone" : L"' for links, left alone";
  WriteDebugLog(line);
}

void RecreateLinkFolder() {
  WriteDebugLog(L"Creating dir 'kupdates\\temp' for temp.lnk..");
  if (!MakePlainFolder(L"kupdates") || !MakePlainFolder(L"kupdates\\temp"))
    WriteDebugLog(L"Error: could not create dir 'kupdates\\temp' for temp.lnk");
}

std::wstring QuoteArgument(std::wstring_view value) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : value) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring BuildResultArguments(bool fromAutostart,
                                  bool debugMode,
                                  bool startInTray,
                                  std::wstring_view customWorkDir,
                                  std::wstring_view launchKey) {
  std::wstring arguments;
  if (fromAutostart)
    arguments += L" -autostart";
  if (debugMode)
    arguments += L" -debug";
  if (startInTray)
    arguments += L" -startintray";
  if (!customWorkDir.empty())
    arguments += L" -workdir " + QuoteArgument(customWorkDir);
  if (!launchKey.empty())
    arguments += L" -key " + QuoteArgument(launchKey);
  return arguments;
}

void LaunchClient(bool fromAutostart, bool startInTray, bool writeProtected) {
  const std::wstring resultArguments = BuildResultArguments(
      fromAutostart, runState.debugMode, startInTray, runState.customWorkDir, runState.launchKey);
  WriteDebugLog(L"Result arguments: " + resultArguments);

  const std::wstring namedPath = runState.targetDir + runState.clientExeName;
  const std::wstring clientPath = FindClientFile(namedPath);
  if (clientPath.empty()) {
    // Neither route may start something else in its place: the shell would
    // open a folder, or explorer.exe a link to nothing, and stay open.
    WriteDebugLog(L"Error: client '" + namedPath + L"' not found, not starting it");
  } else if (!writeProtected || !LaunchThroughLink(clientPath, resultArguments)) {
    const std::wstring parameters = L"-noupdate" + resultArguments;
    ::ShellExecuteW(nullptr, nullptr, clientPath.c_str(), parameters.c_str(), nullptr,
                    SW_SHOWNORMAL);
  }
  WriteDebugLog(L"Executed '" + runState.clientExeName + L"', closing log and quitting..");
}

}  // namespace updater
