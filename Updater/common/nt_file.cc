#include "common/nt_file.h"

#include <winternl.h>

#include "common/names.h"
#include "common/text.h"

namespace updater {

namespace {

// The calls of ntdll that alone open a name, or an id, relative to an open
// folder, and ask a folder's listing for one name.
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
using NtQueryObjectFunction = NTSTATUS(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS);

struct NtCalls {
  NtCreateFileFunction create = nullptr;
  NtQueryDirectoryFileFunction queryDirectory = nullptr;
  NtQueryInformationFileFunction queryInformation = nullptr;
  NtQueryInformationFileFunction queryVolume = nullptr;
  NtQueryObjectFunction queryObject = nullptr;
  RtlNtStatusToDosErrorFunction toDosError = nullptr;
  bool ok() const { return create && queryDirectory && queryInformation && toDosError; }
};

const NtCalls& Nt() {
  static const NtCalls calls = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    NtCalls found;
    found.create = ProcAddressOf<NtCreateFileFunction>(ntdll, "NtCreateFile");
    found.queryDirectory =
        ProcAddressOf<NtQueryDirectoryFileFunction>(ntdll, "NtQueryDirectoryFile");
    found.queryInformation =
        ProcAddressOf<NtQueryInformationFileFunction>(ntdll, "NtQueryInformationFile");
    found.queryVolume =
        ProcAddressOf<NtQueryInformationFileFunction>(ntdll, "NtQueryVolumeInformationFile");
    found.queryObject = ProcAddressOf<NtQueryObjectFunction>(ntdll, "NtQueryObject");
    found.toDosError = ProcAddressOf<RtlNtStatusToDosErrorFunction>(ntdll, "RtlNtStatusToDosError");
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

ULONG OptionsOf(EntryKind kind) {
  switch (kind) {
    case EntryKind::Any:
      return 0;
    case EntryKind::Folder:
      return kDirectoryFile;
    case EntryKind::File:
      return kNonDirectoryFile;
  }
  return 0;
}

// Opens |bytes| of |name| in |folder|: a name or, with kOpenByFileId in
// |options|, the eight bytes of an id.
OpenedFile OpenRelative(HANDLE folder,
                        const void* name,
                        size_t bytes,
                        const RelativeOpen& how,
                        ULONG options) {
  OpenedFile opened;
  const NtCalls& nt = Nt();
  if (!nt.ok() || bytes > 65534) {
    opened.error = ERROR_PROC_NOT_FOUND;
    return opened;
  }
  UNICODE_STRING unicodeName;
  unicodeName.Buffer = static_cast<PWSTR>(const_cast<void*>(name));
  unicodeName.Length = static_cast<USHORT>(bytes);
  unicodeName.MaximumLength = unicodeName.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicodeName, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK status = {};
  HANDLE file = nullptr;
  const ULONG disposition = how.disposition == Disposition::CreateNew ? kFileCreate : kFileOpen;
  opened.status = nt.create(
      &file, how.access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
      how.share, disposition,
      options | OptionsOf(how.kind) | kSynchronousIoNonAlert | kOpenReparsePoint, nullptr, 0);
  if (opened.status < 0) {
    opened.error = nt.toDosError(opened.status);
    return opened;
  }
  opened.handle.reset(file);
  return opened;
}

// The object name of |handle| where the system gives it as a DOS path
// ("\??\C:\..."): Wine does, and its GetFinalPathNameByHandleW stops at
// MAX_PATH. Windows names a device there, which is not taken.
std::wstring DosObjectNameOf(HANDLE handle) {
  const auto query = Nt().queryObject;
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

// True when the final path of |handle| is |expected|'s folder followed by
// its relative path. Under Wine a file link is listed as its target (with
// the target's id), and only the handle's final path, the name Wine
// recorded for it, shows a link that stays in place. Wine gives final
// paths without the dots and spaces that end a part, names Windows cannot
// address; such a path is compared without them.
bool IsAtItsName(HANDLE handle, const HandleExpectation& expected) {
  if (expected.folderFinal.empty())
    return false;
  std::wstring path(expected.folderFinal);
  path.append(expected.relativePath);
  const std::wstring actual = FinalPathOf(handle);
  if (SameFinalPath(actual, path))
    return true;
  return HasUnaddressablePart(expected.relativePath) &&
         SameFinalPath(TrimmedParts(actual), TrimmedParts(path));
}

// False when the attributes and id read from the open handle show another
// object than the one listed.
bool MatchesListing(const HandleExpectation& expected, const HandleFacts& facts) {
  // Another object than the one listed: the name was swapped since the
  // listing, or the open followed a link.
  if (expected.listedId != 0 && facts.fileId != expected.listedId)
    return false;
  // Listed as a link, opened as something else: the open followed it (Wine
  // lists a folder link so, and finds its target by its id where the
  // target lies below the folder).
  return !((expected.listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           !(facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT));
}

// Plain when the open file |handle| has no other name. A second name of a
// file leads elsewhere as a link does: whatever is done to this name is
// done to the other file too. The same answer gives the file's size.
EntryCheck CheckSingleName(HANDLE handle, HandleFacts& facts) {
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof(standard)))
    return EntryCheck::Unreadable;
  facts.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  return standard.NumberOfLinks != 1 ? EntryCheck::Link : EntryCheck::Plain;
}

}  // namespace

OpenedFile OpenByName(HANDLE folder, std::wstring_view name, const RelativeOpen& how) {
  return OpenRelative(folder, name.data(), name.size() * sizeof(wchar_t), how, 0);
}

OpenedFile OpenById(HANDLE folder, uint64_t id, const RelativeOpen& how) {
  return OpenRelative(folder, &id, sizeof(id), how, kOpenByFileId);
}

DWORD Win32CodeOf(LONG status) {
  return Nt().toDosError ? Nt().toDosError(status) : ERROR_PROC_NOT_FOUND;
}

uint64_t FileIdOf(HANDLE handle) {
  IO_STATUS_BLOCK status = {};
  LARGE_INTEGER id = {};
  if (!Nt().queryInformation ||
      Nt().queryInformation(handle, &status, &id, sizeof(id), kFileInternalInformation) < 0)
    return 0;
  return static_cast<uint64_t>(id.QuadPart);
}

bool VolumeSerialOf(HANDLE handle, ULONG& serial) {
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
  if (!Nt().queryVolume)
    return false;
  const NTSTATUS result =
      Nt().queryVolume(handle, &status, &info, sizeof(info), kFileFsVolumeInformation);
  // A label longer than the buffer still gives the serial.
  if (result < 0 && result != static_cast<NTSTATUS>(0x80000005))  // STATUS_BUFFER_OVERFLOW
    return false;
  serial = info.serial;
  return true;
}

FolderListing::FolderListing(HANDLE folder)
    : folder_(folder), buffer_(64 * 1024 / sizeof(ULONGLONG)) {}

const FILE_ID_BOTH_DIR_INFO* FolderListing::Next() {
  if (!folder_ || error_ != 0)
    return nullptr;
  const FILE_INFO_BY_HANDLE_CLASS request =
      restart_ ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
  restart_ = false;
  if (!::GetFileInformationByHandleEx(folder_, request, buffer_.data(),
                                      static_cast<DWORD>(buffer_.size() * sizeof(ULONGLONG)))) {
    const DWORD error = ::GetLastError();
    error_ = error == ERROR_NO_MORE_FILES ? 0 : error;
    folder_ = nullptr;
    return nullptr;
  }
  return reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer_.data());
}

FolderListing::Iterator::Iterator(FolderListing* listing) : listing_(listing) {
  if (listing_) {
    record_ = listing_->Next();
    SkipDots();
  }
}

FolderListing::Iterator& FolderListing::Iterator::operator++() {
  Step();
  SkipDots();
  return *this;
}

void FolderListing::Iterator::Step() {
  if (record_->NextEntryOffset != 0)
    record_ = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(
        reinterpret_cast<const unsigned char*>(record_) + record_->NextEntryOffset);
  else
    record_ = listing_->Next();
}

void FolderListing::Iterator::SkipDots() {
  while (record_) {
    const std::wstring_view name(record_->FileName, record_->FileNameLength / sizeof(wchar_t));
    if (name != L"." && name != L"..")
      return;
    Step();
  }
}

DWORD ListOneName(HANDLE folder,
                  std::wstring_view name,
                  std::vector<ULONGLONG>& buffer,
                  const FILE_ID_BOTH_DIR_INFO*& record) {
  if (name.empty() || name.size() > 32767 ||
      name.find_first_of(L"*?<>\"") != std::wstring_view::npos)
    return ERROR_INVALID_NAME;
  OpenedFile listing =
      OpenByName(folder, L"", {.access = FILE_LIST_DIRECTORY, .kind = EntryKind::Folder});
  if (!listing.handle)
    return listing.error;
  // A name of at most 32767 characters, after its record.
  buffer.resize((sizeof(FILE_ID_BOTH_DIR_INFO) + 65536) / sizeof(ULONGLONG) + 1);
  UNICODE_STRING pattern;
  pattern.Buffer = const_cast<PWSTR>(name.data());
  pattern.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  pattern.MaximumLength = pattern.Length;
  IO_STATUS_BLOCK status = {};
  const NTSTATUS result =
      Nt().queryDirectory(listing.handle.get(), nullptr, nullptr, nullptr, &status, buffer.data(),
                          static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)),
                          kFileIdBothDirectoryInformation, TRUE, &pattern, TRUE);
  if (result < 0) {
    const DWORD code = Win32CodeOf(result);
    return code == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : code;
  }
  record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data());
  return 0;
}

