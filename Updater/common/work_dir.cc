#include "common/work_dir.h"

#include <winternl.h>

#include <deque>
#include <utility>

#include "common/text.h"

namespace updater {

namespace {

AfterCheckHookForTesting afterCheckHook;
OpenByIdForTesting openByIdSeam;
ListedIdsForTesting listedIdsSeam;

// The calls of ntdll that alone open a name, or an id, relative to an open
// folder, and ask a folder's listing for one name. Looked up at run time,
// so that the image's imports stay those of kernel32.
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
using NtQueryDirectoryFileFunction = NTSTATUS(NTAPI*)(HANDLE,
                                                      HANDLE,
                                                      PVOID,
                                                      PVOID,
                                                      PIO_STATUS_BLOCK,
                                                      PVOID,
                                                      ULONG,
                                                      int,
                                                      BOOLEAN,
                                                      PUNICODE_STRING,
                                                      BOOLEAN);
using NtQueryInformationFileFunction =
    NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS);

struct NtCalls {
  NtCreateFileFunction create = nullptr;
  NtQueryDirectoryFileFunction queryDirectory = nullptr;
  NtQueryInformationFileFunction queryInformation = nullptr;
  RtlNtStatusToDosErrorFunction toDosError = nullptr;
  bool ok() const { return create && queryDirectory && queryInformation && toDosError; }
};

template <typename Function>
Function Look(HMODULE module, const char* name) {
  return module
             ? reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)))
             : nullptr;
}

const NtCalls& Nt() {
  static const NtCalls calls = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    NtCalls found;
    found.create = Look<NtCreateFileFunction>(ntdll, "NtCreateFile");
    found.queryDirectory = Look<NtQueryDirectoryFileFunction>(ntdll, "NtQueryDirectoryFile");
    found.queryInformation = Look<NtQueryInformationFileFunction>(ntdll, "NtQueryInformationFile");
    found.toDosError = Look<RtlNtStatusToDosErrorFunction>(ntdll, "RtlNtStatusToDosError");
    return found;
  }();
  return calls;
}

constexpr ULONG kFileOpen = 1;    // FILE_OPEN
constexpr ULONG kFileCreate = 2;  // FILE_CREATE
constexpr ULONG kDirectoryFile = 0x1;
constexpr ULONG kNonDirectoryFile = 0x40;
constexpr ULONG kSynchronousIoNonAlert = 0x20;
constexpr ULONG kOpenByFileId = 0x2000;
constexpr ULONG kOpenReparsePoint = 0x200000;
constexpr int kFileInternalInformation = 6;
constexpr int kFileIdBothDirectoryInformation = 37;
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE;

