#include "driver/client_launch.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <utility>

#include "common/names.h"
#include "common/owners.h"
#include "common/run_state.h"
#include "common/update_folder.h"
#include "common/work_dir.h"
#include "diagnostics/diagnostics.h"

namespace updater {

namespace {

// Clears the name of the shell link in the update place |place|: what
// stands there (the link of an earlier run, or anything the user put
// there) is opened as itself, checked and deleted through that handle.
// True when the name is free now. A link that opens as its target (Wine
// does that, and deletes by name) or stands above the name is never
// deleted through: logged, and the place is skipped.
bool FreeLinkName(const UpdateLayout& place) {
  WorkDirEntry standing = OpenWorkDirEntryForDeletion(place.shellLink);
  if (standing.check == EntryCheck::Missing)
    return true;
  // What the open for deletion kept a handle of goes as itself: a file, a
  // link opened as a link, a special file at its name, an empty folder.
  if (standing.handle) {
    if (DeleteWorkDirEntry(standing))
      return true;
    WriteDebugLog(L"Error: could not remove the earlier '" + place.shellLink + L"'");
    return false;
  }
  WriteDebugLog(LeftAloneLine(place.shellLink, standing.check));
  return false;
}

// Writes |bytes| as the shell link of the update place |place| through a
// checked handle: the place must be a plain folder; what stands at the
// link's name is removed as itself first, and the link is created there as
// a new file through that folder's handle, never written into a file that
// was there. A link at the folder or the name (or above them) would have
// the bytes written, or the deletion done, elsewhere: it is logged and the
// place skipped. A missing folder is skipped silently. True when written.
[[nodiscard]] bool SaveLinkAt(const UpdateLayout& place, const void* bytes, DWORD size) {
  const WorkDirEntry folder = OpenWorkDirEntry(
      place.updateRoot, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE);
  if (folder.check == EntryCheck::Missing)
    return false;
  if (folder.check != EntryCheck::Plain || !folder.isFolder) {
    WriteDebugLog(LeftAloneLine(place.shellLink, folder.check));
    return false;
  }
  if (!FreeLinkName(place))
    return false;
  WorkDirEntry file = CreateNewWorkDirFile(folder, place.updateRoot, kShellLinkName, GENERIC_WRITE);
  if (file.check != EntryCheck::Plain) {
    // Taken again since it was freed: whatever stands there now is the
    // user's doing, and is left as it is.
    if (file.error == ERROR_FILE_EXISTS)
      WriteDebugLog(LeftAloneLine(place.shellLink, EntryCheck::Link));
    else if (file.check != EntryCheck::Missing && file.check != EntryCheck::Unreadable)
      WriteDebugLog(LeftAloneLine(place.shellLink, file.check));
    return false;
  }
  DWORD written = 0;
  return ::WriteFile(file.handle.get(), bytes, size, &written, nullptr) && written == size &&
         ::FlushFileBuffers(file.handle.get());
}

// The link as the bytes of its file, in memory with their count, so that
// they can go out through a handle that was checked. No stream when the
// link could not be saved there.
struct LinkBytes {
  ComPtr<IStream> stream;
  DWORD size = 0;
};

[[nodiscard]] LinkBytes SaveLinkToMemory(IShellLinkW* link) {
  ComPtr<IPersistStream> persist;
  if (FAILED(link->QueryInterface(IID_PPV_ARGS(persist.put()))) || !persist) {
    WriteDebugLog(L"Error: Could not create interface IID_IPersistStream");
    return {};
  }
  LinkBytes saved;
  if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, saved.stream.put())) || !saved.stream ||
      FAILED(persist.get()->Save(saved.stream.get(), TRUE)))
    return {};
  LARGE_INTEGER start = {};
  ULARGE_INTEGER size = {};
  if (FAILED(saved.stream.get()->Seek(start, STREAM_SEEK_CUR, &size)) || size.HighPart != 0)
    return {};
  saved.size = size.LowPart;
  return saved;
}

