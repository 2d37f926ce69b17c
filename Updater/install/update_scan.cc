#include "install/update_scan.h"

#include <windows.h>

#include <deque>

#include "common/owners.h"
#include "common/text.h"
#include "diagnostics/diagnostics.h"
#include "common/run_state.h"
#include "install/update_clear.h"

namespace updater {

namespace {

constexpr std::wstring_view kDefaultClientExeName = L"Kestrin.exe";

struct ScanContext {
  const UpdateLayout& layout;
  UpdatePlan& plan;
  std::deque<std::wstring>& queue;
  size_t relativeStart;  // length of updateRoot plus its backslash
};

ScanOutcome FailScan(std::wstring_view logLine, std::wstring_view boxText, DWORD code) {
  WriteDebugLog(logLine);
  ReportLogFailure(boxText, code);
  ClearUpdateFolder();
  return ScanOutcome::ScanFailed;
}

// Applies the rules to one listed entry. Returns false when the update must
// be rejected (the updater rule).
bool HandleEntry(ScanContext& scan, const std::wstring& folder, const WIN32_FIND_DATAW& entry) {
  const std::wstring_view name = entry.cFileName;
  std::wstring path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder).push_back(L'\\');
  path.append(name);

  if (path == scan.layout.dataFolder) {
    WriteDebugLog(L"Skipped 'kdata' path '" + path + L"'");
    return true;
  }

  if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (name == L"." || name == L"..")
      return true;
    if (DebugLogOpen())
      WriteDebugLog(L"Added dir '" + path + L"' in update tree..");
    scan.queue.push_back(std::move(path));
    return true;
  }

  const std::wstring_view relative = std::wstring_view(path).substr(scan.relativeStart);
  std::wstring destination = runState.targetDir;
  destination.append(relative);

  if (EqualsIgnoringAsciiCase(destination, runState.updaterPath)) {
    WriteDebugLog(L"Error: bad update, has Updater.exe! '" + destination + L"' equal '" +
                  runState.updaterPath + L"'");
    return false;
  }
  if (runState.clientExeName != kDefaultClientExeName &&
      EqualsIgnoringAsciiCase(destination,
                              runState.targetDir + std::wstring(kDefaultClientExeName))) {
    std::wstring renamed = runState.targetDir + runState.clientExeName;
    WriteDebugLog(L"Target binary found: '" + destination + L"', changing to '" + renamed + L"'");
    destination = std::move(renamed);
  }
  if (EqualsIgnoringAsciiCase(path, scan.layout.readyMarker)) {
    WriteDebugLog(L"Skipped ready file '" + path + L"'");
    return true;
  }
  if (DebugLogOpen())
    WriteDebugLog(L"Added file '" + path + L"' to be copied to '" + destination + L"'");
  scan.plan.sources.push_back(std::move(path));
  scan.plan.destinations.push_back(std::move(destination));
  return true;
}

}  // namespace

ScanOutcome ScanUpdateTree(const UpdateLayout& layout, UpdatePlan& plan) {
  std::deque<std::wstring> queue;
  queue.push_back(layout.updateRoot);
  ScanContext scan{layout, plan, queue, layout.updateRoot.size() + 1};

  while (!queue.empty()) {
    const std::wstring folder = std::move(queue.front());
    queue.pop_front();

    if (folder.size() > layout.updateRoot.size() + 1) {
      std::wstring target = runState.targetDir;
      target.append(std::wstring_view(folder).substr(scan.relativeStart)).push_back(L'\\');
      if (DebugLogOpen())
        WriteDebugLog(L"Parsing dir '" + target + L"' in update tree..");
      plan.directories.push_back(std::move(target));
    }

    const std::wstring pattern = folder + L"\\*";
    WIN32_FIND_DATAW entry;
    UniqueFind listing(::FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &entry,
                                          FindExSearchNameMatch, nullptr, 0));
    if (!listing) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_PATH_NOT_FOUND)
        return ScanOutcome::UpdateAbsent;
      return FailScan(L"Error: failed to find update files :(", L"Failed to find update files",
                      error);
    }

    for (;;) {
      if (!HandleEntry(scan, folder, entry)) {
        listing.reset();
        ClearUpdateFolder();
        return ScanOutcome::ScanFailed;
      }
      if (!::FindNextFileW(listing.get(), &entry)) {
        const DWORD error = ::GetLastError();
        if (error == 0 || error == ERROR_NO_MORE_FILES)
          break;
        listing.reset();
        return FailScan(L"Error: failed to find next update file :(",
                        L"Failed to find next update file", error);
      }
    }
  }
  return ScanOutcome::ScanComplete;
}

}  // namespace updater