// Opens |name| in |folder|: a name (for an empty one, the folder itself
// again) or, with kOpenByFileId in |options|, the eight bytes of an id.
// Never a link at it where the system opens links as themselves. On
// failure gives no handle and the Win32 code in |error|; |ntStatus|, when
// given, receives the system's own status, success or failure.
HANDLE OpenRelative(HANDLE folder,
                    const void* name,
                    size_t bytes,
                    DWORD access,
                    DWORD share,
                    ULONG disposition,
                    ULONG options,
                    DWORD& error,
                    NTSTATUS* ntStatus = nullptr) {
  const NtCalls& nt = Nt();
  if (!nt.ok() || bytes > 65534) {
    error = ERROR_PROC_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING unicodeName;
  unicodeName.Buffer = static_cast<PWSTR>(const_cast<void*>(name));
  unicodeName.Length = static_cast<USHORT>(bytes);
  unicodeName.MaximumLength = unicodeName.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicodeName, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK status = {};
  HANDLE file = nullptr;
  const NTSTATUS result = nt.create(
      &file, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      disposition, options | kSynchronousIoNonAlert | kOpenReparsePoint, nullptr, 0);
  if (ntStatus)
    *ntStatus = result;
  if (result < 0) {
    error = nt.toDosError(result);
    return INVALID_HANDLE_VALUE;
  }
  error = 0;
  return file;
}

HANDLE OpenByName(HANDLE folder,
                  std::wstring_view name,
                  DWORD access,
                  DWORD share,
                  ULONG disposition,
                  ULONG options,
                  DWORD& error) {
  return OpenRelative(folder, name.data(), name.size() * sizeof(wchar_t), access, share,
                      disposition, options, error);
}

// The id that |handle|'s file system gives it (FileInternalInformation,
// the number a listing shows as FileId); 0 when it gives none.
uint64_t FileIdOf(HANDLE handle) {
  IO_STATUS_BLOCK status = {};
  LARGE_INTEGER id = {};
  if (Nt().queryInformation(handle, &status, &id, sizeof(id), kFileInternalInformation) < 0)
    return 0;
  return static_cast<uint64_t>(id.QuadPart);
}

// The record of a listing's entry |info|.
ListedEntry ListedOf(const FILE_ID_BOTH_DIR_INFO& info) {
  return {std::wstring(info.FileName, info.FileNameLength / sizeof(wchar_t)), info.FileAttributes,
          std::wstring(info.ShortName, info.ShortNameLength / sizeof(wchar_t)), ListedFileId(info)};
}

// ---- Volumes that do not open by id.

// The statuses by which a file system refuses an open by id as such: FAT's
// and exFAT's drivers and virtual machines' shared folders give
// STATUS_NOT_IMPLEMENTED, network redirectors STATUS_NOT_SUPPORTED,
// STATUS_INVALID_PARAMETER or STATUS_INVALID_DEVICE_REQUEST (Win32:
// ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED, ERROR_INVALID_PARAMETER).
bool RefusesOpenById(NTSTATUS status) {
  constexpr NTSTATUS kRefusals[] = {
      static_cast<NTSTATUS>(0xC0000002),  // STATUS_NOT_IMPLEMENTED
      static_cast<NTSTATUS>(0xC00000BB),  // STATUS_NOT_SUPPORTED
      static_cast<NTSTATUS>(0xC000000D),  // STATUS_INVALID_PARAMETER
      static_cast<NTSTATUS>(0xC0000010),  // STATUS_INVALID_DEVICE_REQUEST
  };
  for (const NTSTATUS refusal : kRefusals) {
    if (status == refusal)
      return true;
  }
  return false;
}

// A volume of this run that refused an open by id, by its serial number
// (none where the system gives none: Wine on a tmpfs). The volume's own
// flag (FILE_SUPPORTS_OPEN_BY_FILE_ID) is not asked: Wine leaves it out
// and opens by id all the same, and a redirector may claim it and refuse.
struct VolumeByName {
  bool hasSerial;
  ULONG serial;
};

// Few volumes hold a working directory; one beyond these pays its refused
// open again on every entry and still falls back.
constexpr int kVolumesByName = 8;
struct VolumesByName {
  VolumeByName volumes[kVolumesByName];
  int count = 0;
  int noticesDue = 0;  // log lines not taken yet, one per volume
};
VolumesByName volumesByName;

// The serial number of the volume that holds |folder|; false when the
// system gives none.
bool VolumeSerialOf(HANDLE folder, ULONG& serial) {
  using QueryVolumeFunction = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);
  static const auto query =
      Look<QueryVolumeFunction>(::GetModuleHandleW(L"ntdll.dll"), "NtQueryVolumeInformationFile");
  constexpr int kFileFsVolumeInformation = 1;
  // FILE_FS_VOLUME_INFORMATION: the time, the serial, the label's length,
  // whether it has objects, and the label, taken short.
  struct {
    LARGE_INTEGER creationTime;
    ULONG serial;
    ULONG labelLength;
    BOOLEAN supportsObjects;
    WCHAR label[64];
  } info = {};
  IO_STATUS_BLOCK status = {};
  if (!query)
    return false;
  const NTSTATUS result = query(folder, &status, &info, sizeof(info), kFileFsVolumeInformation);
  // A label longer than the buffer still gives the serial.
  if (result < 0 && result != static_cast<NTSTATUS>(0x80000005))  // STATUS_BUFFER_OVERFLOW
    return false;
  serial = info.serial;
  return true;
}

// The record of |folder|'s volume in the table, or null.
const VolumeByName* RecordOf(HANDLE folder) {
  ULONG serial = 0;
  const bool hasSerial = VolumeSerialOf(folder, serial);
  for (int i = 0; i < volumesByName.count; ++i) {
    const VolumeByName& volume = volumesByName.volumes[i];
    if (volume.hasSerial == hasSerial && (!hasSerial || volume.serial == serial))
      return &volume;
  }
  return nullptr;
}

// True when the volume of |folder| has refused an open by id this run.
// Until one has, nothing is asked: volumes that open by id see the opens
// they always saw.
bool OpensByNameOnly(HANDLE folder) {
  return volumesByName.count != 0 && RecordOf(folder);
}

// Records that the volume of |folder| refused an open by id, and that its
// log line is due.
void NoteOpensByNameOnly(HANDLE folder) {
  if (RecordOf(folder) || volumesByName.count == kVolumesByName)
    return;
  VolumeByName& volume = volumesByName.volumes[volumesByName.count++];
  volume.hasSerial = VolumeSerialOf(folder, volume.serial);
  ++volumesByName.noticesDue;
}

// An entry that was not opened: what stood in the way and its code.
WorkDirEntry NotOpened(EntryCheck check, DWORD error) {
  WorkDirEntry entry;
  entry.check = check;
  entry.error = error;
  return entry;
}

