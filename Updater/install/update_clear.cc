#include "install/update_clear.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <vector>

#include "common/owners.h"
#include "diagnostics/diagnostics.h"
#include "install/update_layout.h"
#include "common/link_check.h"

namespace updater {

namespace {

constexpr size_t kSourceBufferLength = 4096;

// The shell's delete builds each path below the folder, and the folder's
// own listing pattern (path + "\*"), in MAX_PATH buffers; a path that does
// not fit makes it go on with paths relative to the working directory,
// which deletes what lies there. Every path in a tree handed to it keeps
// this much room.
constexpr size_t kShellPatternRoom = 2;

// |relativePath| below the working directory as a "\\?\" path, which the
// system takes as it is: no length limit, trailing dots and spaces kept.
std::wstring ExactPath(const std::wstring& workDir, std::wstring_view relativePath) {
  std::wstring path =
      workDir.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + workDir.substr(2) : L"\\\\?\\" + workDir;
  if (path.back() != L'\\')
    path.push_back(L'\\');
  path.append(relativePath);
  return path;
}

// The files that a complete scan opened and found to be no links, sorted,
// so that the clearing can skip opening them again. Views into the plan,
// which outlives the clearing.
using CheckedFiles = std::vector<std::wstring_view>;

CheckedFiles SortedCheckedFiles(const std::vector<std::wstring>& files) {
  CheckedFiles sorted(files.begin(), files.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// True when the shell's delete may be handed |path|: a missing folder (the
// shell reports it), or one that holds no link, no name that Windows cannot
// address and no path without room in the shell's buffers. Stops at the
// first entry that is none of these.
bool IsPlainTree(const std::wstring& path, const CheckedFiles& checked) {
  switch (CheckPathHasNoLink(path)) {
    case PathCheck::Missing:
      return true;
    case PathCheck::Link:
    case PathCheck::Unreadable:
      return false;
    case PathCheck::Plain:
      break;
  }
  const size_t workDirLength = FullPathOf(L".").size();
  DWORD error = 0;
  return VisitTree(
      path,
      [&](const std::wstring& child, const WIN32_FIND_DATAW& entry) {
        if (!IsAddressableName(entry.cFileName) ||
            (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            workDirLength + 1 + child.size() + kShellPatternRoom >= MAX_PATH)
          return false;
        return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
               std::binary_search(checked.begin(), checked.end(), std::wstring_view(child)) ||
               CheckPathHasNoLink(child) == PathCheck::Plain;
      },
      error);
}

// |path| with the dots and spaces at the end of each part taken off.
std::wstring TrimmedParts(std::wstring_view path) {
  std::wstring trimmed;
  trimmed.reserve(path.size());
  for (const wchar_t c : path) {
    if (c == L'\\') {
      while (!trimmed.empty() && (trimmed.back() == L'.' || trimmed.back() == L' '))
        trimmed.pop_back();
    }
    trimmed.push_back(c);
  }
  while (!trimmed.empty() && (trimmed.back() == L'.' || trimmed.back() == L' '))
    trimmed.pop_back();
  return trimmed;
}

bool HasUnaddressablePart(std::wstring_view path) {
  for (size_t start = 0;;) {
    const size_t end = path.find(L'\\', start);
    if (!IsAddressableName(path.substr(start, end - start)))
      return true;
    if (end == std::wstring_view::npos)
      return false;
    start = end + 1;
  }
}

// True when |handle|, opened from the relative |path|, is the entry that the
// path names. Wine gives a final path without the dots and spaces that end
// a part, which Windows cannot address; such a path is compared without
// them, so a link there could only lead to a neighbour in the same folder.
bool HandleIsEntryAt(HANDLE handle, const std::wstring& path) {
  if (HandleIsNamedEntry(handle, path))
    return true;
  const std::wstring expected = ExpectedFinalPath(path);
  if (expected.empty() || !HasUnaddressablePart(path))
    return false;
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag)) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  return SameFinalPath(TrimmedParts(FinalPathOf(handle)), TrimmedParts(expected));
}

// Deletes the one entry at |path| (a folder only once it is empty) through
// a handle that names it: the link itself where the system opens a link as
// itself (Windows), else only an entry that is where its name says. The
// folder holding it must have been found to be no link. A link that opens
// as its target (Wine) is left and logged. True when the entry is gone.
// The shell deletes read-only files as well; the disposition does not, and
// where the read-only attribute is the file's permission (Wine as an
// ordinary user) the entry cannot even be opened for deletion. So the
// attribute goes first, and only from an entry that was found to be where
// its name says.
void ClearReadOnly(const std::wstring& workDir, const std::wstring& path) {
  const std::wstring exact = ExactPath(workDir, path);
  UniqueFile entry = OpenEntryAsItself(exact, FILE_READ_ATTRIBUTES);
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!entry ||
      !::GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof(tag)) ||
      !(tag.FileAttributes & FILE_ATTRIBUTE_READONLY) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !HandleIsEntryAt(entry.get(), path))
    return;
  ::SetFileAttributesW(exact.c_str(), tag.FileAttributes & ~FILE_ATTRIBUTE_READONLY);
}

bool RemoveEntry(const std::wstring& workDir, const std::wstring& path) {
  ClearReadOnly(workDir, path);
  UniqueFile entry = OpenEntryAsItself(ExactPath(workDir, path),
                                       DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (!entry) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof(tag)))
    return false;
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (!HandleIsEntryAt(entry.get(), path)) {
      WriteDebugLog(L"Error: link left in place '" + path + L"'");
      return false;
    }
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return ::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition,
                                      sizeof(disposition));
}

