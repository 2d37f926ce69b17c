#include "common/link_check.h"

#include "common/owners.h"

namespace updater {

namespace {

// The final path of the current directory, ending without a backslash (but
// for a drive root). The working directory is where the updater was started
// and is trusted as a whole: only what lies below it is checked. It is
// looked up again whenever the current directory's name changes.
const std::wstring& WorkingDirectoryFinalPath() {
  static std::wstring currentName;
  static std::wstring finalPath;
  wchar_t name[MAX_PATH * 4];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH * 4, name);
  if (length == 0 || length >= MAX_PATH * 4) {
    finalPath.clear();
    currentName.clear();
    return finalPath;
  }
  if (currentName != std::wstring_view(name, length) || finalPath.empty()) {
    currentName.assign(name, length);
    UniqueFile directory(::CreateFileW(
        name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    finalPath = directory ? FinalPathOf(directory.get()) : std::wstring();
  }
  return finalPath;
}

}  // namespace

std::wstring FinalPathOf(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0)
      return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(length);  // |length| counts the terminator when the buffer was short
  }
  return StripLongPathPrefix(path);
}

std::wstring StripLongPathPrefix(std::wstring_view path) {
  if (path.substr(0, 8) == L"\\\\?\\UNC\\")
    return L"\\\\" + std::wstring(path.substr(8));
  if (path.substr(0, 4) == L"\\\\?\\")
    return std::wstring(path.substr(4));
  return std::wstring(path);
}

bool SameFinalPath(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring ExpectedFinalPath(std::wstring_view relativePath) {
  const std::wstring& base = WorkingDirectoryFinalPath();
  if (base.empty())
    return {};
  std::wstring expected = base;
  if (expected.back() != L'\\')
    expected.push_back(L'\\');
  expected.append(relativePath);
  return expected;
}

bool HandleIsNamedEntry(HANDLE handle, std::wstring_view relativePath) {
  // FileAttributeTagInfo rather than GetFileInformationByHandle: the latter
  // also asks for the volume, which costs a millisecond a file under Wine.
  FILE_ATTRIBUTE_TAG_INFO information;
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &information,
                                      sizeof(information)))
    return false;
  // Opened with FILE_FLAG_OPEN_REPARSE_POINT, Windows gives the link itself.
  if (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return false;
  // Wine follows the link even so; the handle then names its target.
  const std::wstring expected = ExpectedFinalPath(relativePath);
  return !expected.empty() && SameFinalPath(FinalPathOf(handle), expected);
}

PathCheck CheckPathHasNoLink(std::wstring_view relativePath) {
  const std::wstring path(relativePath);
  UniqueFile entry(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!entry) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return PathCheck::Missing;
    return PathCheck::Unreadable;
  }
  return HandleIsNamedEntry(entry.get(), relativePath) ? PathCheck::Plain : PathCheck::Link;
}

}  // namespace updater