bool IsExistsCode(DWORD error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// The working directory as the updater was started in it: opened once by
// its name and trusted as a whole; only what lies below it is checked. It
// is opened again only when the current directory's name changes, which
// the updater never does (tests enter folders of their own).
struct WorkDirRoot {
  std::wstring currentName;
  WorkDirFolder folder;
  std::wstring finalPath;  // final path + "\"
};

const WorkDirRoot& Root() {
  static WorkDirRoot root;
  wchar_t name[MAX_PATH * 4];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH * 4, name);
  if (length == 0 || length >= MAX_PATH * 4) {
    root = {};
    return root;
  }
  if (root.folder && root.currentName == std::wstring_view(name, length))
    return root;
  root = {};
  root.currentName.assign(name, length);
  auto entry = std::make_shared<WorkDirEntry>();
  entry->handle.reset(::CreateFileW(name, kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!entry->handle)
    return root;
  entry->check = EntryCheck::Plain;
  entry->isFolder = true;
  entry->attributes = FILE_ATTRIBUTE_DIRECTORY;
  entry->fileId = FileIdOf(entry->handle.get());
  root.finalPath = FinalPathOf(entry->handle.get());
  if (!root.finalPath.empty() && root.finalPath.back() != L'\\')
    root.finalPath.push_back(L'\\');
  root.folder = std::move(entry);
  return root;
}

// True when the final path of |handle| is the working directory's
// followed by |relativePath|. Under Wine a file link is listed as its
// target (with the target's id), and only the handle's final path, the
// name Wine recorded for it, shows a link that stays in place. Wine gives
// final paths without the dots and spaces that end a part, names Windows
// cannot address; such a path is compared without them.
bool IsAtItsName(HANDLE handle, std::wstring_view relativePath) {
  const std::wstring& base = Root().finalPath;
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

// How an open was made, which decides what its check can rely on.
struct OpenWay {
  uint64_t listedId = 0;  // the id the handle must have; 0: none to compare
  DWORD listedAttributes = 0;
  bool byName = false;  // opened by its name: a link there may have been followed
  bool forDeletion = false;
  std::wstring_view path;  // relative to the working directory
};

// False when the attributes and id read from the open handle show another
// object than the one listed.
bool MatchesListing(const OpenWay& way, const WorkDirEntry& entry) {
  // Another object than the one listed: the name was swapped since the
  // listing, or the open followed a link.
  if (way.listedId != 0 && entry.fileId != way.listedId)
    return false;
  // Listed as a link, opened as something else: the open followed it (Wine
  // lists a folder link so, and finds its target by its id where the
  // target lies below the folder).
  return !((way.listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           !(entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT));
}

// Plain when the open file |handle| has no other name. A second name of a
// file leads elsewhere as a link does: whatever is done to this name is
// done to the other file too. The same answer gives the file's size.
EntryCheck CheckSingleName(HANDLE handle, WorkDirEntry& entry) {
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof(standard)))
    return EntryCheck::Unreadable;
  entry.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  return standard.NumberOfLinks != 1 ? EntryCheck::Link : EntryCheck::Plain;
}

// What the open |handle| is, the checks in the order of their cost.
EntryCheck CheckOpenEntry(HANDLE handle, const OpenWay& way, WorkDirEntry& entry) {
  // An open by id needs no name, but an entry to be deleted is asked for
  // its final path all the same: Wine deletes it, when its last handle
  // closes, by the name that this path reports.
  const auto atItsName = [&] {
    return (!way.byName && !way.forDeletion) || IsAtItsName(handle, way.path);
  };
  // A pipe or device (Wine opens a FIFO or a device node like a file, and a
  // read from it may block for good) is no entry of an update.
  if (::GetFileType(handle) != FILE_TYPE_DISK)
    return atItsName() ? EntryCheck::Special : EntryCheck::Link;
  // FileBasicInfo rather than GetFileInformationByHandle: the latter also
  // asks for the volume, which costs a millisecond under Wine. Its
  // attributes show a link as FileAttributeTagInfo's do, and it gives the
  // last-write time that a copy takes over, so the handle is asked once.
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic)))
    return EntryCheck::Unreadable;
  entry.attributes = basic.FileAttributes;
  entry.lastWriteTime = basic.LastWriteTime;
  entry.isFolder = basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  entry.fileId = FileIdOf(handle);
  if (!MatchesListing(way, entry))
    return EntryCheck::Link;
  if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return atItsName() ? EntryCheck::LinkAsItself : EntryCheck::Link;
  if (!entry.isFolder && !way.forDeletion) {
    const EntryCheck names = CheckSingleName(handle, entry);
    if (names != EntryCheck::Plain)
      return names;
  }
  return atItsName() ? EntryCheck::Plain : EntryCheck::Link;
}

bool KeepsHandle(EntryCheck check, bool forDeletion) {
  return check == EntryCheck::Plain ||
         (forDeletion && (check == EntryCheck::Special || check == EntryCheck::LinkAsItself));
}

