#include "common/work_dir.h"

#include <winternl.h>

#include <algorithm>
#include <deque>

#include "common/text.h"

namespace updater {

namespace {

AfterCheckHook afterCheckHook = nullptr;
void* afterCheckContext = nullptr;

// The working directory as the updater was started in it, and its final
// path. It is trusted as a whole: only what lies below it is checked. Both
// are looked up again whenever the current directory's name changes.
struct WorkDirNames {
  std::wstring exactPrefix;  // "\\?\" + full path + "\"
  std::wstring finalPath;    // final path + "\"
};

const WorkDirNames& CurrentWorkDir() {
  static std::wstring currentName;
  static WorkDirNames names;
  wchar_t name[MAX_PATH * 4];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH * 4, name);
  if (length == 0 || length >= MAX_PATH * 4) {
    currentName.clear();
    names = {};
    return names;
  }
  if (currentName == std::wstring_view(name, length) && !names.finalPath.empty())
    return names;
  currentName.assign(name, length);
  std::wstring full(currentName);
  if (full.back() != L'\\')
    full.push_back(L'\\');
  names.exactPrefix =
      full.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  UniqueFile directory(::CreateFileW(name, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  names.finalPath = directory ? FinalPathOf(directory.get()) : std::wstring();
  if (!names.finalPath.empty() && names.finalPath.back() != L'\\')
    names.finalPath.push_back(L'\\');
  return names;
}

bool IsUnaddressablePart(std::wstring_view part) {
  return !part.empty() && part != L"." && part != L".." &&
         (part.back() == L'.' || part.back() == L' ');
}

bool HasUnaddressablePart(std::wstring_view path) {
  for (size_t start = 0;;) {
    const size_t end = path.find(L'\\', start);
    if (IsUnaddressablePart(path.substr(start, end - start)))
      return true;
    if (end == std::wstring_view::npos)
      return false;
    start = end + 1;
  }
}

// |path| with the dots and spaces at the end of each part taken off.
std::wstring TrimmedParts(std::wstring_view path) {
  std::wstring trimmed;
  trimmed.reserve(path.size());
  const auto trim = [&] {
    while (!trimmed.empty() && (trimmed.back() == L'.' || trimmed.back() == L' '))
      trimmed.pop_back();
  };
  for (const wchar_t c : path) {
    if (c == L'\\')
      trim();
    trimmed.push_back(c);
  }
  trim();
  return trimmed;
}

// True when the open |handle| is the entry that |relativePath| names: its
// final path is the working directory's followed by the path. Windows opens
// a link itself (the caller sees its reparse attribute); Wine follows it,
// and then the final path names the target; a link higher up shows in the
// final path on both. Wine gives final paths without the dots and spaces
// that end a part, names Windows cannot address; such a path is compared
// without them, so a link there could only lead to a neighbour in the same
// folder.
bool IsAtItsName(HANDLE handle, std::wstring_view relativePath) {
  const std::wstring& base = CurrentWorkDir().finalPath;
  if (base.empty())
    return false;
  std::wstring expected = base;
  expected.append(relativePath);
  const std::wstring actual = FinalPathOf(handle);
  if (SameFinalPath(actual, expected))
    return true;
  return HasUnaddressablePart(relativePath) &&
         SameFinalPath(TrimmedParts(actual), TrimmedParts(expected));
}

// What the open |handle| is, the checks in the order of their cost. An
// open for deletion leaves out the count of names.
EntryCheck CheckOpenEntry(HANDLE handle,
                          std::wstring_view relativePath,
                          bool forDeletion,
                          WorkDirEntry& entry) {
  // A pipe or device (Wine opens a FIFO or a device node like a file, and a
  // read from it may block for good) is no entry of an update.
  if (::GetFileType(handle) != FILE_TYPE_DISK)
    return IsAtItsName(handle, relativePath) ? EntryCheck::Special : EntryCheck::Link;
  // FileAttributeTagInfo rather than GetFileInformationByHandle: the latter
  // also asks for the volume, which costs a millisecond under Wine.
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag)))
    return EntryCheck::Unreadable;
  entry.attributes = tag.FileAttributes;
  entry.isFolder = tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return IsAtItsName(handle, relativePath) ? EntryCheck::LinkAsItself : EntryCheck::Link;
  if (!entry.isFolder && !forDeletion) {
    // A second name of a file leads elsewhere as a link does: whatever is
    // done to this name is done to the other file too.
    FILE_STANDARD_INFO standard;
    if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof(standard)))
      return EntryCheck::Unreadable;
    if (standard.NumberOfLinks != 1)
      return EntryCheck::Link;
  }
  return IsAtItsName(handle, relativePath) ? EntryCheck::Plain : EntryCheck::Link;
}

