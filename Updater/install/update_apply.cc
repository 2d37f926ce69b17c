#include "install/update_apply.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/run_state.h"
#include "common/work_dir.h"
#include "diagnostics/diagnostics.h"
#include "install/install.h"
#include "install/update_clear.h"
#include "install/update_layout.h"
#include "install/update_refusal.h"

namespace updater {

namespace {

// The chunk of each read and write of a copy, as Wine's own CopyFileW
// reads and writes: with chunks of 1 MiB the kernel's copies of the bytes
// no longer stayed in the processor's cache, and the writes of a large
// file took about twice the time (see bench/README.md).
constexpr DWORD kCopyBufferBytes = 1 << 16;

[[nodiscard]] bool CreatePlanDirectories(const UpdatePlan& plan) {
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
    ShowUpdateErrorBox(L"Failed to create directory", error);
    return false;
  }
  return true;
}

// The source of one file: opened and checked once, then read for every try.
// Its check read the attributes, last-write time and size that the copy
// needs; the handle is not asked again.
struct Source {
  WorkDirEntry entry;
  const FoundId* found = nullptr;  // as the scan found it; none: reached by its path
  bool atStart = true;             // nothing was read through the handle yet
};

// What one try came to.
enum class [[nodiscard]] TryResult{
    Done,     // the step succeeded: the source is open, or the file is in place
    Failed,   // worth another try; the code is kept
    Refused,  // the source is no plain file at its name: the update is refused
};

// Where a destination's temporary file goes, and what the rename gives it.
struct DestinationNames {
  std::wstring exactFolder;  // "\\?\" full path of its folder, with the backslash
  std::wstring name;         // its last part
};

DestinationNames NamesOf(const std::wstring& destination) {
  std::wstring full = FullPathOf(destination);
  const size_t cut = full.find_last_of(L'\\');
  if (full.empty() || cut == std::wstring::npos)
    return {};
  DestinationNames names;
  names.name = full.substr(cut + 1);
  full.resize(cut + 1);
  if (full.rfind(L"\\\\?\\", 0) == 0)
    names.exactFolder = full;
  else if (full.rfind(L"\\\\", 0) == 0)
    names.exactFolder = L"\\\\?\\UNC\\" + full.substr(2);
  else
    names.exactFolder = L"\\\\?\\" + full;
  return names;
}

BOOL PlatformFlush(void*, HANDLE file) {
  return ::FlushFileBuffers(file);
}

BOOL PlatformRename(void*, HANDLE file, FILE_RENAME_INFO* info, DWORD size) {
  return ::SetFileInformationByHandle(file, FileRenameInfo, info, size);
}

PlacementCallsForTesting placementCalls = {PlatformFlush, PlatformRename, nullptr};

constexpr std::wstring_view kTemporaryHead = L"~kupd";
constexpr std::wstring_view kTemporaryTail = L".tmp";

// True for a name that TemporaryFile gives: "~kupd", a process id, "-", a
// counter, ".tmp", both numbers in decimal. Nothing else is ever removed as
// a leftover.
bool IsTemporaryName(std::wstring_view name) {
  if (name.size() <= kTemporaryHead.size() + kTemporaryTail.size() ||
      name.substr(0, kTemporaryHead.size()) != kTemporaryHead ||
      name.substr(name.size() - kTemporaryTail.size()) != kTemporaryTail)
    return false;
  const std::wstring_view numbers = name.substr(
      kTemporaryHead.size(), name.size() - kTemporaryHead.size() - kTemporaryTail.size());
  const size_t dash = numbers.find(L'-');
  if (dash == std::wstring_view::npos)
    return false;
  const auto decimal = [](std::wstring_view digits) {
    if (digits.empty() || digits.size() > 10)
      return false;
    for (const wchar_t c : digits) {
      if (c < L'0' || c > L'9')
        return false;
    }
    return true;
  };
  return decimal(numbers.substr(0, dash)) && decimal(numbers.substr(dash + 1));
}

// Deletes the open file through its handle (which needs DELETE), made
// writable first where the handle may change attributes: Windows does not
// delete a read-only file. The handle is closed on return; true when the
// system took the deletion.
bool DeleteThroughHandle(UniqueFile& file) {
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  // Where it is refused, a read-only file stays so and the deletion below
  // fails, which is what is reported.
  static_cast<void>(::SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof(basic)));
  FILE_DISPOSITION_INFO disposition = {TRUE};
  const bool deleted = ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                                    sizeof(disposition));
  file.reset();
  return deleted;
}

