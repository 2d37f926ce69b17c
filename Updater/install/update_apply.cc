#include "install/update_apply.h"

#include "diagnostics/diagnostics.h"
#include "install/install.h"
#include "install/update_clear.h"
#include "install/update_layout.h"

namespace updater {

namespace {

bool CreatePlanDirectories(const UpdatePlan& plan) {
  for (const std::wstring& folder : plan.directories) {
    WriteDebugLog(L"Forcing dir '" + folder + L"'..");
    if (::CreateDirectoryW(folder.c_str(), nullptr))
      continue;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == 0) {
      WriteDebugLog(L"Already exists!");
      continue;
    }
    WriteDebugLog(L"Error: failed to create dir '" + folder + L"'..");
    ReportLogFailure(L"Failed to create directory", error);
    return false;
  }
  return true;
}

// One series of tries; true when the copy succeeded, else |error| holds the
// code of the last try.
bool CopyWithRetries(const std::wstring& source,
                     const std::wstring& destination,
                     const CopyRetryPolicy& policy,
                     DWORD& error) {
  for (int attempt = 0; attempt < policy.triesPerSeries; ++attempt) {
    if (::CopyFileW(source.c_str(), destination.c_str(), FALSE))
      return true;
    error = ::GetLastError();
    policy.pause(policy.context, policy.pauseMs);
  }
  return false;
}

bool CopyPlanFiles(const UpdatePlan& plan, const CopyRetryPolicy& policy) {
  for (size_t i = 0; i < plan.sources.size(); ++i) {
    const std::wstring& source = plan.sources[i];
    const std::wstring& destination = plan.destinations[i];
    for (;;) {
      if (DebugLogOpen())
        WriteDebugLog(L"Copying file '" + source + L"' to '" + destination + L"'..");
      DWORD error = 0;
      if (CopyWithRetries(source, destination, policy, error))
        break;
      const std::wstring text = FormatErrorText(
          L"Failed to update Kestrin :(\nCould not copy:\n" + source + L"\nTo:\n" + destination,
          error);
      WriteDebugLog(text);
      if (::MessageBoxW(nullptr, text.c_str(), L"Update error!", MB_ICONERROR | MB_RETRYCANCEL) !=
          IDRETRY)
        return false;
    }
  }
  return true;
}

}  // namespace

bool ApplyUpdate(const UpdatePlan& plan, const CopyRetryPolicy& policy) {
  if (!CreatePlanDirectories(plan) || !CopyPlanFiles(plan, policy)) {
    ClearUpdateFolder(plan.sources);
    return false;
  }
  WriteDebugLog(L"Update succeed! Clearing folder..");
  ClearUpdateFolder(plan.sources);
  return true;
}

bool InstallUpdate() {
  WriteDebugLog(L"Update started..");
  const UpdateLayout layout = LocateUpdateFolder();
  ReadVersionFile(layout.dataFolder);

  UpdatePlan plan;
  switch (ScanUpdateTree(layout, plan)) {
    case ScanOutcome::UpdateAbsent:
      return true;
    case ScanOutcome::ScanFailed:
      return false;
    case ScanOutcome::ScanComplete:
      break;
  }
  return ApplyUpdate(plan);
}

}  // namespace updater