// The code of an open that met a device with nothing behind it: what
// Wine gives for a Unix socket (and a device node without its driver),
// which no open reaches. It stands there, and is no plain file.
// (ERROR_NO_SUCH_DEVICE, which this SDK's header does not name.)
constexpr DWORD kNoDeviceError = 433;

bool IsMissingCode(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Finishes an open: checks the handle and keeps it only when it passed.
void Settle(WorkDirEntry& entry,
            HANDLE opened,
            DWORD openError,
            const OpenWay& way,
            WorkDirUse use) {
  entry.handle.reset(opened);
  if (!entry.handle) {
    entry.error = openError;
    entry.check = IsMissingCode(openError)      ? EntryCheck::Missing
                  : openError == kNoDeviceError ? EntryCheck::Special
                                                : EntryCheck::Unreadable;
    return;
  }
  entry.check = CheckOpenEntry(entry.handle.get(), way, entry);
  if (!KeepsHandle(entry.check, way.forDeletion)) {
    entry.handle.reset();
    return;
  }
  if (afterCheckHook.call)
    afterCheckHook.call(afterCheckHook.context, use, way.path);
}

// Opens the listed id |id| in |folder|, as the system does or, for tests,
// as a volume that refuses it would; |status| receives the status.
HANDLE OpenById(HANDLE folder,
                const uint64_t& id,
                std::wstring_view path,
                DWORD access,
                DWORD share,
                ULONG kind,
                DWORD& error,
                NTSTATUS& status) {
  if (openByIdSeam.call) {
    status = openByIdSeam.call(openByIdSeam.context, path);
    if (status < 0) {
      error = Nt().toDosError(status);
      return INVALID_HANDLE_VALUE;
    }
  }
  return OpenRelative(folder, &id, sizeof(id), access, share, kFileOpen, kind | kOpenByFileId,
                      error, &status);
}

// Opens the entry |listed| of |folder| for |use| and checks it. Reading and
// deleting go by the listed id: the object opened is the one the listing
// showed, wherever a link at its name leads (under Wine the id is looked
// up in the folder itself, so a link's target, which lies elsewhere, is not
// found). An inspection goes by the name, and its final path tells a link.
// Where the volume refuses an open by id (FAT, exFAT, shares), the name is
// opened relative to the same folder, as itself, and the handle's id must
// still be the listed one; where the listing gives no usable id, the
// handle's final path, names, attributes and reparse tag decide.
WorkDirEntry OpenListed(HANDLE folder,
                        const ListedEntry& listed,
                        std::wstring_view path,
                        WorkDirUse use,
                        DWORD access,
                        DWORD share,
                        ULONG kind = 0,
                        bool byId = false) {
  WorkDirEntry entry;
  const bool usableId = IsUsableFileId(listed.fileId);
  OpenWay way{usableId ? listed.fileId : 0, listed.attributes,
              (use == WorkDirUse::Inspect && !byId) || !usableId || OpensByNameOnly(folder),
              use == WorkDirUse::Delete, path};
  access |= FILE_READ_ATTRIBUTES;
  DWORD error = 0;
  if (way.byName) {
    // A volume without ids (FAT) has no links either.
    const HANDLE opened =
        OpenByName(folder, OpenableName(listed), access, share, kFileOpen, kind, error);
    Settle(entry, opened, error, way, use);
    return entry;
  }
  NTSTATUS status = 0;
  HANDLE opened = OpenById(folder, listed.fileId, path, access, share, kind, error, status);
  if (opened == INVALID_HANDLE_VALUE && RefusesOpenById(status)) {
    // Decided for the volume once: its later entries go by name at once.
    NoteOpensByNameOnly(folder);
    way.byName = true;
    opened = OpenByName(folder, OpenableName(listed), access, share, kFileOpen, kind, error);
    Settle(entry, opened, error, way, use);
    return entry;
  }
  if (opened == INVALID_HANDLE_VALUE && IsMissingCode(error)) {
    // The listed id is not in the folder: either the entry went since the
    // listing, or the listing showed a link by its target's id. Only the
    // name tells which; nothing is done through what it opens.
    DWORD nameError = 0;
    UniqueFile atName(OpenByName(folder, OpenableName(listed), FILE_READ_ATTRIBUTES, kShareAll,
                                 kFileOpen, 0, nameError));
    entry.check = atName ? EntryCheck::Link : EntryCheck::Missing;
    entry.error = atName ? kLinkAtNameError : error;
    return entry;
  }
  Settle(entry, opened, error, way, use);
  return entry;
}

// The record of |name| in the listing of |folder|, asked through a handle
// of its own (a listing keeps the first name it was asked for). Returns 0,
// or the code of a missing entry or a failed listing.
DWORD LookUp(HANDLE folder, std::wstring_view name, ListedEntry& listed) {
  if (name.empty() || name.size() > 32767 ||
      name.find_first_of(L"*?<>\"") != std::wstring_view::npos)
    return ERROR_INVALID_NAME;
  DWORD error = 0;
  UniqueFile listing(OpenRelative(folder, L"", 0, FILE_LIST_DIRECTORY, kShareAll, kFileOpen,
                                  kDirectoryFile, error));
  if (!listing)
    return error;
  alignas(8) unsigned char buffer[sizeof(FILE_ID_BOTH_DIR_INFO) + 65536];
  UNICODE_STRING pattern;
  pattern.Buffer = const_cast<PWSTR>(name.data());
  pattern.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  pattern.MaximumLength = pattern.Length;
  IO_STATUS_BLOCK status = {};
  const NTSTATUS result =
      Nt().queryDirectory(listing.get(), nullptr, nullptr, nullptr, &status, buffer, sizeof(buffer),
                          kFileIdBothDirectoryInformation, TRUE, &pattern, TRUE);
  if (result < 0) {
    const DWORD code = Nt().toDosError(result);
    return code == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : code;
  }
  const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer);
  const std::wstring_view found(info->FileName, info->FileNameLength / sizeof(wchar_t));
  if (!SameFinalPath(found, name))
    return ERROR_FILE_NOT_FOUND;
  listed = ListedOf(*info);
  return 0;
}

