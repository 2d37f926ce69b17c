#include "driver/client_launch.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "common/owners.h"
#include "diagnostics/diagnostics.h"
#include "common/run_state.h"

namespace updater {

namespace {

constexpr const wchar_t* kLinkPlaces[] = {L"kupdates\\temp\\temp.lnk",
                                          L"kupdates\\ready\\temp.lnk"};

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
    for (const wchar_t* place : kLinkPlaces) {
      if (SUCCEEDED(file.get()->Save(place, TRUE))) {
        savedPlace = place;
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

  const std::wstring clientPath = runState.targetDir + runState.clientExeName;
  if (!writeProtected || !LaunchThroughLink(clientPath, resultArguments)) {
    const std::wstring parameters = L"-noupdate" + resultArguments;
    ::ShellExecuteW(nullptr, nullptr, clientPath.c_str(), parameters.c_str(), nullptr,
                    SW_SHOWNORMAL);
  }
  WriteDebugLog(L"Executed '" + runState.clientExeName + L"', closing log and quitting..");
}

}  // namespace updater