// The file being written beside a destination: removed through its handle
// unless it was put in place. Once written whole and flushed it is kept for
// the later tries of its series, which only rename it.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { Discard(); }

  // Creates a new file in |folder|; false with the code in |error|.
  bool Create(const std::wstring& folder, DWORD& error) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
      path_ = folder;
      path_.append(kTemporaryHead);
      path_ += std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
      path_.append(kTemporaryTail);
      file_.reset(::CreateFileW(path_.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
      if (file_)
        return true;
      error = ::GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
        return false;
    }
    return false;
  }

  HANDLE get() const { return file_.get(); }
  bool whole() const { return whole_; }

  // Gives the written file the attributes and last-write time of the
  // source |entry| and flushes it; afterwards it is whole. False with the
  // code in |error|.
  bool Complete(const WorkDirEntry& entry, DWORD& error) {
    FILE_BASIC_INFO mine = {};
    mine.LastWriteTime = entry.lastWriteTime;
    mine.FileAttributes = entry.attributes &
                          (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (mine.FileAttributes == 0)
      mine.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Attributes and time first, so that the flush covers them too.
    if (!::SetFileInformationByHandle(file_.get(), FileBasicInfo, &mine, sizeof(mine)) ||
        !placementCalls.flush(placementCalls.context, file_.get())) {
      error = ::GetLastError();
      return false;
    }
    whole_ = true;
    return true;
  }

  // Renames the file over |target| (an NT path, "\??\" and the full
  // path); afterwards it is no longer temporary.
  bool PutInPlace(const std::wstring& target, DWORD& error) {
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    target.copy(info->FileName, target.size());
    if (!placementCalls.rename(placementCalls.context, file_.get(), info,
                               static_cast<DWORD>(buffer.size()))) {
      error = ::GetLastError();
      return false;
    }
    file_.reset();
    path_.clear();
    whole_ = false;
    return true;
  }

  // Deletes the file unless it was put in place; logs one that stays.
  void Discard() {
    whole_ = false;
    if (!file_)
      return;
    if (!DeleteThroughHandle(file_))
      WriteDebugLog(L"Error: could not remove temporary file '" + path_ + L"'");
    path_.clear();
  }

 private:
  UniqueFile file_;
  std::wstring path_;
  bool whole_ = false;
};

// A name of the temporary pattern in a folder's listing.
struct LeftoverName {
  std::wstring name;
  uint64_t fileId;
};

// The names of |folder| (an open, listable handle) that TemporaryFile
// gives; a listing that fails ends the list where it is.
std::vector<LeftoverName> ListTemporaryNames(HANDLE folder) {
  std::vector<LeftoverName> found;
  std::vector<ULONGLONG> buffer(64 * 1024 / sizeof(ULONGLONG));
  const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(ULONGLONG));
  for (FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;;
       request = FileIdBothDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(folder, request, buffer.data(), size))
      return found;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (size_t offset = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (IsTemporaryName(name))
        found.push_back({std::wstring(name), ListedFileId(*info)});
      if (info->NextEntryOffset == 0)
        break;
      offset += info->NextEntryOffset;
    }
  }
}