// Records in |entry| the failed look-up of a part of a path: a part on
// the way that is missing leaves no path, the last one no file.
void SetLookUpFailure(DWORD error, bool last, WorkDirEntry& entry) {
  entry.error = last || !IsMissingCode(error) ? error : ERROR_PATH_NOT_FOUND;
  entry.check = IsMissingCode(error) ? EntryCheck::Missing : EntryCheck::Unreadable;
}

// Opens the folder |listed| of |folder| on the way to a deeper entry.
// Returns it checked, or null with |entry| saying what stood in the way.
WorkDirFolder OpenFolderOnTheWay(const WorkDirEntry& folder,
                                 const ListedEntry& listed,
                                 std::wstring_view path,
                                 WorkDirUse use,
                                 WorkDirEntry& entry) {
  // A folder on the way is opened by its id whatever the use: what is
  // reached through it must be below the folder that was looked up.
  auto next = std::make_shared<WorkDirEntry>(
      OpenListed(folder.handle.get(), listed, path, use, kFolderAccess, kShareAll, 0, true));
  if (next->check != EntryCheck::Plain || !next->isFolder) {
    // A file where a folder goes leaves no path below it.
    const bool plainFile = next->check == EntryCheck::Plain;
    entry.check = plainFile ? EntryCheck::Missing : next->check;
    entry.error = plainFile ? ERROR_PATH_NOT_FOUND : next->error;
    return nullptr;
  }
  return next;
}

// Reaches |relativePath| from the working directory: every folder on the
// way looked up, opened by its id and checked. On Plain |found| holds the
// last part's folder and record; otherwise |entry| says what stood in the
// way.
bool Reach(std::wstring_view relativePath, WorkDirUse use, FoundEntry& found, WorkDirEntry& entry) {
  const WorkDirRoot& root = Root();
  if (!root.folder || relativePath.empty()) {
    entry.check = EntryCheck::Unreadable;
    entry.error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  WorkDirFolder folder = root.folder;
  for (size_t start = 0;;) {
    const size_t end = relativePath.find(L'\\', start);
    const std::wstring_view part = relativePath.substr(start, end - start);
    const bool last = end == std::wstring_view::npos;
    ListedEntry listed;
    const DWORD error = LookUp(folder->handle.get(), part, listed);
    if (error != 0) {
      SetLookUpFailure(error, last, entry);
      return false;
    }
    if (last) {
      found = {std::move(folder), std::move(listed)};
      return true;
    }
    WorkDirFolder next =
        OpenFolderOnTheWay(*folder, listed, relativePath.substr(0, end), use, entry);
    if (!next)
      return false;
    folder = std::move(next);
    start = end + 1;
  }
}

WorkDirEntry OpenPath(std::wstring_view relativePath, WorkDirUse use, DWORD access, DWORD share) {
  FoundEntry found;
  WorkDirEntry entry;
  if (!Reach(relativePath, use, found, entry))
    return entry;
  return OpenListed(found.folder->handle.get(), found.listed, relativePath, use, access, share, 0,
                    true);
}

// The open for deletion: with the right to clear the read-only attribute
// where the system grants it, else without (Wine grants it to the owner of
// a read-only file only through a handle opened without it).
template <typename Open>
WorkDirEntry OpenForDeletion(Open open) {
  constexpr DWORD kAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  WorkDirEntry entry = open(kAccess);
  if (entry.check != EntryCheck::Unreadable || entry.error != ERROR_ACCESS_DENIED)
    return entry;
  return open(DELETE | FILE_READ_ATTRIBUTES);
}

}  // namespace

