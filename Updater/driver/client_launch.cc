#include "driver/client_launch.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "common/owners.h"
#include "common/run_state.h"
#include "common/text.h"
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

// Writes |bytes| as the link file of |place| through a checked handle: its
// folder must be a plain folder, and the file is created through that
// folder's handle, or a plain file already at its name (one name only) is
// emptied and rewritten. A link at the folder or the name (or above them)
// would have the bytes written elsewhere; it is logged and the place
// skipped. A missing folder is skipped silently. True when written.
bool SaveLinkAt(const LinkPlace& place, const void* bytes, DWORD size) {
  const WorkDirEntry folder = OpenWorkDirEntry(
      place.folder, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE);
  if (folder.check == EntryCheck::Missing)
    return false;
  if (folder.check != EntryCheck::Plain || !folder.isFolder) {
    LogLinkRefusal(place.file, folder.check);
    return false;
  }
  WorkDirEntry file = CreateOrEmptyWorkDirFile(folder, place.folder, L"temp.lnk", GENERIC_WRITE);
  if (file.check != EntryCheck::Plain) {
    if (file.check != EntryCheck::Missing && file.check != EntryCheck::Unreadable)
      LogLinkRefusal(place.file, file.check);
    return false;
  }
  DWORD written = 0;
  return ::WriteFile(file.handle.get(), bytes, size, &written, nullptr) && written == size &&
         ::FlushFileBuffers(file.handle.get());
}

// The link as the bytes of its file: saved into memory, so that they can
// go out through a handle that was checked.
bool SaveLinkToMemory(IShellLinkW* link, ComPtr<IStream>& stream, ULARGE_INTEGER& size) {
  ComPtr<IPersistStream> persist;
  if (FAILED(link->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(persist.put()))) ||
      !persist) {
    WriteDebugLog(L"Error: Could not create interface IID_IPersistStream");
    return false;
  }
  if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, stream.put())) || !stream ||
      FAILED(persist.get()->Save(stream.get(), TRUE)))
    return false;
  LARGE_INTEGER start = {};
  return SUCCEEDED(stream.get()->Seek(start, STREAM_SEEK_CUR, &size)) && size.HighPart == 0;
}

// Creates the folder |path| unless it is there, through the handle of its
// checked parent, and tells whether it is now a plain folder below plain
// folders.
bool MakePlainFolder(const wchar_t* path) {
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

// |path| made full against the working directory; empty when it cannot be.
std::wstring FullPathOf(const std::wstring& path) {
  return TextOfGrowingCall([&](wchar_t* buffer, DWORD size) {
    return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr);
  });
}

// The folder of the running updater, ending with a backslash: the install's
// own folder. Empty when the system cannot name it within MAX_PATH, where
// no client below it could be started either.
std::wstring UpdaterFolder() {
  wchar_t module[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return {};
  const std::wstring_view path(module, length);
  const size_t cut = path.find_last_of(L'\\');
  return cut == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, cut + 1));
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

  ComPtr<IShellLinkW> link;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(link.put()))) ||
      !link) {
    WriteDebugLog(L"Error: could not create instance of IID_IShellLink");
    return false;
  }

  // The shell started by explorer.exe gets no "-noupdate": the client then
  // runs as if the user had started it.
  const wchar_t* arguments = resultArguments.empty() ? L"" : resultArguments.c_str() + 1;
  link.get()->SetArguments(arguments);
  link.get()->SetPath(clientPath.c_str());
  link.get()->SetWorkingDirectory(runState.targetDir.c_str());
  link.get()->SetDescription(L"");

  ComPtr<IStream> stream;
  ULARGE_INTEGER size = {};
  const bool inMemory = SaveLinkToMemory(link.get(), stream, size);
  HGLOBAL memory = nullptr;
  const void* bytes = nullptr;
  if (inMemory && SUCCEEDED(::GetHGlobalFromStream(stream.get(), &memory)))
    bytes = ::GlobalLock(memory);
  const wchar_t* savedPlace = nullptr;
  for (const LinkPlace& place : kLinkPlaces) {
    if (bytes && SaveLinkAt(place, bytes, size.LowPart)) {
      savedPlace = place.file;
      break;
    }
  }
  if (bytes)
    ::GlobalUnlock(memory);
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

bool FullPathFits(const std::wstring& path, size_t limit) {
  if (path.empty())
    return false;
  // Asked without a buffer, the call gives the size that the full path
  // needs, its terminator included.
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  return needed != 0 && needed <= limit;
}

void LogLinkRefusal(std::wstring_view path, EntryCheck check) {
  const bool link = check != EntryCheck::Unreadable;
  std::wstring line =
      link ? L"Error: a link stands in the path '" : L"Error: could not check the path '";
  line.append(path);
  line += link ? L"', left alone" : L"' for links, left alone";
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