bool KeepsHandle(EntryCheck check, bool forDeletion) {
  return check == EntryCheck::Plain ||
         (forDeletion && (check == EntryCheck::Special || check == EntryCheck::LinkAsItself));
}

// Finishes an open: checks the handle and keeps it only when it passed.
void Settle(WorkDirEntry& entry,
            HANDLE opened,
            DWORD openError,
            std::wstring_view relativePath,
            bool forDeletion = false) {
  entry.handle.reset(opened);
  if (!entry.handle) {
    entry.error = openError;
    entry.check = (openError == ERROR_FILE_NOT_FOUND || openError == ERROR_PATH_NOT_FOUND)
                      ? EntryCheck::Missing
                      : EntryCheck::Unreadable;
    return;
  }
  entry.check = CheckOpenEntry(entry.handle.get(), relativePath, forDeletion, entry);
  if (!KeepsHandle(entry.check, forDeletion)) {
    entry.handle.reset();
    return;
  }
  if (afterCheckHook)
    afterCheckHook(afterCheckContext, relativePath);
}

// Opens |openPath| and checks that it is the entry |relativePath| names
// (the two differ where a part can only be opened by its short name).
WorkDirEntry OpenExact(std::wstring_view relativePath,
                       DWORD access,
                       DWORD share,
                       bool forDeletion = false,
                       std::wstring_view openPath = {}) {
  WorkDirEntry entry;
  const std::wstring exact = ExactWorkDirPath(openPath.empty() ? relativePath : openPath);
  if (exact.empty()) {
    entry.check = EntryCheck::Unreadable;
    entry.error = ERROR_PATH_NOT_FOUND;
    return entry;
  }
  const HANDLE opened =
      ::CreateFileW(exact.c_str(), access, share, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const DWORD error = opened == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  Settle(entry, opened, error, relativePath, forDeletion);
  return entry;
}

// NtCreateFile, which alone creates or opens a name relative to an open
// folder: the folder that was checked is the one the file goes into.
using NtCreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE,
                                              ACCESS_MASK,
                                              POBJECT_ATTRIBUTES,
                                              PIO_STATUS_BLOCK,
                                              PLARGE_INTEGER,
                                              ULONG,
                                              ULONG,
                                              ULONG,
                                              ULONG,
                                              PVOID,
                                              ULONG);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS);

constexpr ULONG kFileOpen = 1;    // FILE_OPEN
constexpr ULONG kFileCreate = 2;  // FILE_CREATE
constexpr ULONG kFileOpenIf = 3;  // FILE_OPEN_IF
constexpr ULONG kDirectoryFile = 0x1;
constexpr ULONG kNonDirectoryFile = 0x40;
constexpr ULONG kSynchronousIoNonAlert = 0x20;
constexpr ULONG kOpenReparsePoint = 0x200000;

