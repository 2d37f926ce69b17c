#include "install/update_apply.h"

#include <utility>
#include <vector>

#include "common/work_dir.h"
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

// The source of one file: opened and checked once, then read for every try.
struct Source {
  WorkDirEntry entry;
  FILE_BASIC_INFO basic = {};      // attributes and times that the copy takes over
  const FoundId* found = nullptr;  // as the scan found it; none: reached by its path
};

// What one try came to.
enum class TryResult {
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

// The file being written beside a destination: removed through its handle
// unless it was put in place.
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
      path_ = folder + L"~kupd" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
              std::to_wstring(++counter) + L".tmp";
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

  // Renames the file over |target| (an NT path, "\??\" and the full
  // path); afterwards it is no longer temporary.
  bool PutInPlace(const std::wstring& target, DWORD& error) {
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    target.copy(info->FileName, target.size());
    if (!::SetFileInformationByHandle(file_.get(), FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size()))) {
      error = ::GetLastError();
      return false;
    }
    file_.reset();
    path_.clear();
    return true;
  }

  // Deletes the file unless it was put in place; logs one that stays.
  void Discard() {
    if (!file_)
      return;
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;  // a read-only file is not deleted
    ::SetFileInformationByHandle(file_.get(), FileBasicInfo, &basic, sizeof(basic));
    FILE_DISPOSITION_INFO disposition = {TRUE};
    const bool deleted = ::SetFileInformationByHandle(file_.get(), FileDispositionInfo,
                                                      &disposition, sizeof(disposition));
    file_.reset();
    if (!deleted)
      WriteDebugLog(L"Error: could not remove temporary file '" + path_ + L"'");
    path_.clear();
  }

 private:
  UniqueFile file_;
  std::wstring path_;
};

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

// The whole source into |target|, from its first byte.
bool CopyBytes(HANDLE source, HANDLE target, std::vector<char>& buffer, DWORD& error) {
  LARGE_INTEGER start = {};
  if (!::SetFilePointerEx(source, start, nullptr, FILE_BEGIN)) {
    error = ::GetLastError();
    return false;
  }
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      error = ::GetLastError();
      return false;
    }
    if (read == 0)
      return true;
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
      ReportEntryRefusal(source.entry, path);
      return TryResult::Refused;
  }
  if (source.entry.isFolder) {
    // Listed as a file by the scan, a folder now: swapped since.
    source.entry.check = EntryCheck::Link;
    source.entry.handle.reset();
    ReportEntryRefusal(source.entry, path);
    return TryResult::Refused;
  }
  if (!::GetFileInformationByHandleEx(source.entry.handle.get(), FileBasicInfo, &source.basic,
                                      sizeof(source.basic))) {
    error = ::GetLastError();
    source.entry.handle.reset();
    return TryResult::Failed;
  }
  return TryResult::Done;
}

// One try: the checked source written whole beside the destination, with
// the attributes and last-write time a copy gives, flushed, and renamed
// over the destination.
TryResult TryCopy(const std::wstring& sourcePath,
                  const std::wstring& destination,
                  Source& source,
                  std::vector<char>& buffer,
                  DWORD& error) {
  if (!source.entry.handle) {
    const TryResult opened = OpenSource(sourcePath, source, error);
    if (opened != TryResult::Done)
      return opened;
  }
  const DestinationNames names = NamesOf(destination);
  if (names.name.empty()) {
    error = ERROR_INVALID_NAME;
    return TryResult::Failed;
  }
  if (!DestinationReplaceable(names, error))
    return TryResult::Failed;
  TemporaryFile temporary;
  if (!temporary.Create(names.exactFolder, error) ||
      !CopyBytes(source.entry.handle.get(), temporary.get(), buffer, error))
    return TryResult::Failed;
  FILE_BASIC_INFO basic = {};
  basic.LastWriteTime = source.basic.LastWriteTime;
  basic.FileAttributes = source.basic.FileAttributes &
                         (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  if (basic.FileAttributes == 0)
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::FlushFileBuffers(temporary.get()) ||
      !::SetFileInformationByHandle(temporary.get(), FileBasicInfo, &basic, sizeof(basic))) {
    error = ::GetLastError();
    return TryResult::Failed;
  }
  // The rename takes an NT path: "\??\" where the Win32 path has "\\?\".
  const std::wstring target = L"\\??\\" + names.exactFolder.substr(4) + names.name;
  return temporary.PutInPlace(target, error) ? TryResult::Done : TryResult::Failed;
}

// One series of tries.
TryResult CopyWithRetries(const std::wstring& sourcePath,
                          const std::wstring& destination,
                          Source& source,
                          std::vector<char>& buffer,
                          const CopyRetryPolicy& policy,
                          DWORD& error) {
  for (int attempt = 0; attempt < policy.triesPerSeries; ++attempt) {
    const TryResult result = TryCopy(sourcePath, destination, source, buffer, error);
    if (result != TryResult::Failed)
      return result;
    policy.pause(policy.context, policy.pauseMs);
  }
  return TryResult::Failed;
}

bool CopyPlanFiles(const UpdatePlan& plan, const CopyRetryPolicy& policy) {
  std::vector<char> buffer(1 << 20);
  for (size_t i = 0; i < plan.sources.size(); ++i) {
    const std::wstring& sourcePath = plan.sources[i];
    const std::wstring& destination = plan.destinations[i];
    // Held from the first try to the last, the box's wait included.
    Source source;
    source.found = i < plan.found.size() ? &plan.found[i] : nullptr;
    for (;;) {
      if (DebugLogOpen())
        WriteDebugLog(L"Copying file '" + sourcePath + L"' to '" + destination + L"'..");
      DWORD error = 0;
      const TryResult result =
          CopyWithRetries(sourcePath, destination, source, buffer, policy, error);
      if (result == TryResult::Done)
        break;
      if (result == TryResult::Refused)
        return false;
      const std::wstring text = FormatErrorText(
          L"Failed to update Kestrin :(\nCould not copy:\n" + sourcePath + L"\nTo:\n" + destination,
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

bool ApplyUpdate(UpdatePlan plan, const CopyRetryPolicy& policy) {
  const bool done = CreatePlanDirectories(plan) && CopyPlanFiles(plan, policy);
  // The folders that the scan held open go before the update folder is
  // cleared: a folder is gone only once its last handle is.
  plan.found.clear();
  if (!done) {
    ClearUpdateFolder();
    return false;
  }
  WriteDebugLog(L"Update succeed! Clearing folder..");
  ClearUpdateFolder();
  return true;
}

bool InstallUpdate() {
  return InstallUpdateWith(CopyRetryPolicy());
}

bool InstallUpdateWith(const CopyRetryPolicy& policy) {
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
  return ApplyUpdate(std::move(plan), policy);
}

void RefuseUpdate(const std::wstring& boxText, DWORD code) {
  // An update is there as the scan would find one: its root exists (a
  // "kupdates\temp" that holds only the last run's shell link is none).
  if (CheckWorkDirPath(LocateUpdateFolder().updateRoot) == EntryCheck::Missing)
    return;
  ReportLogFailure(boxText, code);
  ClearUpdateFolder();
}

}  // namespace updater