// Creates the folder |path| unless it is there, through the handle of its
// checked parent, and tells whether it is now a plain folder below plain
// folders.
[[nodiscard]] bool MakePlainFolder(std::wstring_view path) {
  const WorkDirEntry folder = CreateWorkDirFolder(path);
  return folder.check == EntryCheck::Plain && folder.isFolder;
}

// True when the full path |path| fits in MAX_PATH (the shell cannot take
// more) and names a file.
bool IsStartableFile(const std::wstring& path) {
  if (path.empty() || path.size() >= MAX_PATH)
    return false;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The folder of the running updater, ending with a backslash: the install's
// own folder. Empty when the system cannot name it within MAX_PATH, where
// no client below it could be started either.
std::wstring UpdaterFolder() {
  const std::wstring path = RunningModulePath();
  const size_t cut = path.find_last_of(L'\\');
  if (path.size() >= MAX_PATH || cut == std::wstring::npos)
    return {};
  return path.substr(0, cut + 1);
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

// The setter named by FailLinkSetterForTesting, none by default.
LinkSetter failingSetterForTesting = LinkSetter::None;

// The explorer.exe start put in place by SetExplorerStartForTesting, none
// by default.
ExplorerStartForTesting explorerStartForTesting;

// Has |explorer| open |link|; the shell's result, which is 32 or less on
// failure.
HINSTANCE StartExplorer(const std::wstring& explorer, const std::wstring& link) {
  if (explorerStartForTesting.call)
    return explorerStartForTesting.call(explorerStartForTesting.context, explorer.c_str(),
                                        link.c_str());
  return ::ShellExecuteW(nullptr, nullptr, explorer.c_str(), link.c_str(), nullptr, SW_SHOWNORMAL);
}

// True when the setter |which| gave a success as its |result|; otherwise
// logs |failureLine|. The setter named by FailLinkSetterForTesting fails
// whatever it gave.
[[nodiscard]] bool LinkValueSet(LinkSetter which, HRESULT result, const wchar_t* failureLine) {
  if (which == failingSetterForTesting)
    result = E_FAIL;
  if (SUCCEEDED(result))
    return true;
  WriteDebugLog(failureLine);
  return false;
}

// Sets what the client's start needs on |link|, in this order, and stops at
// the first setter that fails (after its line): a link without one of its
// values would start the client otherwise than the direct route would.
[[nodiscard]] bool SetLinkValues(IShellLinkW* link,
                                 const std::wstring& clientPath,
                                 const std::wstring& resultArguments) {
  // The client started by explorer.exe gets no "-noupdate": it then runs as
  // if the user had started it.
  const wchar_t* arguments = resultArguments.empty() ? L"" : resultArguments.c_str() + 1;
  return LinkValueSet(LinkSetter::Arguments, link->SetArguments(arguments),
                      L"Error: psl->SetArguments failed") &&
         LinkValueSet(LinkSetter::Path, link->SetPath(clientPath.c_str()),
                      L"Error: psl->SetPath failed") &&
         LinkValueSet(LinkSetter::WorkingDirectory,
                      link->SetWorkingDirectory(runState.targetDir.c_str()),
                      L"Error: psl->SetWorkingDirectory failed") &&
         LinkValueSet(LinkSetter::Description, link->SetDescription(L""),
                      L"Error: psl->SetDescription failed");
}

// A shell link to the client with all its values, or none (after the line
// of the step that failed).
ComPtr<IShellLinkW> CreateClientLink(const std::wstring& clientPath,
                                     const std::wstring& resultArguments) {
  ComPtr<IShellLinkW> link;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(link.put()))) ||
      !link) {
    WriteDebugLog(L"Error: could not create instance of IID_IShellLink");
    return {};
  }
  if (!SetLinkValues(link.get(), clientPath, resultArguments))
    return {};
  return link;
}

