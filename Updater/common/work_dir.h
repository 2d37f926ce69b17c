// The one owner of the working directory. In write-protected mode the
// updater runs elevated while "kupdates" and "DebugLogs" stay writable by
// the user, so whatever stands there may be a link, a pipe or a device, and
// may be swapped at any moment. Every group that reads, writes or deletes
// there goes through this module. It opens the working directory once and
// reaches every entry below it from that handle: each entry is looked up in
// the listing of its checked folder and opened relative to that folder's
// handle, and the handle's id must be the one the listing gave. A check
// holds only for the handle it was made on, so the callers act through the
// handle and never open the name again.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/names.h"
#include "common/nt_file.h"
#include "common/owners.h"

namespace updater {

// The log line for |path| in the working directory left alone because
// |check| (Link, LinkAsItself or Special: a link or another object in the
// way; Unreadable: it could not be told) did not pass.
std::wstring LeftAloneLine(std::wstring_view path, EntryCheck check);

// An entry opened and checked. |handle| is open exactly when |check| is
// Plain (or, for an open for deletion, an entry that may go as itself);
// the other fields describe that open entry.
struct [[nodiscard]] WorkDirEntry {
  UniqueFile handle;
  EntryCheck check = EntryCheck::Missing;
  DWORD error = 0;  // the open's code when Missing or Unreadable
  bool isFolder = false;
  DWORD attributes = 0;
  uint64_t fileId = 0;  // the handle's own id (0 where the volume has none)
  // As the handle's check read them, so that a user of the entry need not
  // ask again: the last-write time, and a file's size (0 for an open for
  // deletion, which does not ask for it).
  LARGE_INTEGER lastWriteTime = {};
  uint64_t size = 0;
};

// A checked folder, shared by the entries listed in it: an entry found in
// a listing is opened relative to this handle, never by a path.
using WorkDirFolder = std::shared_ptr<const WorkDirEntry>;

// An entry as its folder's listing showed it, which is all an open of it
// goes by: the folder's checked handle, held open while the record lives,
// and the listing's record of the entry. Its name is not kept: it is the
// last part of its path, which every holder of the record keeps anyway
// (but see openName).
struct [[nodiscard]] FoundEntry {
  WorkDirFolder folder;
  uint64_t fileId = 0;  // as the listing gives it; 0 where the volume has no ids
  DWORD attributes = 0;
  // The name it is opened by, only where that is not the last part of its
  // path: the system's 8.3 name of a name that no Win32 path may hold (a
  // Unix name can), or the listing's spelling where the path's differs.
  std::wstring openName;
};

// The id that the platform documents as none (FILE_INVALID_FILE_ID): what
// the 64-bit fields of a listing or handle give for an id that needs 128
// bits (ReFS).
inline constexpr uint64_t kInvalidFileId = ~uint64_t{0};

// True when |id| names an object: neither 0 (a volume without ids) nor
// kInvalidFileId. An entry listed without a usable id is opened by its
// name relative to its checked folder, and its check rests on what the
// handle tells (its final path, names, attributes and reparse tag).
bool IsUsableFileId(uint64_t id);

// The id of a listing's entry |info|, as every listing of the updater
// takes it (see SetListedIdsForTesting).
uint64_t ListedFileId(const FILE_ID_BOTH_DIR_INFO& info);

// What an open of the working directory is for. Whatever the use, an entry
// of a listing is opened by its name relative to its folder's checked
// handle, as itself, and the handle's final path tells a link that the
// system followed all the same (Wine does); a folder on the way, and one
// that a walk enters, is opened by the id its parent's listing gave. Every
// open compares the handle's id with the listing's: a difference is a
// swap, and counts as a link. On a volume that refuses an open by id (FAT,
// exFAT, network and virtual machines' shared folders), decided at its
// first refusal and kept for the run, such a folder is opened by its name
// relative to the same checked folder, as itself, and compared in the
// same way.
enum class WorkDirUse {
  Inspect,  // the scan: attributes only, nothing read or changed through it
  Read,     // bytes read, or a folder used to create or list in
  Delete,   // the clearing and the version file's removal
};

// Opens |relativePath| (below the working directory: no drive, no "." or
// ".." parts) part by part from the working directory's handle, each part
// looked up in the listing of the checked folder above it and opened by
// the id found there, the last with |access| and |share|; checks the
// handle: the listing's id, no link, an entry on disk (no pipe, device or
// socket), and for a file a single name. Reserved names, trailing dots and
// spaces name entries rather than devices. On Plain the entry holds the
// open handle; otherwise none, and what was found.
WorkDirEntry OpenWorkDirEntry(std::wstring_view relativePath,
                              DWORD access = FILE_READ_ATTRIBUTES,
                              DWORD share = kShareAll);

// What stands at |relativePath|, as OpenWorkDirEntry finds it; holds
// nothing open on return.
EntryCheck CheckWorkDirPath(std::wstring_view relativePath);

// Opens the listed entry |found| for |use| with |access| and |share|
// (FILE_READ_ATTRIBUTES is added), relative to its folder's handle, and
// checks it as OpenWorkDirEntry does. |path| (relative to the working
// directory) names it: for its final-path check and for the test seam.
// For Delete, see OpenWorkDirEntryForDeletion.
WorkDirEntry OpenFoundEntry(const FoundEntry& found,
                            std::wstring_view path,
                            WorkDirUse use,
                            DWORD access,
                            DWORD share = kShareAll);

// Opens |relativePath| (or the listed entry |found|) for deletion, as
// OpenWorkDirEntry does, but keeps the handle of whatever may be deleted
// through it without reaching anything else: a plain entry (a second name
// of a file too: deleting it leaves the other name alone), a special file
// at its name, and a link opened as itself. A read-only entry is made
// writable through that handle, and only once it has passed its check;
// where the system refuses that, it stays read-only (and the deletion then
// fails). Nothing is done by name.
WorkDirEntry OpenWorkDirEntryForDeletion(std::wstring_view relativePath);
WorkDirEntry OpenFoundEntryForDeletion(const FoundEntry& found, std::wstring_view path);

// Deletes the entry through the handle that OpenWorkDirEntryForDeletion
// kept (a folder only when it is empty); the handle is closed on return.
// True when the system took the deletion; otherwise |error| holds its code.
[[nodiscard]] bool DeleteWorkDirEntry(WorkDirEntry& entry);

// Creates the new file |name| in the checked folder |folder| (whose
// relative path is |folderPath|) through the folder's handle, only where
// nothing stands at that name (FILE_CREATE): an existing file, a link at
// the name (one to nothing too) or anything else there is never opened.
// |access| is for the file. On success the entry holds the open handle of
// the new, empty file (check Plain); on failure none and nothing was
// made: a name already taken gives Unreadable with ERROR_FILE_EXISTS, a
// folder that is not a plain folder its check with kLinkAtNameError,
// another failure Unreadable with the creation's code.
WorkDirEntry CreateNewWorkDirFile(const WorkDirEntry& folder,
                                  std::wstring_view folderPath,
                                  std::wstring_view name,
                                  DWORD access);

// The code reported for a link found where a file was to be created or
// written (ERROR_CANT_RESOLVE_FILENAME).
inline constexpr DWORD kLinkAtNameError = ERROR_CANT_RESOLVE_FILENAME;

// Creates the folder |relativePath| unless it exists, through the handle of
// its checked parent (the working directory's for a top-level folder), and
// opens and checks it as OpenWorkDirEntry does. Nothing is created through
// a link: a parent that fails its check gives its check and no folder. A
// folder that is not there and cannot be made gives Missing with the
// creation's code; one that stands there is checked as it is.
WorkDirEntry CreateWorkDirFolder(std::wstring_view relativePath);

// ---- Volumes that open nothing by id.

// The log line, once per volume and run, that names the fallback.
inline constexpr std::wstring_view kOpensByNameLine =
    L"Volume does not open files by id, opening by name relative to the checked folder..";

// True, once for each volume found this run to refuse opens by id, when
// its kOpensByNameLine is still to be logged; false when none is due.
bool TakeVolumeNotice();

// ---- For tests only: called with each entry's use and relative path right
// after it has passed its check and before the handle is handed over, so
// that a test can swap the entry there as a racing process could. None by
// default; returns the hook it replaces.
struct AfterCheckHookForTesting {
  void (*call)(void* context, WorkDirUse use, std::wstring_view relativePath) = nullptr;
  void* context = nullptr;
};
AfterCheckHookForTesting SetAfterCheckHookForTesting(AfterCheckHookForTesting hook);

// Puts |hook| in place for its own lifetime, and the hook it replaced back
// when it goes.
class ScopedAfterCheckHookForTesting {
 public:
  explicit ScopedAfterCheckHookForTesting(AfterCheckHookForTesting hook)
      : previous_(SetAfterCheckHookForTesting(hook)) {}
  ScopedAfterCheckHookForTesting(const ScopedAfterCheckHookForTesting&) = delete;
  ScopedAfterCheckHookForTesting& operator=(const ScopedAfterCheckHookForTesting&) = delete;
  ~ScopedAfterCheckHookForTesting() { SetAfterCheckHookForTesting(previous_); }

 private:
  AfterCheckHookForTesting previous_;
};

// ---- For tests only: called in place of each open by id, with the
// entry's relative path; a failure status (an NTSTATUS, below 0) is what
// the open then gives, as a volume that refuses it would; 0 lets the open
// go ahead. None by default; putting one in place starts the run's record
// of volumes afresh. Returns the seam it replaces.
struct OpenByIdForTesting {
  LONG (*call)(void* context, std::wstring_view relativePath) = nullptr;
  void* context = nullptr;
};
OpenByIdForTesting SetOpenByIdForTesting(OpenByIdForTesting seam);

// ---- For tests only: called with each id that a listing gives (of the
// working directory, and of the install folders' leftovers); returns the
// id the listing shows instead (0 for a volume without ids). None by
// default; returns the seam it replaces.
struct ListedIdsForTesting {
  uint64_t (*call)(void* context, uint64_t listedId) = nullptr;
  void* context = nullptr;
};
ListedIdsForTesting SetListedIdsForTesting(ListedIdsForTesting seam);

}  // namespace updater
