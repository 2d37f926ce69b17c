#include "common/work_dir.h"

#include <winternl.h>

#include <utility>

#include "common/text.h"
#include "common/work_dir_internal.h"

namespace updater {

namespace {

AfterCheckHookForTesting afterCheckHook;
OpenByIdForTesting openByIdSeam;
ListedIdsForTesting listedIdsSeam;

// The record of a listing's entry |info|.
ListedEntry ListedOf(const FILE_ID_BOTH_DIR_INFO& info) {
  return {.name = std::wstring(info.FileName, info.FileNameLength / sizeof(wchar_t)),
          .attributes = info.FileAttributes,
          .shortName = std::wstring(info.ShortName, info.ShortNameLength / sizeof(wchar_t)),
          .fileId = ListedFileId(info)};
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
  root.finalPath = FinalFolderPathOf(entry->handle.get());
  root.folder = std::move(entry);
  return root;
}

// How an open was made, which decides what its check can rely on.
struct OpenWay {
  uint64_t listedId = 0;  // the id the handle must have; 0: none to compare
  DWORD listedAttributes = 0;
  bool byName = false;  // opened by its name: a link there may have been followed
  bool forDeletion = false;
  std::wstring_view path;  // relative to the working directory
};

// What the open |handle| is. An open by id needs no name, but an entry to
// be deleted is asked for its final path all the same: Wine deletes it,
// when its last handle closes, by the name that this path reports. A
// second name of a file to be deleted is no concern: deleting it leaves
// the other name alone.
EntryCheck CheckOpenEntry(HANDLE handle, const OpenWay& way, WorkDirEntry& entry) {
  HandleFacts facts;
  const EntryCheck check = CheckOpenedHandle(handle,
                                             {.listedId = way.listedId,
                                              .listedAttributes = way.listedAttributes,
                                              .finalPathAsked = way.byName || way.forDeletion,
                                              .folderFinal = Root().finalPath,
                                              .relativePath = way.path,
                                              .namesCounted = !way.forDeletion},
                                             facts);
  entry.isFolder = facts.isFolder;
  entry.attributes = facts.attributes;
  entry.fileId = facts.fileId;
  entry.lastWriteTime = facts.lastWriteTime;
  entry.size = facts.size;
  return check;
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
void Settle(WorkDirEntry& entry, OpenedFile opened, const OpenWay& way, WorkDirUse use) {
  entry.handle = std::move(opened.handle);
  if (!entry.handle) {
    entry.error = opened.error;
    entry.check = IsMissingCode(opened.error)      ? EntryCheck::Missing
                  : opened.error == kNoDeviceError ? EntryCheck::Special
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
// as a volume that refuses it would.
OpenedFile OpenListedId(HANDLE folder,
                        uint64_t id,
                        std::wstring_view path,
                        const RelativeOpen& how) {
  if (openByIdSeam.call) {
    OpenedFile refused;
    refused.status = openByIdSeam.call(openByIdSeam.context, path);
    if (refused.status < 0) {
      refused.error = Win32CodeOf(refused.status);
      return refused;
    }
  }
  return OpenById(folder, id, how);
}

// Whether |found|, at |path|, goes by its name for |how|. A name that a
// Windows entry could not bear (a Unix name with a control character or a
// backslash, one that ends with a dot or a space, a device's name) is read
// and deleted by its id where the volume allows: Wine does not open every
// such name relative to a folder. An inspection goes by the name all the
// same, and the scan refuses such a name.
bool ByName(const FoundEntry& found, std::wstring_view path, const ListedOpen& how) {
  if (how.by != OpenBy::Name)
    return false;
  return how.use == WorkDirUse::Inspect ||
         (found.openName.empty() && IsUsableUpdateName(LastPartOf(path)));
}

}  // namespace

WorkDirEntry OpenListed(const FoundEntry& found, std::wstring_view path, const ListedOpen& how) {
  const HANDLE folder = found.folder->handle.get();
  // The walk and the look-up keep the listing's name as the path's last
  // part, and its open name where that is not the one to open.
  const std::wstring_view name = found.openName.empty() ? LastPartOf(path) : found.openName;
  WorkDirEntry entry;
  const bool usableId = IsUsableFileId(found.fileId);
  OpenWay way{.listedId = usableId ? found.fileId : 0,
              .listedAttributes = found.attributes,
              .byName = ByName(found, path, how) || !usableId || OpensByNameOnly(folder),
              .forDeletion = how.use == WorkDirUse::Delete,
              .path = path};
  const RelativeOpen open{.access = how.access | FILE_READ_ATTRIBUTES, .share = how.share};
  if (way.byName) {
    // A volume without ids (FAT) has no links either.
    Settle(entry, OpenByName(folder, name, open), way, how.use);
    return entry;
  }
  OpenedFile opened = OpenListedId(folder, found.fileId, path, open);
  if (!opened.handle && RefusesOpenById(opened.status)) {
    // Decided for the volume once: its later entries go by name at once.
    NoteOpensByNameOnly(folder);
    way.byName = true;
    Settle(entry, OpenByName(folder, name, open), way, how.use);
    return entry;
  }
  if (!opened.handle && IsMissingCode(opened.error)) {
    // The listed id is not in the folder: either the entry went since the
    // listing, or the listing showed a link by its target's id. Only the
    // name tells which; nothing is done through what it opens.
    const OpenedFile atName = OpenByName(folder, name, {});
    entry.check = atName.handle ? EntryCheck::Link : EntryCheck::Missing;
    entry.error = atName.handle ? kLinkAtNameError : opened.error;
    return entry;
  }
  Settle(entry, std::move(opened), way, how.use);
  return entry;
}

namespace {

// The record of |name| in the listing of |folder|. Returns 0, or the code
// of a missing entry or a failed listing.
DWORD LookUp(HANDLE folder, std::wstring_view name, ListedEntry& listed) {
  // One buffer for the run, not one on the stack per part of a path.
  static std::vector<ULONGLONG> buffer;
  const FILE_ID_BOTH_DIR_INFO* info = nullptr;
  const DWORD error = ListOneName(folder, name, buffer, info);
  if (error != 0)
    return error;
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

// Opens the folder |found| on the way to a deeper entry.
// Returns it checked, or null with |entry| saying what stood in the way.
WorkDirFolder OpenFolderOnTheWay(const FoundEntry& found,
                                 std::wstring_view path,
                                 WorkDirUse use,
                                 WorkDirEntry& entry) {
  // A folder on the way is opened by its id whatever the use: what is
  // reached through it must be below the folder that was looked up.
  auto next = std::make_shared<WorkDirEntry>(
      OpenListed(found, path, {.use = use, .access = kFolderAccess, .by = OpenBy::Id}));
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
// way looked up, opened by its id and checked. True with |found| the last
// part as its folder listed it; otherwise |entry| says what stood in the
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
    const std::wstring_view path = relativePath.substr(0, end);
    if (last) {
      found = FoundOf(std::move(folder), listed, path);
      return true;
    }
    WorkDirFolder next = OpenFolderOnTheWay(FoundOf(folder, listed, path), path, use, entry);
    if (!next)
      return false;
    folder = std::move(next);
    start = end + 1;
  }
}

}  // namespace

WorkDirEntry OpenPath(std::wstring_view relativePath, WorkDirUse use, DWORD access, DWORD share) {
  FoundEntry found;
  WorkDirEntry entry;
  if (!Reach(relativePath, use, found, entry))
    return entry;
  return OpenListed(found, relativePath,
                    {.use = use, .access = access, .share = share, .by = OpenBy::Id});
}

namespace {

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
  return OpenListed(found, path, {.use = use, .access = access, .share = share});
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
  entry.error = DeleteThroughHandle(entry.handle.get(), entry.attributes);
  entry.handle.reset();
  return entry.error == 0;
}

namespace {

// The entry that an open of |relativePath| has just made: checked as any
// other, with no listing to be compared with.
WorkDirEntry MadeEntry(OpenedFile created, std::wstring_view relativePath) {
  WorkDirEntry entry;
  Settle(entry, std::move(created), OpenWay{.path = relativePath}, WorkDirUse::Read);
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
  // Only where no name stands, a link's (even one to nothing) included:
  // what is opened is the file just made, and it has no listing to be
  // compared with. An existing file is never opened, so nothing that the
  // user put there, or swapped in, is emptied or written.
  OpenedFile created = OpenByName(
      folder.handle.get(), name,
      {.access = access, .disposition = Disposition::CreateNew, .kind = EntryKind::File});
  if (created.handle)
    return MadeEntry(std::move(created), relativePath);
  if (IsExistsCode(created.error))
    return NotOpened(EntryCheck::Unreadable, ERROR_FILE_EXISTS);
  return NotOpened(EntryCheck::Unreadable, created.error);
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
  OpenedFile created = OpenByName(
      parentHandle, top ? relativePath : relativePath.substr(cut + 1),
      {.access = kAccess, .disposition = Disposition::CreateNew, .kind = EntryKind::Folder});
  if (created.handle)
    return MadeEntry(std::move(created), relativePath);
  if (!IsExistsCode(created.error))
    return NotOpened(EntryCheck::Missing, created.error);
  return OpenWorkDirEntry(relativePath, kAccess);
}

DWORD ListWorkDirFolder(const WorkDirEntry& folder, std::vector<ListedEntry>& entries) {
  entries.clear();
  if (folder.check != EntryCheck::Plain || !folder.isFolder)
    return ERROR_DIRECTORY;
  FolderListing listing(folder.handle.get());
  for (const FILE_ID_BOTH_DIR_INFO& info : listing)
    entries.push_back(ListedOf(info));
  return listing.error();
}

std::wstring LeftAloneLine(std::wstring_view path, EntryCheck check) {
  const bool link = check != EntryCheck::Unreadable;
  std::wstring line =
      link ? L"Error: a link stands in the path '" : L"Error: could not check the path '";
  line.append(path);
  line += link ? L"', left alone" : L"' for links, left alone";
  return line;
}

const std::wstring& OpenableName(const ListedEntry& entry) {
  return HoldsUnopenableCharacter(entry.name) && !entry.shortName.empty() ? entry.shortName
                                                                          : entry.name;
}

FoundEntry FoundOf(WorkDirFolder folder, const ListedEntry& listed, std::wstring_view path) {
  FoundEntry found{
      .folder = std::move(folder), .fileId = listed.fileId, .attributes = listed.attributes};
  const std::wstring& openable = OpenableName(listed);
  if (openable != LastPartOf(path))
    found.openName = openable;
  return found;
}

}  // namespace updater