AfterCheckHookForTesting SetAfterCheckHookForTesting(AfterCheckHookForTesting hook) {
  return std::exchange(afterCheckHook, hook);
}

OpenByIdForTesting SetOpenByIdForTesting(OpenByIdForTesting seam) {
  volumesByName = {};
  return std::exchange(openByIdSeam, seam);
}

ListedIdsForTesting SetListedIdsForTesting(ListedIdsForTesting seam) {
  return std::exchange(listedIdsSeam, seam);
}

uint64_t ListedFileId(const FILE_ID_BOTH_DIR_INFO& info) {
  const auto id = static_cast<uint64_t>(info.FileId.QuadPart);
  return listedIdsSeam.call ? listedIdsSeam.call(listedIdsSeam.context, id) : id;
}

bool IsUsableFileId(uint64_t id) {
  return id != 0 && id != kInvalidFileId;
}

bool TakeVolumeNotice() {
  if (volumesByName.noticesDue == 0)
    return false;
  --volumesByName.noticesDue;
  return true;
}

WorkDirEntry OpenWorkDirEntry(std::wstring_view relativePath, DWORD access, DWORD share) {
  return OpenPath(relativePath, WorkDirUse::Read, access, share);
}

EntryCheck CheckWorkDirPath(std::wstring_view relativePath) {
  return OpenWorkDirEntry(relativePath).check;
}

FoundEntry FindWorkDirEntry(std::wstring_view relativePath, EntryCheck& check) {
  FoundEntry found;
  WorkDirEntry entry;
  check = Reach(relativePath, WorkDirUse::Read, found, entry) ? EntryCheck::Plain : entry.check;
  return found;
}

FoundId IdOf(const FoundEntry& found) {
  return {found.folder, found.listed.fileId, found.listed.attributes};
}

FoundEntry FoundAt(const FoundId& id, std::wstring_view path) {
  const size_t cut = path.find_last_of(L'\\');
  ListedEntry listed;
  listed.name = std::wstring(cut == std::wstring_view::npos ? path : path.substr(cut + 1));
  listed.attributes = id.attributes;
  listed.fileId = id.fileId;
  return {id.folder, std::move(listed)};
}

WorkDirEntry OpenFoundEntry(const FoundEntry& found,
                            std::wstring_view path,
                            WorkDirUse use,
                            DWORD access,
                            DWORD share) {
  if (!found.folder || !found.folder->handle) {
    WorkDirEntry entry;
    entry.check = EntryCheck::Unreadable;
    entry.error = ERROR_INVALID_HANDLE;
    return entry;
  }
  return OpenListed(found.folder->handle.get(), found.listed, path, use, access, share);
}

WorkDirEntry OpenWorkDirEntryForDeletion(std::wstring_view relativePath) {
  return OpenForDeletion(
      [&](DWORD access) { return OpenPath(relativePath, WorkDirUse::Delete, access, kShareAll); });
}

WorkDirEntry OpenFoundEntryForDeletion(const FoundEntry& found, std::wstring_view path) {
  return OpenForDeletion([&](DWORD access) {
    return OpenFoundEntry(found, path, WorkDirUse::Delete, access, kShareAll);
  });
}

bool DeleteWorkDirEntry(WorkDirEntry& entry) {
  if (!entry.handle)
    return false;
  if (entry.attributes & FILE_ATTRIBUTE_READONLY) {
    // The disposition does not delete a read-only file; the shell did. Only
    // through the handle: where the system refuses that, the entry stays.
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = entry.attributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0)
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Refused, the entry stays read-only and the deletion below fails with
    // its code.
    static_cast<void>(
        ::SetFileInformationByHandle(entry.handle.get(), FileBasicInfo, &basic, sizeof(basic)));
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  const bool marked = ::SetFileInformationByHandle(entry.handle.get(), FileDispositionInfo,
                                                   &disposition, sizeof(disposition));
  entry.error = marked ? 0 : ::GetLastError();
  entry.handle.reset();
  return marked;
}

namespace {

// The entry that an open of |relativePath| has just made: checked as any
// other, with no listing to be compared with.
WorkDirEntry MadeEntry(HANDLE created, std::wstring_view relativePath) {
  WorkDirEntry entry;
  Settle(entry, created, 0, OpenWay{0, 0, false, false, relativePath}, WorkDirUse::Read);
  return entry;
}

// The handle of the folder that |relativePath|, cut at |cut|, is made in:
// the working directory's, or that of its parent, opened and checked into
// |parent|. Null where there is none.
HANDLE ParentHandleOf(std::wstring_view relativePath,
                      size_t cut,
                      DWORD access,
                      WorkDirEntry& parent) {
  if (cut == std::wstring_view::npos) {
    const WorkDirRoot& root = Root();
    return root.folder ? root.folder->handle.get() : nullptr;
  }
  parent = OpenWorkDirEntry(relativePath.substr(0, cut), access);
  return parent.handle.get();
}

}  // namespace