// Writes |link| to the first of the update places that takes it and gives
// the path of the file written, or an empty text after "Error: ppf->Save
// failed".
std::wstring SaveLink(IShellLinkW* link) {
  const LinkBytes saved = SaveLinkToMemory(link);
  HGLOBAL memory = nullptr;
  if (saved.stream && SUCCEEDED(::GetHGlobalFromStream(saved.stream.get(), &memory))) {
    // The stream's block may be larger than what the link wrote into it,
    // never smaller.
    const ScopedHGlobalLock bytes(memory);
    const bool whole = bytes && saved.size <= bytes.size();
    for (const wchar_t* placeName : kUpdatePlaces) {
      const UpdateLayout place = LayoutAt(placeName);
      if (whole && SaveLinkAt(place, bytes.get(), saved.size))
        return place.shellLink;
    }
  }
  WriteDebugLog(L"Error: ppf->Save failed");
  return {};
}

// The link route; returns false (after its log line) when the client must be
// started directly instead. COM stays initialised until explorer.exe has
// been started, and every path out uninitialises it.
[[nodiscard]] bool LaunchThroughLink(const std::wstring& clientPath,
                                     const std::wstring& resultArguments) {
  WriteDebugLog(std::wstring(L"Trying to run un-elevated by ") + kShellLinkName);
  const ScopedComInitializer com;
  if (!com.Succeeded()) {
    WriteDebugLog(L"Error: Could not initialize COM");
    return false;
  }
  const ComPtr<IShellLinkW> link = CreateClientLink(clientPath, resultArguments);
  if (!link)
    return false;
  const std::wstring savedLink = SaveLink(link.get());
  if (savedLink.empty())
    return false;

  WriteDebugLog(L"Executing un-elevated through link..");
  const std::wstring explorer = ExplorerPath();
  const INT_PTR result = reinterpret_cast<INT_PTR>(StartExplorer(explorer, savedLink));
  // ShellExecuteW's documented rule: 32 or less is a failure, and its code.
  if (result <= 32) {
    WriteDebugLog(L"Error: could not execute explorer.exe, code " +
                  FormatDecimal(static_cast<uint32_t>(result)));
    return false;
  }
  return true;
}

// The switches handed back to the client, in their fixed order: " -autostart",
// " -debug", " -startintray", " -workdir <quoted>", " -key <quoted>". Empty,
// or beginning with a blank.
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

}  // namespace

std::wstring FindClientFile(const std::wstring& clientPath) {
  if (clientPath.empty())
    return {};
  // A bare name is the install's client only beside the updater. The
  // working directory is the user's while the updater runs elevated, and
  // PATH and the system folders hold programs of any name: a search would
  // start one of them, with the updater's rights, in the client's place.
  // A path is the client's own word for where it lies, taken as it is.
  std::wstring place = clientPath;
  if (clientPath.find_first_of(L"\\/:") == std::wstring::npos) {
    const std::wstring folder = UpdaterFolder();
    if (folder.empty())
      return {};
    place = folder + clientPath;
  }
  // Started by its full path, the file is the one that was checked: the
  // shell looks nothing up for it.
  std::wstring path = FullPathOf(place);
  return IsStartableFile(path) ? path : std::wstring();
}

void RecreateLinkFolder() {
  const std::wstring what = std::wstring(L"dir '") + kMarkedPlace + L"' for " + kShellLinkName;
  WriteDebugLog(L"Creating " + what + L"..");
  if (!MakePlainFolder(kUpdateFolder) || !MakePlainFolder(kMarkedPlace))
    WriteDebugLog(L"Error: could not create " + what);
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

LinkSetter FailLinkSetterForTesting(LinkSetter setter) {
  return std::exchange(failingSetterForTesting, setter);
}

ExplorerStartForTesting SetExplorerStartForTesting(ExplorerStartForTesting start) {
  return std::exchange(explorerStartForTesting, start);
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
    const INT_PTR result = reinterpret_cast<INT_PTR>(::ShellExecuteW(
        nullptr, nullptr, clientPath.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL));
    if (result <= 32)
      WriteDebugLog(L"Error: could not execute '" + clientPath + L"', code " +
                    FormatDecimal(static_cast<uint32_t>(result)));
  }
  WriteDebugLog(L"Executed '" + runState.clientExeName + L"', closing log and quitting..");
}

}  // namespace updater