// True when |info| has the id that the listing gave |listed|, or when the
// listing gave none that names an object (a volume without usable ids):
// the final path, the single name and the attributes then decide.
bool SameIdAsListed(const BY_HANDLE_FILE_INFORMATION& info, const LeftoverName& listed) {
  return !IsUsableFileId(listed.fileId) ||
         ((uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow) == listed.fileId;
}

// Opens |listed| in the folder (exact path |exactFolder|, final path
// |folderFinal| with its backslash) for deletion, without sharing, and
// keeps the handle only when it is the plain file of one name that the
// listing showed. Windows opens a link as itself (its reparse attribute
// shows); Wine follows it, and then the final path names the target.
// |opened| says whether anything could be opened at the name.
UniqueFile OpenLeftover(const std::wstring& exactFolder,
                        const std::wstring& folderFinal,
                        const LeftoverName& listed,
                        bool& opened) {
  const std::wstring path = exactFolder + listed.name;
  const auto open = [&](DWORD access) {
    return UniqueFile(::CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
  };
  UniqueFile file = open(DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  // Under Wine, as an ordinary user, a read-only file (a temporary file
  // takes the source's attributes before its flush) opens without the right
  // to change its attributes; Wine deletes it through the handle all the
  // same, and Windows grants that right.
  if (!file && ::GetLastError() == ERROR_ACCESS_DENIED)
    file = open(DELETE | FILE_READ_ATTRIBUTES);
  opened = file.valid();
  if (!file)
    return file;
  BY_HANDLE_FILE_INFORMATION info;
  const bool plain =
      ::GetFileType(file.get()) == FILE_TYPE_DISK &&
      ::GetFileInformationByHandle(file.get(), &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      info.nNumberOfLinks == 1 && SameIdAsListed(info, listed) && !folderFinal.empty() &&
      SameFinalPath(FinalPathOf(file.get()), folderFinal + listed.name);
  if (!plain)
    file.reset();
  return file;
}

// Removes the temporary files that earlier runs left in |exactFolder|
// (killed, or stopped by a power loss, while a file was written), each one
// logged under |shownFolder| + its name. Only a plain file of one name,
// the one the listing showed, is deleted, through the handle that was
// checked; anything else of that name pattern stays, and is logged. A file
// held open without sharing (another updater's, being written) cannot be
// opened and stays.
void RemoveLeftoverTemporaryFiles(const std::wstring& exactFolder,
                                  const std::wstring& shownFolder) {
  UniqueFile folder(::CreateFileW(exactFolder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                  kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
  if (!folder)
    return;
  const std::vector<LeftoverName> leftovers = ListTemporaryNames(folder.get());
  if (leftovers.empty())
    return;
  std::wstring folderFinal = FinalPathOf(folder.get());
  if (!folderFinal.empty() && folderFinal.back() != L'\\')
    folderFinal.push_back(L'\\');
  for (const LeftoverName& listed : leftovers) {
    const std::wstring shown = shownFolder + listed.name;
    bool opened = false;
    UniqueFile file = OpenLeftover(exactFolder, folderFinal, listed, opened);
    if (!file) {
      WriteDebugLog(L"Leaving '" + shown +
                    (opened ? L"' alone: it is no plain file of one name.."
                            : L"' alone: it cannot be opened.."));
      continue;
    }
    WriteDebugLog(L"Removing temporary file '" + shown + L"' of an earlier run..");
    if (!DeleteThroughHandle(file))
      WriteDebugLog(L"Error: could not remove temporary file '" + shown + L"'");
  }
}

// Fails the try when the destination is held in a way that the rename
// could not replace, with the code a copy over it would have met (a file in
// use, read-only, a folder). A missing destination is fine.
bool DestinationReplaceable(const DestinationNames& names, DWORD& error) {
  const std::wstring path = names.exactFolder + names.name;
  UniqueFile existing(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (existing)
    return true;
  error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND;
}

// The code for a rename over the destination that failed with |error|.
// The rename meets a file that another program holds open, even one that
// lets it be deleted, with the code of a denied access, which tells the
// user nothing they could act on. An open of the destination for deletion
// that shares nothing then fails with the sharing violation, which is what
// the box says; a file that is read-only or not the user's keeps its code.
DWORD RenameFailureCode(const DestinationNames& names, DWORD error) {
  if (error != ERROR_ACCESS_DENIED)
    return error;
  const std::wstring path = names.exactFolder + names.name;
  const UniqueFile alone(::CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!alone && ::GetLastError() == ERROR_SHARING_VIOLATION)
    return ERROR_SHARING_VIOLATION;
  return error;
}

// The whole source into |target|, from its first byte: the handle is
// moved back there only where an earlier try read through it. A short read
// that reaches the size the source's check read is the end, with no
// further read to say so.
bool CopyBytes(Source& source, HANDLE target, std::vector<char>& buffer, DWORD& error) {
  const HANDLE file = source.entry.handle.get();
  if (!source.atStart) {
    LARGE_INTEGER start = {};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
      error = ::GetLastError();
      return false;
    }
  }
  source.atStart = false;
  for (uint64_t total = 0;;) {
    DWORD read = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      error = ::GetLastError();
      return false;
    }
    if (read == 0)
      return true;
    total += read;
    // A write that takes part of the bytes is followed by one for the rest,
    // which then says why (a full disk, say).
    for (DWORD done = 0; done < read;) {
      DWORD written = 0;
      if (!::WriteFile(target, buffer.data() + done, read - done, &written, nullptr)) {
        error = ::GetLastError();
        return false;
      }
      if (written == 0) {
        error = ERROR_WRITE_FAULT;
        return false;
      }
      done += written;
    }
    if (read < buffer.size() && total >= source.entry.size)
      return true;
  }
}

// The source opened by the id its folder's listing gave, relative to that
// folder's handle: whatever stands at its name now is not followed.
WorkDirEntry OpenSourceEntry(const std::wstring& path, const FoundId* found) {
  constexpr DWORD kAccess = GENERIC_READ | FILE_READ_ATTRIBUTES;
  if (found)
    return OpenFoundEntry(FoundAt(*found, path), path, WorkDirUse::Read, kAccess, FILE_SHARE_READ);
  EntryCheck check = EntryCheck::Missing;
  const FoundEntry reached = FindWorkDirEntry(path, check);
  if (check == EntryCheck::Plain)
    return OpenFoundEntry(reached, path, WorkDirUse::Read, kAccess, FILE_SHARE_READ);
  WorkDirEntry entry;
  entry.check = check;
  entry.error = check == EntryCheck::Missing ? ERROR_FILE_NOT_FOUND : kLinkAtNameError;
  return entry;
}

// Opens and checks the source for the first try of a file.
TryResult OpenSource(const std::wstring& path, Source& source, DWORD& error) {
  source.entry = OpenSourceEntry(path, source.found);
  source.atStart = true;
  switch (source.entry.check) {
    case EntryCheck::Plain:
      break;
    case EntryCheck::Missing:
    case EntryCheck::Unreadable:
      // As a copy of a file that is gone or locked: tried again.
      error = source.entry.error;
      return TryResult::Failed;
    case EntryCheck::Link:
    case EntryCheck::LinkAsItself:
    case EntryCheck::Special:
      ReportRefusal(CheckRefusal(source.entry, path));
      return TryResult::Refused;
  }
  if (source.entry.isFolder) {
    // Listed as a file by the scan, a folder now: swapped since.
    source.entry.check = EntryCheck::Link;
    source.entry.handle.reset();
    ReportRefusal(CheckRefusal(source.entry, path));
    return TryResult::Refused;
  }
  return TryResult::Done;
}

// One try: the checked source written whole beside the destination, with
// the attributes and last-write time a copy gives, flushed, and renamed
// over the destination. A temporary file that a try of the series made
// whole is only renamed: each file is read, written and flushed once a
// series. One that fails before it is whole is removed at once.
TryResult TryCopy(const std::wstring& sourcePath,
                  const DestinationNames& names,
                  Source& source,
                  TemporaryFile& temporary,
                  std::vector<char>& buffer,
                  DWORD& error) {
  if (!source.entry.handle) {
    const TryResult opened = OpenSource(sourcePath, source, error);
    if (opened != TryResult::Done)
      return opened;
  }
  if (names.name.empty()) {
    error = ERROR_INVALID_NAME;
    return TryResult::Failed;
  }
  if (!DestinationReplaceable(names, error))
    return TryResult::Failed;
  if (!temporary.whole()) {
    if (!temporary.Create(names.exactFolder, error) ||
        !CopyBytes(source, temporary.get(), buffer, error) ||
        !temporary.Complete(source.entry, error)) {
      temporary.Discard();
      return TryResult::Failed;
    }
  }
  // The rename takes an NT path: "\??\" where the Win32 path has "\\?\".
  const std::wstring target = L"\\??\\" + names.exactFolder.substr(4) + names.name;
  if (temporary.PutInPlace(target, error))
    return TryResult::Done;
  error = RenameFailureCode(names, error);
  return TryResult::Failed;
}

// One series of tries. The temporary file of the series goes with it: a
// series that fails leaves none behind while the user is asked.
TryResult CopyWithRetries(const std::wstring& sourcePath,
                          const DestinationNames& names,
                          Source& source,
                          std::vector<char>& buffer,
                          const CopyRetryPolicy& policy,
                          DWORD& error) {
  TemporaryFile temporary;
  for (int attempt = 0; attempt < policy.triesPerSeries; ++attempt) {
    const TryResult result = TryCopy(sourcePath, names, source, temporary, buffer, error);
    if (result != TryResult::Failed)
      return result;
    policy.pause(policy.context, policy.pauseMs);
  }
  return TryResult::Failed;
}

// Removes the leftovers of earlier runs from the folder of |destination|
// the first time a file goes into it: |cleared| holds the folders seen.
void ClearLeftoversOnce(const DestinationNames& names,
                        const std::wstring& destination,
                        std::set<std::wstring>& cleared) {
  if (!names.name.empty() && cleared.insert(names.exactFolder).second)
    RemoveLeftoverTemporaryFiles(names.exactFolder,
                                 destination.substr(0, destination.find_last_of(L'\\') + 1));
}

// Tells the user that the copy failed with |error|; true when they ask
// for another series of tries.
[[nodiscard]] bool AskToRetryCopy(const std::wstring& sourcePath,
                                  const std::wstring& destination,
                                  DWORD error) {
  const std::wstring text = FormatErrorText(
      kFailedToUpdate + (L"Could not copy:\n" + sourcePath + L"\nTo:\n" + destination), error);
  WriteDebugLog(text);
  return ::MessageBoxW(nullptr, text.c_str(), kUpdateErrorTitle, MB_ICONERROR | MB_RETRYCANCEL) ==
         IDRETRY;
}

// The size of the file at |path|, or 0 when there is none (or a folder).
uint64_t FileBytesAt(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The cluster size of the volume that holds |folder|; 4096, the common
// one, when the system cannot tell.
uint64_t ClusterBytesOf(const std::wstring& folder) {
  wchar_t root[MAX_PATH + 1];
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  if (::GetVolumePathNameW(folder.c_str(), root, MAX_PATH + 1) &&
      ::GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters) &&
      sectorsPerCluster != 0 && bytesPerSector != 0)
    return static_cast<uint64_t>(sectorsPerCluster) * bytesPerSector;
  return 4096;
}

// Whether the install's volume can hold what copying the plan needs. The
// sizes are looked up by name: they only decide whether the copy starts,
// which reaches every source through its checked handle and fails safely
// on a full disk all the same. A volume whose free space cannot be read is
// not held up here (logged).
[[nodiscard]] bool PlanFits(const UpdatePlan& plan) {
  // The install directory, or with none set the first file's (ApplyUpdate).
  const std::wstring& first = plan.files.front().destination;
  const std::wstring volume = !runState.targetDir.empty()
                                  ? runState.targetDir
                                  : first.substr(0, first.find_last_of(L'\\') + 1);
  ULARGE_INTEGER available = {};
  if (!::GetDiskFreeSpaceExW(volume.c_str(), &available, nullptr, nullptr)) {
    WriteDebugLog(L"Error: could not get the free space of '" + volume + L"', code " +
                  FormatDecimal(::GetLastError()));
    return true;
  }
  std::vector<FileSpace> files;
  files.reserve(plan.files.size());
  for (const PlannedFile& file : plan.files)
    files.push_back({FileBytesAt(file.source), FileBytesAt(file.destination)});
  const uint64_t needed = PeakBytesNeeded(files, ClusterBytesOf(volume), plan.directories.size());
  if (needed <= available.QuadPart)
    return true;
  WriteDebugLog(L"Not enough free space in '" + volume + L"': " + FormatDecimal64(needed) +
                L" bytes needed, " + FormatDecimal64(available.QuadPart) + L" free..");
  return false;
}

// Before anything of the install changes: the box of the first file with
// the disk-full code for as long as the plan does not fit and the user
// answers Retry. False when they gave up.
[[nodiscard]] bool RoomForPlan(const UpdatePlan& plan) {
  if (plan.files.empty())
    return true;
  while (!PlanFits(plan)) {
    if (!AskToRetryCopy(plan.files.front().source, plan.files.front().destination, ERROR_DISK_FULL))
      return false;
  }
  return true;
}

// Copies one file of the plan, series after series while the user asks for
// another; false when it was refused or the user gave up.
bool CopyPlanFile(const PlannedFile& file,
                  const DestinationNames& names,
                  std::vector<char>& buffer,
                  const CopyRetryPolicy& policy) {
  const std::wstring& sourcePath = file.source;
  const std::wstring& destination = file.destination;
  // Held from the first try to the last, the box's wait included.
  Source source;
  source.found = file.found.folder ? &file.found : nullptr;
  for (;;) {
    if (DebugLogOpen())
      WriteDebugLog(L"Copying file '" + sourcePath + L"' to '" + destination + L"'..");
    DWORD error = 0;
    const TryResult result = CopyWithRetries(sourcePath, names, source, buffer, policy, error);
    if (result == TryResult::Done)
      return true;
    if (result == TryResult::Refused || !AskToRetryCopy(sourcePath, destination, error))
      return false;
  }
}

bool CopyPlanFiles(const UpdatePlan& plan, const CopyRetryPolicy& policy) {
  std::vector<char> buffer(kCopyBufferBytes);
  // The folders whose leftovers are gone: each is looked at once, before
  // the first file goes into it.
  std::set<std::wstring> cleared;
  for (const PlannedFile& file : plan.files) {
    const DestinationNames names = NamesOf(file.destination);
    ClearLeftoversOnce(names, file.destination, cleared);
    if (!CopyPlanFile(file, names, buffer, policy))
      return false;
  }
  return true;
}

}  // namespace

bool ApplyUpdate(UpdatePlan plan, const CopyRetryPolicy& policy) {
  const bool done = RoomForPlan(plan) && CreatePlanDirectories(plan) && CopyPlanFiles(plan, policy);
  // The folders that the scan held open go before the update folder is
  // cleared: a folder is gone only once its last handle is.
  plan.files.clear();
  if (!done) {
    ClearUpdateFolder();
    return false;
  }
  WriteDebugLog(L"Update succeed! Clearing folder..");
  ClearUpdateFolder();
  return true;
}

uint64_t PeakBytesNeeded(const std::vector<FileSpace>& files,
                         uint64_t clusterBytes,
                         size_t folders) {
  const uint64_t cluster = clusterBytes == 0 ? 1 : clusterBytes;
  const auto up = [cluster](uint64_t bytes) { return (bytes + cluster - 1) / cluster * cluster; };
  const auto down = [cluster](uint64_t bytes) { return bytes / cluster * cluster; };
  // What the files put in place so far have added, which is below zero
  // when they gave back more than they took.
  int64_t grown = 0;
  int64_t peak = 0;
  for (const FileSpace& file : files) {
    const int64_t added = static_cast<int64_t>(up(file.newBytes));
    peak = std::max(peak, grown + added);
    grown += added - static_cast<int64_t>(down(file.oldBytes));
  }
  return static_cast<uint64_t>(peak) + folders * cluster;
}

PlacementCallsForTesting SetPlacementCallsForTesting(const PlacementCallsForTesting& calls) {
  const PlacementCallsForTesting previous = placementCalls;
  placementCalls = calls;
  return previous;
}

bool InstallUpdate() {
  return InstallUpdateWith(CopyRetryPolicy());
}

bool InstallUpdateWith(const CopyRetryPolicy& policy) {
  WriteDebugLog(L"Update started..");
  const UpdateLayout layout = LocateUpdateFolder();
  ReadVersionFile(layout.versionFile);

  UpdatePlan plan;
  switch (ScanUpdateTree(layout, plan)) {
    case ScanOutcome::UpdateAbsent:
      return true;
    case ScanOutcome::ScanFailed:
      return false;
    case ScanOutcome::ScanComplete:
      break;
  }
  return ApplyUpdate(std::move(plan), policy);
}

}  // namespace updater