WorkDirEntry CreateNewWorkDirFile(const WorkDirEntry& folder,
                                  std::wstring_view folderPath,
                                  std::wstring_view name,
                                  DWORD access) {
  const std::wstring relativePath = JoinPath(folderPath, name);
  if (folder.check != EntryCheck::Plain || !folder.isFolder)
    return NotOpened(folder.check == EntryCheck::Plain ? EntryCheck::Link : folder.check,
                     kLinkAtNameError);
  // Reading the attributes is what the checks of the entry need.
  access |= FILE_READ_ATTRIBUTES;
  DWORD error = 0;
  // Only where no name stands, a link's (even one to nothing) included:
  // what is opened is the file just made, and it has no listing to be
  // compared with. An existing file is never opened, so nothing that the
  // user put there, or swapped in, is emptied or written.
  const HANDLE created = OpenByName(folder.handle.get(), name, access, kShareAll, kFileCreate,
                                    kNonDirectoryFile, error);
  if (created != INVALID_HANDLE_VALUE)
    return MadeEntry(created, relativePath);
  if (IsExistsCode(error))
    return NotOpened(EntryCheck::Unreadable, ERROR_FILE_EXISTS);
  return NotOpened(EntryCheck::Unreadable, error);
}

WorkDirEntry CreateWorkDirFolder(std::wstring_view relativePath) {
  constexpr DWORD kAccess = FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | FILE_ADD_FILE |
                            FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE;
  const size_t cut = relativePath.find_last_of(L'\\');
  const bool top = cut == std::wstring_view::npos;
  WorkDirEntry parent;
  const HANDLE parentHandle = ParentHandleOf(relativePath, cut, kAccess, parent);
  if (!parentHandle)
    return NotOpened(parent.check == EntryCheck::Plain ? EntryCheck::Link : parent.check,
                     top ? ERROR_PATH_NOT_FOUND : parent.error);
  if (!parent.isFolder && !top)
    return NotOpened(EntryCheck::Missing, ERROR_PATH_NOT_FOUND);
  // Made through the handle of the checked parent, so that a parent
  // swapped since is not written to; one that stands there already is
  // opened as listed.
  DWORD error = 0;
  const HANDLE created = OpenByName(parentHandle, top ? relativePath : relativePath.substr(cut + 1),
                                    kAccess, kShareAll, kFileCreate, kDirectoryFile, error);
  if (created != INVALID_HANDLE_VALUE)
    return MadeEntry(created, relativePath);
  if (!IsExistsCode(error))
    return NotOpened(EntryCheck::Missing, error);
  return OpenWorkDirEntry(relativePath, kAccess);
}

namespace {

// Appends the entries of one answer of a listing, |buffer|, to |entries|,
// all but "." and "..".
void AppendListed(const unsigned char* buffer, std::vector<ListedEntry>& entries) {
  for (size_t offset = 0;;) {
    const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
    const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
    if (name != L"." && name != L"..")
      entries.push_back(ListedOf(*info));
    if (info->NextEntryOffset == 0)
      return;
    offset += info->NextEntryOffset;
  }
}

}  // namespace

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
    AppendListed(buffer, entries);
  }
}

