#include "install/update_apply.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/nt_file.h"
#include "common/run_state.h"
#include "common/work_dir.h"
#include "diagnostics/diagnostics.h"
#include "install/install.h"
#include "install/leftovers.h"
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

// What one try of a file came to.
enum class [[nodiscard]] TryResult{
    Installed,  // the file is in place
    Failed,     // worth another try; the code is kept
    Refused,    // the source is no plain file at its name: the update is refused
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
  names.exactFolder = ExtendedPathOf(full);
  return names;
}

BOOL PlatformFlush(void*, HANDLE file) {
  return ::FlushFileBuffers(file);
}

BOOL PlatformRename(void*, HANDLE file, FILE_RENAME_INFO* info, DWORD size) {
  return ::SetFileInformationByHandle(file, FileRenameInfo, info, size);
}

PlacementCallsForTesting placementCalls = {.flush = PlatformFlush,
                                           .rename = PlatformRename,
                                           .context = nullptr};

// The file being written beside a destination: removed through its handle
// unless it was put in place. Once written whole and flushed it is kept for
// the later tries of its series, which only rename it.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { Discard(); }

  // Creates a new file in |folder|. Returns 0, or the creation's code.
  [[nodiscard]] DWORD Create(const std::wstring& folder) {
    static unsigned counter = 0;
    DWORD error = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
      path_ = folder + TemporaryFileName(++counter);
      file_.reset(::CreateFileW(path_.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
      if (file_)
        return 0;
      error = ::GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
        return error;
    }
    return error;
  }

  HANDLE get() const { return file_.get(); }
  bool whole() const { return whole_; }

  // Gives the written file the attributes and last-write time of the
  // source |entry| and flushes it; afterwards it is whole. Returns 0, or
  // the code.
  [[nodiscard]] DWORD Complete(const WorkDirEntry& entry) {
    FILE_BASIC_INFO mine = {};
    mine.LastWriteTime = entry.lastWriteTime;
    mine.FileAttributes = entry.attributes &
                          (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (mine.FileAttributes == 0)
      mine.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Attributes and time first, so that the flush covers them too.
    if (!::SetFileInformationByHandle(file_.get(), FileBasicInfo, &mine, sizeof(mine)) ||
        !placementCalls.flush(placementCalls.context, file_.get()))
      return ::GetLastError();
    attributes_ = mine.FileAttributes;
    whole_ = true;
    return 0;
  }

  // Renames the file over |target| (an NT path, "\??\" and the full
  // path); afterwards it is no longer temporary. Returns 0, or the code.
  [[nodiscard]] DWORD PutInPlace(const std::wstring& target) {
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    target.copy(info->FileName, target.size());
    if (!placementCalls.rename(placementCalls.context, file_.get(), info,
                               static_cast<DWORD>(buffer.size())))
      return ::GetLastError();
    file_.reset();
    path_.clear();
    attributes_ = FILE_ATTRIBUTE_NORMAL;
    whole_ = false;
    return 0;
  }

  // Deletes the file unless it was put in place; logs one that stays.
  void Discard() {
    whole_ = false;
    if (!file_)
      return;
    if (DeleteThroughHandle(file_.get(), attributes_) != 0)
      WriteDebugLog(L"Error: could not remove temporary file '" + path_ + L"'");
    file_.reset();
    path_.clear();
    attributes_ = FILE_ATTRIBUTE_NORMAL;
  }

 private:
  UniqueFile file_;
  std::wstring path_;
  DWORD attributes_ = FILE_ATTRIBUTE_NORMAL;  // as the file was made, or as Complete gave it
  bool whole_ = false;
};

// 0 when the rename could replace the destination, else the code a copy
// over it would have met (a file in use, read-only, a folder). A missing
// destination is fine.
[[nodiscard]] DWORD DestinationReplaceable(const DestinationNames& names) {
  const std::wstring path = names.exactFolder + names.name;
  UniqueFile existing(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (existing)
    return 0;
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND ? 0 : error;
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

// The copy of one planned file: its source, opened and checked once and
// then read for every try (its check read the attributes, last-write time
// and size that the copy needs), the destination's names, the temporary
// file of the series in progress, the buffer and the last code. Held from
// the first try to the last, the box's wait included.
class FileCopy {
 public:
  FileCopy(const PlannedFile& file, const DestinationNames& names, std::vector<char>& buffer)
      : file_(file), names_(names), buffer_(buffer) {}
  FileCopy(const FileCopy&) = delete;
  FileCopy& operator=(const FileCopy&) = delete;

  // One series of tries. The temporary file of the series goes with it: a
  // series that fails leaves none behind while the user is asked.
  TryResult Series(const CopyRetryPolicy& policy) {
    TryResult result = TryResult::Failed;
    for (int attempt = 0; attempt < policy.triesPerSeries; ++attempt) {
      result = Try();
      if (result != TryResult::Failed)
        break;
      policy.pause(policy.context, policy.pauseMs);
    }
    temporary_.Discard();
    return result;
  }

  // The code of the last try that failed.
  DWORD error() const { return error_; }

 private:
  // What opening the source came to.
  enum class [[nodiscard]] SourceOpen{
      Open,     // open and checked
      Failed,   // gone or locked, as for a copy: tried again
      Refused,  // no plain file at its name: the update is refused
  };

  SourceOpen OpenSource();
  [[nodiscard]] DWORD WriteAll(DWORD count);
  [[nodiscard]] DWORD CopyBytes();
  [[nodiscard]] DWORD WriteTemporary();
  TryResult Try();

  const PlannedFile& file_;
  const DestinationNames& names_;
  std::vector<char>& buffer_;
  WorkDirEntry source_;
  bool atStart_ = true;  // nothing was read through the source's handle yet
  TemporaryFile temporary_;
  DWORD error_ = 0;
};

// The source opened by the name its folder's listing gave, relative to
// that folder's handle and as itself; the handle must be the file that
// the listing showed, so whatever was put at its name since is refused.
WorkDirEntry OpenSourceEntry(const std::wstring& path, const FoundEntry& found) {
  constexpr DWORD kAccess = GENERIC_READ | FILE_READ_ATTRIBUTES;
  return OpenFoundEntry(found, path, WorkDirUse::Read, kAccess, FILE_SHARE_READ);
}

FileCopy::SourceOpen FileCopy::OpenSource() {
  source_ = OpenSourceEntry(file_.source, file_.found);
  atStart_ = true;
  switch (source_.check) {
    case EntryCheck::Plain:
      break;
    case EntryCheck::Missing:
    case EntryCheck::Unreadable:
      error_ = source_.error;
      return SourceOpen::Failed;
    case EntryCheck::Link:
    case EntryCheck::LinkAsItself:
    case EntryCheck::Special:
      ReportRefusal(CheckRefusal(source_, file_.source));
      return SourceOpen::Refused;
  }
  if (source_.isFolder) {
    // Listed as a file by the scan, a folder now: swapped since.
    source_.check = EntryCheck::Link;
    source_.handle.reset();
    ReportRefusal(CheckRefusal(source_, file_.source));
    return SourceOpen::Refused;
  }
  return SourceOpen::Open;
}

// The first |count| bytes of the buffer into the temporary file. A write
// that takes part of the bytes is followed by one for the rest, which then
// says why (a full disk, say). Returns 0, or the code.
DWORD FileCopy::WriteAll(DWORD count) {
  for (DWORD done = 0; done < count;) {
    DWORD written = 0;
    if (!::WriteFile(temporary_.get(), buffer_.data() + done, count - done, &written, nullptr))
      return ::GetLastError();
    if (written == 0)
      return ERROR_WRITE_FAULT;
    done += written;
  }
  return 0;
}

// The whole source into the temporary file, from its first byte: the
// handle is moved back there only where an earlier try read through it. A
// short read that reaches the size the source's check read is the end,
// with no further read to say so. Returns 0, or the code.
DWORD FileCopy::CopyBytes() {
  const HANDLE file = source_.handle.get();
  if (!atStart_) {
    LARGE_INTEGER start = {};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
      return ::GetLastError();
  }
  atStart_ = false;
  for (uint64_t total = 0;;) {
    DWORD read = 0;
    if (!::ReadFile(file, buffer_.data(), static_cast<DWORD>(buffer_.size()), &read, nullptr))
      return ::GetLastError();
    if (read == 0)
      return 0;
    total += read;
    if (const DWORD error = WriteAll(read); error != 0)
      return error;
    if (read < buffer_.size() && total >= source_.size)
      return 0;
  }
}

// A temporary file beside the destination, the source written into it
// whole, with the attributes and last-write time a copy gives, and
// flushed. One that fails before it is whole is removed at once. Returns
// 0, or the code.
DWORD FileCopy::WriteTemporary() {
  DWORD error = temporary_.Create(names_.exactFolder);
  if (error == 0)
    error = CopyBytes();
  if (error == 0)
    error = temporary_.Complete(source_);
  if (error != 0)
    temporary_.Discard();
  return error;
}

// One try: the checked source written whole beside the destination, with
// the attributes and last-write time a copy gives, flushed, and renamed
// over the destination. A temporary file that a try of the series made
// whole is only renamed: each file is read, written and flushed once a
// series.
TryResult FileCopy::Try() {
  if (!source_.handle) {
    const SourceOpen opened = OpenSource();
    if (opened != SourceOpen::Open)
      return opened == SourceOpen::Refused ? TryResult::Refused : TryResult::Failed;
  }
  if (names_.name.empty()) {
    error_ = ERROR_INVALID_NAME;
    return TryResult::Failed;
  }
  if ((error_ = DestinationReplaceable(names_)) != 0)
    return TryResult::Failed;
  if (!temporary_.whole() && (error_ = WriteTemporary()) != 0)
    return TryResult::Failed;
  // The rename takes an NT path: "\??\" where the Win32 path has "\\?\".
  const std::wstring target = L"\\??\\" + names_.exactFolder.substr(4) + names_.name;
  const DWORD renamed = temporary_.PutInPlace(target);
  if (renamed == 0)
    return TryResult::Installed;
  error_ = RenameFailureCode(names_, renamed);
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
    files.push_back(
        {.newBytes = FileBytesAt(file.source), .oldBytes = FileBytesAt(file.destination)});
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
  FileCopy copy(file, names, buffer);
  for (;;) {
    if (DebugLogOpen())
      WriteDebugLog(L"Copying file '" + file.source + L"' to '" + file.destination + L"'..");
    const TryResult result = copy.Series(policy);
    if (result == TryResult::Installed)
      return true;
    if (result == TryResult::Refused ||
        !AskToRetryCopy(file.source, file.destination, copy.error()))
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