// Opens or creates the file (or with |directory|, the folder) |name| in
// |folder|; on failure gives no handle and the Win32 code in |error|.
HANDLE OpenInFolder(HANDLE folder,
                    std::wstring_view name,
                    DWORD access,
                    ULONG disposition,
                    DWORD& error,
                    bool directory = false) {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto create = ntdll ? reinterpret_cast<NtCreateFileFunction>(
                                  reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtCreateFile")))
                            : nullptr;
  const auto toDosError =
      ntdll ? reinterpret_cast<RtlNtStatusToDosErrorFunction>(
                  reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")))
            : nullptr;
  if (!create || !toDosError || name.size() > 32767) {
    error = ERROR_PROC_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING unicodeName;
  unicodeName.Buffer = const_cast<PWSTR>(name.data());
  unicodeName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  unicodeName.MaximumLength = unicodeName.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicodeName, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK status = {};
  HANDLE file = nullptr;
  const NTSTATUS result = create(
      &file, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
      disposition,
      (directory ? kDirectoryFile : kNonDirectoryFile) | kSynchronousIoNonAlert | kOpenReparsePoint,
      nullptr, 0);
  if (result < 0) {
    error = toDosError(result);
    return INVALID_HANDLE_VALUE;
  }
  error = 0;
  return file;
}

}  // namespace

void SetAfterCheckHook(AfterCheckHook hook, void* context) {
  afterCheckHook = hook;
  afterCheckContext = context;
}

std::wstring ExactWorkDirPath(std::wstring_view relativePath) {
  const std::wstring& prefix = CurrentWorkDir().exactPrefix;
  if (prefix.empty())
    return {};
  std::wstring exact = prefix;
  exact.append(relativePath);
  return exact;
}

WorkDirEntry OpenWorkDirEntry(std::wstring_view relativePath, DWORD access, DWORD share) {
  return OpenExact(relativePath, access, share);
}

EntryCheck CheckWorkDirPath(std::wstring_view relativePath) {
  return OpenWorkDirEntry(relativePath).check;
}

WorkDirEntry OpenWorkDirEntryForDeletion(std::wstring_view relativePath,
                                         std::wstring_view openPath) {
  constexpr DWORD kAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  WorkDirEntry entry = OpenExact(relativePath, kAccess, kShareAll, true, openPath);
  if (entry.check != EntryCheck::Unreadable || entry.error != ERROR_ACCESS_DENIED)
    return entry;
  // Under Wine, as an ordinary user, the read-only attribute is the file's
  // permission: the attributes cannot be written through a handle. The
  // name is used for that alone, and only for an entry that has just passed
  // its check; the deletion itself goes through the checked handle.
  entry = OpenExact(relativePath, DELETE | FILE_READ_ATTRIBUTES, kShareAll, true, openPath);
  if (entry.check == EntryCheck::Plain && (entry.attributes & FILE_ATTRIBUTE_READONLY)) {
    const std::wstring exact = ExactWorkDirPath(openPath.empty() ? relativePath : openPath);
    if (::SetFileAttributesW(exact.c_str(), entry.attributes & ~FILE_ATTRIBUTE_READONLY))
      entry.attributes &= ~FILE_ATTRIBUTE_READONLY;
  }
  return entry;
}

bool DeleteWorkDirEntry(WorkDirEntry& entry) {
  if (!entry.handle)
    return false;
  if (entry.attributes & FILE_ATTRIBUTE_READONLY) {
    // The disposition does not delete a read-only file; the shell did.
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = entry.attributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0)
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(entry.handle.get(), FileBasicInfo, &basic, sizeof(basic));
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  const bool marked = ::SetFileInformationByHandle(entry.handle.get(), FileDispositionInfo,
                                                   &disposition, sizeof(disposition));
  entry.handle.reset();
  return marked;
}

WorkDirEntry CreateOrEmptyWorkDirFile(const WorkDirEntry& folder,
                                      std::wstring_view folderPath,
                                      std::wstring_view name,
                                      DWORD access) {
  WorkDirEntry file;
  std::wstring relativePath(folderPath);
  relativePath.push_back(L'\\');
  relativePath.append(name);
  if (folder.check != EntryCheck::Plain || !folder.isFolder) {
    file.check = folder.check == EntryCheck::Plain ? EntryCheck::Link : folder.check;
    file.error = kLinkAtNameError;
    return file;
  }
  // Reading the attributes is what the checks of the entry need.
  access |= FILE_READ_ATTRIBUTES;
  DWORD error = 0;
  HANDLE opened = OpenInFolder(folder.handle.get(), name, access, kFileCreate, error);
  const bool created = opened != INVALID_HANDLE_VALUE;
  if (!created) {
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      file.check = EntryCheck::Unreadable;
      file.error = error;
      return file;
    }
    opened = OpenInFolder(folder.handle.get(), name, access, kFileOpen, error);
  }
  Settle(file, opened, error, relativePath);
  if (file.check != EntryCheck::Plain) {
    if (file.check == EntryCheck::Link || file.check == EntryCheck::LinkAsItself ||
        file.check == EntryCheck::Special)
      file.error = kLinkAtNameError;
    return file;
  }
  if (!created && !::SetEndOfFile(file.handle.get())) {
    file.error = ::GetLastError();
    file.check = EntryCheck::Unreadable;
    file.handle.reset();
  }
  return file;
}

WorkDirEntry CreateWorkDirFolder(std::wstring_view relativePath) {
  constexpr DWORD kAccess = FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | FILE_ADD_FILE |
                            FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE;
  const size_t cut = relativePath.find_last_of(L'\\');
  if (cut == std::wstring_view::npos) {
    // Directly in the working directory, which is trusted.
    const std::wstring exact = ExactWorkDirPath(relativePath);
    if (!exact.empty())
      ::CreateDirectoryW(exact.c_str(), nullptr);  // an existing one is checked below
    return OpenWorkDirEntry(relativePath, kAccess);
  }
  // Made through the handle of the checked parent, so that a parent
  // swapped since is not written to.
  const WorkDirEntry parent = OpenWorkDirEntry(relativePath.substr(0, cut), kAccess);
  WorkDirEntry folder;
  if (parent.check != EntryCheck::Plain || !parent.isFolder) {
    folder.check = parent.check == EntryCheck::Plain ? EntryCheck::Link : parent.check;
    folder.error = parent.error;
    return folder;
  }
  DWORD error = 0;
  const HANDLE opened = OpenInFolder(parent.handle.get(), relativePath.substr(cut + 1), kAccess,
                                     kFileOpenIf, error, true);
  Settle(folder, opened, error, relativePath);
  return folder;
}

DWORD ListWorkDirFolder(const WorkDirEntry& folder, std::vector<ListedEntry>& entries) {
  entries.clear();
  if (folder.check != EntryCheck::Plain || !folder.isFolder)
    return ERROR_DIRECTORY;
  // One buffer for the whole run: a listing returns many entries per call.
  alignas(8) static unsigned char buffer[64 * 1024];
  FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(folder.handle.get(), request, buffer, sizeof(buffer))) {
      const DWORD error = ::GetLastError();
      return error == ERROR_NO_MORE_FILES ? 0 : error;
    }
    request = FileIdBothDirectoryInfo;
    for (size_t offset = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        entries.push_back({std::wstring(name), info->FileAttributes,
                           std::wstring(info->ShortName, info->ShortNameLength / sizeof(wchar_t))});
      }
      if (info->NextEntryOffset == 0)
        break;
      offset += info->NextEntryOffset;
    }
  }
}