// True when the folder at |path| opens as itself: no link at it or above it.
bool IsPlainFolder(const std::wstring& workDir, const std::wstring& path) {
  UniqueFile folder = OpenEntryAsItself(ExactPath(workDir, path), FILE_READ_ATTRIBUTES);
  return folder && HandleIsEntryAt(folder.get(), path);
}

// Removes |path| and what it holds entry by entry, children first, without
// going below a link or deleting through one; what cannot be removed that
// way stays with the folders holding it. True when all of it is gone.
bool RemoveTreeAsFarAsSafe(const std::wstring& path) {
  const size_t cut = path.find_last_of(L'\\');
  if (cut != std::wstring::npos && CheckPathHasNoLink(path.substr(0, cut)) != PathCheck::Plain)
    return false;
  const std::wstring workDir = FullPathOf(L".");
  if (workDir.empty())
    return false;

  // Breadth-first, so that the entries taken in reverse come children
  // before their folders; only folders that open as themselves are listed.
  struct Entry {
    std::wstring path;
    bool listable;  // a folder as the listing shows it (the top: whatever it is)
  };
  std::vector<Entry> entries = {{path, true}};
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].listable)
      continue;
    const std::wstring folder = entries[i].path;
    if (!IsPlainFolder(workDir, folder))
      continue;
    WIN32_FIND_DATAW entry;
    UniqueFind listing(::FindFirstFileExW(ExactPath(workDir, folder + L"\\*").c_str(),
                                          FindExInfoStandard, &entry, FindExSearchNameMatch,
                                          nullptr, 0));
    if (!listing)
      continue;
    do {
      const std::wstring_view name = entry.cFileName;
      if (name != L"." && name != L"..")
        entries.push_back({folder + L"\\" + std::wstring(name),
                           (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                               !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)});
    } while (::FindNextFileW(listing.get(), &entry));
  }

  bool removed = true;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    removed = RemoveEntry(workDir, it->path) && removed;
  return removed &&
         ::GetFileAttributesW(ExactPath(workDir, path).c_str()) == INVALID_FILE_ATTRIBUTES;
}

bool ShellDelete(const wchar_t* source) {
  SHFILEOPSTRUCTW operation = {};
  operation.hwnd = nullptr;
  operation.wFunc = FO_DELETE;
  operation.pFrom = source;
  operation.pTo = L"";
  operation.fFlags = FOF_NOERRORUI | FOF_NOCONFIRMATION | FOF_SILENT;
  operation.fAnyOperationsAborted = FALSE;
  operation.hNameMappings = nullptr;
  operation.lpszProgressTitle = L"";
  return ::SHFileOperationW(&operation) == 0;
}

// FullyClearPath with the checked files already sorted.
void ClearPath(const std::wstring& path, const CheckedFiles& checked) {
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
  const bool cleared =
      IsPlainTree(path, checked) ? ShellDelete(source) : RemoveTreeAsFarAsSafe(path);
  if (!cleared)
    WriteDebugLog(L"Error: failed to clear path! :(");
}

}  // namespace

void FullyClearPath(const std::wstring& path, const std::vector<std::wstring>& checkedFiles) {
  ClearPath(path, SortedCheckedFiles(checkedFiles));
}

void ClearUpdateFolder(const std::vector<std::wstring>& checkedFiles) {
  const CheckedFiles checked = SortedCheckedFiles(checkedFiles);
  ClearPath(L"kupdates\\ready", checked);
  ClearPath(L"kupdates\\temp", checked);
  // Emptied by now unless something stays; a link standing for the whole
  // folder goes only as a link.
  if (CheckPathHasNoLink(L"kupdates") == PathCheck::Plain) {
    ::RemoveDirectoryW(L"kupdates");
  } else {
    const std::wstring workDir = FullPathOf(L".");
    if (!workDir.empty())
      RemoveEntry(workDir, L"kupdates");
  }
}

}  // namespace updater
