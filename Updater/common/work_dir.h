// The one owner of the working directory. In write-protected mode the
// updater runs elevated while "kupdates" and "DebugLogs" stay writable by
// the user, so whatever stands there may be a link, a pipe or a device, and
// may be swapped at any moment. Every group that reads, writes or deletes
// there goes through this module: it opens an entry without following a
// link where the system allows, checks the open handle, and hands back that
// handle. A check holds only for the handle it was made on, so the callers
// act through the handle and never open the name again.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/owners.h"

namespace updater {

// What an entry of the working directory was found to be.
enum class EntryCheck {
  Plain,       // a file or folder that is where its name says; a file with one name only
  Missing,     // nothing there (or a folder on the way is missing)
  Link,        // a link at it or above it, or a second name (hard link) of a file
  Special,     // a pipe, device, socket or other entry that is no plain file or folder
  Unreadable,  // it exists but cannot be opened to be checked
  // A link opened as itself at its name (Windows does that): deleting it
  // through its handle removes the link alone. Only opens for deletion
  // keep its handle.
  LinkAsItself,
};

// Every sharing mode: the updater must not fail on its own handles.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An entry opened and checked. |handle| is open exactly when |check| is
// Plain; the other fields describe that open entry.
struct WorkDirEntry {
  UniqueFile handle;
  EntryCheck check = EntryCheck::Missing;
  DWORD error = 0;  // the open's code when Missing or Unreadable
  bool isFolder = false;
  DWORD attributes = 0;
};

// Opens |relativePath| (below the working directory: no drive, no "." or
// ".." parts) as itself with |access| and |share|, and checks the handle:
// no link at it or between the working directory and it, an entry on disk
// (no pipe, device or socket), and for a file a single name. The path is
// taken as it is, whatever its length, so reserved names, trailing dots and
// spaces name entries rather than devices. On Plain the entry holds the
// open handle; otherwise none, and what was found.
WorkDirEntry OpenWorkDirEntry(std::wstring_view relativePath,
                              DWORD access = FILE_READ_ATTRIBUTES,
                              DWORD share = kShareAll);

// What stands at |relativePath|, as OpenWorkDirEntry finds it; holds
// nothing open on return.
EntryCheck CheckWorkDirPath(std::wstring_view relativePath);

// Opens |relativePath| for deletion, as OpenWorkDirEntry does, but keeps
// the handle of whatever may be deleted through it without reaching
// anything else: a plain entry (a second name of a file too: deleting it
// leaves the other name alone), a special file at its name, and a link
// opened as itself. A read-only file is made writable first where that
// needs more than the handle allows (Wine, as an ordinary user), and only
// once the entry has passed its check.
// |openPath|, where given, is what is opened (see WalkItem::openPath); the
// check is that of |relativePath|.
WorkDirEntry OpenWorkDirEntryForDeletion(std::wstring_view relativePath,
                                         std::wstring_view openPath = {});

// Deletes the entry through the handle that OpenWorkDirEntryForDeletion
// kept (a folder only when it is empty); the handle is closed on return.
// True when the system took the deletion.
bool DeleteWorkDirEntry(WorkDirEntry& entry);

// Creates the file |name| in the checked folder |folder| (whose relative
// path is |folderPath|) through the folder's handle, or, when a file stands
// at that name already, opens it and empties it once it has passed the
// checks of OpenWorkDirEntry. |access| is for the file. On success the
// entry holds the open handle (check Plain); on failure none, |check| says
// why and |error| holds the code to report (kLinkAtNameError for a link,
// another name or a special file at the name). Nothing is written through a
// link: a new file is made only where nothing stands.
WorkDirEntry CreateOrEmptyWorkDirFile(const WorkDirEntry& folder,
                                      std::wstring_view folderPath,
                                      std::wstring_view name,
                                      DWORD access);

// The code reported for a link found where a file was to be created or
// written (ERROR_CANT_RESOLVE_FILENAME).
inline constexpr DWORD kLinkAtNameError = ERROR_CANT_RESOLVE_FILENAME;

// Creates the folder |relativePath| unless it exists, through the handle of
// its checked parent folder (directly in the working directory by name),
// and opens and checks it as OpenWorkDirEntry does. Nothing is created
// through a link: a parent that fails its check gives its check and no
// folder.
WorkDirEntry CreateWorkDirFolder(std::wstring_view relativePath);

// One entry of a folder listing ("." and ".." left out).
struct ListedEntry {
  std::wstring name;
  DWORD attributes = 0;
  std::wstring shortName;  // the system's 8.3 name, where it has one
};

// The name by which |entry| can be opened: its own, or its short name where
// its own holds a character that no Win32 path may hold (a Unix name can).
std::wstring OpenableName(const ListedEntry& entry);

// Lists the checked folder through its handle (needs FILE_LIST_DIRECTORY),
// in the order the system returns: a folder swapped after its check is not
// what is listed. Returns 0 with |entries| filled, or the listing's code.
DWORD ListWorkDirFolder(const WorkDirEntry& folder, std::vector<ListedEntry>& entries);

// ---- Walking a tree of the working directory.

enum class WalkStep {
  Continue,  // go on; a folder is entered in its turn
  Skip,      // Listed: neither open nor enter it; Opened: do not enter the folder
  Stop,      // end the walk
};

struct WalkItem {
  enum Stage {
    Entering,  // a folder's turn has come; not opened yet (Skip: leave it unlisted)
    Listed,    // found in its folder's listing; not opened yet
    Opened,    // opened and checked: a file right after Listed, a folder just before its listing
  } stage;
  const std::wstring& path;      // relative to the working directory
  const std::wstring& openPath;  // the same, with short names where a name cannot be opened
  std::wstring_view name;        // the last part, as listed; empty for a folder in its turn
  DWORD listedAttributes;        // as the listing shows them; 0 for a folder in its turn
  WorkDirEntry* entry;           // Opened: the checked entry, its handle open during the call
  // Entering and Listed carry no entry.
};

// What a walk found out.
struct WalkResult {
  bool complete = false;  // every entry was visited and no listing failed
  DWORD error = 0;        // the code of a listing that failed
};

using WalkVisitor = WalkStep (*)(void* context, WalkItem& item);

// Walks |root| breadth-first: each folder in turn, the root first, is
// handed over as Entering, then opened with |access| (FILE_LIST_DIRECTORY added),
// checked (Opened), listed through its handle, and closed before the next
// one; each entry of a listing is handed over as Listed and, unless the
// visitor skips it, a file is then opened with |access| and checked
// (Opened) and a folder queued. Only a folder that passed its check (Plain)
// is listed; the visitor decides what a failed check means. At most one
// listing is open at a time, none on return.
WalkResult WalkWorkDirTree(const std::wstring& root,
                           DWORD access,
                           WalkVisitor visit,
                           void* context);

// ---- Final paths.

// GetFinalPathNameByHandleW of |handle| (normalised, DOS volume name) with
// the "\\?\" prefix taken off. Empty when the system cannot name it.
std::wstring FinalPathOf(HANDLE handle);

// True when two final paths name the same entry: equal but for letter case,
// as the file system compares names.
bool SameFinalPath(std::wstring_view a, std::wstring_view b);

// |path| without a leading "\\?\" (and "\\?\UNC\" turned back into "\\").
std::wstring StripLongPathPrefix(std::wstring_view path);

// |relativePath| below the working directory as a "\\?\" path, which the
// system takes as it is; empty when the working directory cannot be named.
std::wstring ExactWorkDirPath(std::wstring_view relativePath);

// ---- For tests only: called with each entry's relative path right after it
// has passed its check and before the handle is handed over, so that a test
// can swap the entry there as a racing process could. None by default.
using AfterCheckHook = void (*)(void* context, std::wstring_view relativePath);
void SetAfterCheckHook(AfterCheckHook hook, void* context);

}  // namespace updater