WalkResult WalkWorkDirTree(const std::wstring& root,
                           DWORD access,
                           WalkVisitor visit,
                           void* context) {
  WalkResult result;
  const DWORD folderAccess = access | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
  // Each folder with the path it is opened by.
  struct Queued {
    std::wstring path;
    std::wstring openPath;
  };
  std::deque<Queued> folders = {{root, root}};
  std::vector<ListedEntry> entries;
  while (!folders.empty()) {
    const Queued folderNames = std::move(folders.front());
    folders.pop_front();
    const std::wstring& folderPath = folderNames.path;
    {
      WalkItem entering{WalkItem::Entering, folderPath, folderNames.openPath, {}, 0, nullptr};
      WalkStep step = visit(context, entering);
      if (step == WalkStep::Stop)
        return result;
      if (step == WalkStep::Skip)
        continue;
      WorkDirEntry folder =
          OpenExact(folderPath, folderAccess, kShareAll, false, folderNames.openPath);
      WalkItem opened{WalkItem::Opened, folderPath, folderNames.openPath, {}, 0, &folder};
      step = visit(context, opened);
      if (step == WalkStep::Stop)
        return result;
      if (step == WalkStep::Skip || folder.check != EntryCheck::Plain)
        continue;
      if (!folder.isFolder) {
        result.error = ERROR_DIRECTORY;
        return result;
      }
      const DWORD error = ListWorkDirFolder(folder, entries);
      if (error != 0) {
        result.error = error;
        return result;
      }
    }
    for (const ListedEntry& listed : entries) {
      std::wstring path;
      path.reserve(folderPath.size() + 1 + listed.name.size());
      path.append(folderPath).push_back(L'\\');
      path.append(listed.name);
      std::wstring openPath = folderNames.openPath + L"\\" + OpenableName(listed);
      WalkItem item{WalkItem::Listed, path, openPath, listed.name, listed.attributes, nullptr};
      WalkStep step = visit(context, item);
      if (step == WalkStep::Stop)
        return result;
      if (step == WalkStep::Skip)
        continue;
      if (listed.attributes & FILE_ATTRIBUTE_DIRECTORY) {
        folders.push_back({std::move(path), std::move(openPath)});
        continue;
      }
      WorkDirEntry file = OpenExact(path, access, kShareAll, false, openPath);
      item.stage = WalkItem::Opened;
      item.entry = &file;
      step = visit(context, item);
      if (step == WalkStep::Stop)
        return result;
      // An entry that the listing showed as a file but that opens as a
      // folder is entered as a folder.
      if (step == WalkStep::Continue && file.check == EntryCheck::Plain && file.isFolder)
        folders.push_back({std::move(path), std::move(openPath)});
    }
  }
  result.complete = true;
  return result;
}

