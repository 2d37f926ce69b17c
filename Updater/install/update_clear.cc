#include "install/update_clear.h"

#include <windows.h>
#include <shellapi.h>

#include "diagnostics/diagnostics.h"

namespace updater {

namespace {

constexpr size_t kSourceBufferLength = 4096;

}  // namespace

void FullyClearPath(const std::wstring& path) {
  // The shell takes a list of paths ended by an empty entry.
  wchar_t source[kSourceBufferLength] = {};
  const bool fits = path.size() + 2 <= kSourceBufferLength;
  if (fits)
    path.copy(source, path.size());

  WriteDebugLog(L"Fully clearing path '" + path + L"'..");
  if (!fits) {
    WriteDebugLog(L"Error: failed to clear path! :(");
    return;
  }

  SHFILEOPSTRUCTW operation = {};
  operation.hwnd = nullptr;
  operation.wFunc = FO_DELETE;
  operation.pFrom = source;
  operation.pTo = L"";
  operation.fFlags = FOF_NOERRORUI | FOF_NOCONFIRMATION | FOF_SILENT;
  operation.fAnyOperationsAborted = FALSE;
  operation.hNameMappings = nullptr;
  operation.lpszProgressTitle = L"";
  if (::SHFileOperationW(&operation) != 0)
    WriteDebugLog(L"Error: failed to clear path! :(");
}

void ClearUpdateFolder() {
  FullyClearPath(L"kupdates\\ready");
  FullyClearPath(L"kupdates\\temp");
  ::RemoveDirectoryW(L"kupdates");
}

}  // namespace updater