DWORD DeleteThroughHandle(HANDLE file, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    // The disposition does not delete a read-only file; the shell did. Only
    // through the handle: where the system refuses that, the entry stays.
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0)
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Refused, the entry stays read-only and the deletion below fails with
    // its code.
    static_cast<void>(::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)));
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)))
    return 0;
  return ::GetLastError();
}

std::wstring FinalPathOf(HANDLE handle) {
  const std::wstring path = TextOfGrowingCall([&](wchar_t* buffer, DWORD size) {
    return ::GetFinalPathNameByHandleW(handle, buffer, size,
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
  return path.empty() ? DosObjectNameOf(handle) : StripLongPathPrefix(path);
}

std::wstring FinalFolderPathOf(HANDLE handle) {
  std::wstring path = FinalPathOf(handle);
  if (!path.empty() && path.back() != L'\\')
    path.push_back(L'\\');
  return path;
}

std::wstring ExtendedPathOf(const std::wstring& full) {
  if (full.rfind(L"\\\\?\\", 0) == 0)
    return full;
  if (full.rfind(L"\\\\", 0) == 0)
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

EntryCheck CheckOpenedHandle(HANDLE handle, const HandleExpectation& expected, HandleFacts& facts) {
  const auto atItsName = [&] { return !expected.finalPathAsked || IsAtItsName(handle, expected); };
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
  facts.attributes = basic.FileAttributes;
  facts.lastWriteTime = basic.LastWriteTime;
  facts.isFolder = basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  facts.fileId = FileIdOf(handle);
  if (!MatchesListing(expected, facts))
    return EntryCheck::Link;
  if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return atItsName() ? EntryCheck::LinkAsItself : EntryCheck::Link;
  if (!facts.isFolder && expected.namesCounted) {
    const EntryCheck names = CheckSingleName(handle, facts);
    if (names != EntryCheck::Plain)
      return names;
  }
  return atItsName() ? EntryCheck::Plain : EntryCheck::Link;
}

}  // namespace updater