std::wstring OpenableName(const ListedEntry& entry) {
  // Characters that no Win32 path may hold; a Unix name can (Wine lists it
  // as it is), and only its short name opens it.
  constexpr std::wstring_view kUnopenable = L"*?\"<>|\\/";
  const bool unopenable =
      entry.name.find_first_of(kUnopenable) != std::wstring::npos ||
      std::any_of(entry.name.begin(), entry.name.end(), [](wchar_t c) { return c < 0x20; });
  return unopenable && !entry.shortName.empty() ? entry.shortName : entry.name;
}

namespace {

// The object name of |handle| where the system gives it as a DOS path
// ("\??\C:\..."): Wine does, and its GetFinalPathNameByHandleW stops at
// MAX_PATH. Windows names a device there, which is not taken.
std::wstring DosObjectNameOf(HANDLE handle) {
  using NtQueryObjectFunction = NTSTATUS(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto query = ntdll ? reinterpret_cast<NtQueryObjectFunction>(
                                 reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryObject")))
                           : nullptr;
  if (!query)
    return {};
  constexpr int kObjectNameInformation = 1;
  // Names are at most 32767 characters; the record comes first.
  static std::vector<unsigned char> buffer(sizeof(UNICODE_STRING) + 65536 + 16);
  ULONG length = 0;
  if (query(handle, kObjectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
            &length) < 0)
    return {};
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  const std::wstring_view text(name->Buffer, name->Length / sizeof(wchar_t));
  if (text.substr(0, 4) != L"\\??\\")
    return {};
  return std::wstring(text.substr(4));
}

}  // namespace

std::wstring FinalPathOf(HANDLE handle) {
  const std::wstring path = TextOfGrowingCall([&](wchar_t* buffer, DWORD size) {
    return ::GetFinalPathNameByHandleW(handle, buffer, size,
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
  return path.empty() ? DosObjectNameOf(handle) : StripLongPathPrefix(path);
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

}  // namespace updater