namespace {

// A folder waiting for its turn: how its parent listed it.
struct QueuedFolder {
  std::wstring path;
  FoundEntry found;  // no folder for the root
};

// Opens and checks the folder of |queued| as the walk enters it.
WorkDirFolder OpenQueuedFolder(const QueuedFolder& queued, WorkDirUse use) {
  if (!queued.found.folder)
    return std::make_shared<WorkDirEntry>(OpenPath(queued.path, use, kFolderAccess, kShareAll));
  // By its id whatever the use: what is listed, and later reached through
  // its handle, must be the folder that its parent listed.
  return std::make_shared<WorkDirEntry>(OpenListed(queued.found.folder->handle.get(),
                                                   queued.found.listed, queued.path, use,
                                                   kFolderAccess, kShareAll, 0, true));
}

// The folder again through a handle of its own that holds no listing: the
// system keeps a listing with the handle that made it, and the entries of
// a folder may hold their folder open long after (the plan, until the
// copy is done). The new handle must be the same folder; else the listed
// one is kept.
WorkDirFolder WithoutListing(const WorkDirFolder& folder) {
  DWORD error = 0;
  UniqueFile again(OpenRelative(folder->handle.get(), L"", 0, kFolderAccess, kShareAll, kFileOpen,
                                kDirectoryFile, error));
  if (!again || FileIdOf(again.get()) != folder->fileId)
    return folder;
  auto fresh = std::make_shared<WorkDirEntry>();
  fresh->handle = std::move(again);
  fresh->check = folder->check;
  fresh->isFolder = folder->isFolder;
  fresh->attributes = folder->attributes;
  fresh->fileId = folder->fileId;
  return fresh;
}

// What a walk goes by and what it has still to do.
struct Walk {
  WorkDirUse use;
  DWORD access;
  WalkVisitor visit;
  void* context;
  std::deque<QueuedFolder> folders;
  std::vector<ListedEntry> entries;  // the listing of the folder in its turn
  DWORD error = 0;                   // the code of a listing that failed
};

// The folder of |queued| in its turn: handed over, opened and checked,
// handed over again and listed into |walk|.entries. Continue: listed, and
// |folder| holds it without its listing; Skip: it is not listed; Stop: the
// walk ends, |walk|.error set where the listing failed.
WalkStep EnterFolder(Walk& walk, const QueuedFolder& queued, WorkDirFolder& folder) {
  WalkItem entering{WalkItem::Entering, queued.path, {}, 0, &queued.found, nullptr, nullptr};
  WalkStep step = walk.visit(walk.context, entering);
  if (step != WalkStep::Continue)
    return step;
  folder = OpenQueuedFolder(queued, walk.use);
  WorkDirEntry& opened = const_cast<WorkDirEntry&>(*folder);
  WalkItem item{WalkItem::Opened, queued.path, {}, 0, &queued.found, &opened, &folder};
  step = walk.visit(walk.context, item);
  if (step != WalkStep::Continue)
    return step;
  if (folder->check != EntryCheck::Plain)
    return WalkStep::Skip;
  // A checked entry that is no folder fails here as ERROR_DIRECTORY.
  walk.error = ListWorkDirFolder(*folder, walk.entries);
  if (walk.error != 0)
    return WalkStep::Stop;
  folder = WithoutListing(folder);
  return WalkStep::Continue;
}

// The entry |listed| of |folder|, at |folderPath|: handed over, then a
// folder queued, or a file opened, checked and handed over again. Stop:
// the walk ends.
WalkStep VisitListed(Walk& walk,
                     const WorkDirFolder& folder,
                     const std::wstring& folderPath,
                     ListedEntry& listed) {
  std::wstring path = JoinPath(folderPath, listed.name);
  const FoundEntry found{folder, std::move(listed)};
  WalkItem item{WalkItem::Listed, path,   found.listed.name, found.listed.attributes, &found,
                nullptr,          nullptr};
  WalkStep step = walk.visit(walk.context, item);
  if (step != WalkStep::Continue)
    return step;
  if (found.listed.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    walk.folders.push_back({std::move(path), found});
    return WalkStep::Continue;
  }
  WorkDirEntry file =
      OpenListed(folder->handle.get(), found.listed, path, walk.use, walk.access, kShareAll);
  item.stage = WalkItem::Opened;
  item.entry = &file;
  step = walk.visit(walk.context, item);
  // An entry that the listing showed as a file but that opens as a
  // folder is entered as a folder.
  if (step == WalkStep::Continue && file.check == EntryCheck::Plain && file.isFolder)
    walk.folders.push_back({std::move(path), found});
  return step;
}

}  // namespace

WalkResult WalkWorkDirTree(const std::wstring& root,
                           WorkDirUse use,
                           DWORD access,
                           WalkVisitor visit,
                           void* context) {
  Walk walk{use, access, visit, context, {}, {}};
  WalkResult result;
  walk.folders.push_back({root, {}});
  while (!walk.folders.empty()) {
    const QueuedFolder queued = std::move(walk.folders.front());
    walk.folders.pop_front();
    WorkDirFolder folder;
    const WalkStep entered = EnterFolder(walk, queued, folder);
    if (entered == WalkStep::Stop) {
      result.error = walk.error;
      return result;
    }
    if (entered == WalkStep::Skip)
      continue;
    for (ListedEntry& listed : walk.entries) {
      if (VisitListed(walk, folder, queued.path, listed) == WalkStep::Stop)
        return result;
    }
  }
  result.complete = true;
  return result;
}

std::wstring LeftAloneLine(std::wstring_view path, EntryCheck check) {
  const bool link = check != EntryCheck::Unreadable;
  std::wstring line =
      link ? L"Error: a link stands in the path '" : L"Error: could not check the path '";
  line.append(path);
  line += link ? L"', left alone" : L"' for links, left alone";
  return line;
}

std::wstring OpenableName(const ListedEntry& entry) {
  return HoldsUnopenableCharacter(entry.name) && !entry.shortName.empty() ? entry.shortName
                                                                          : entry.name;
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

}  // namespace updater
