// The file calls below Win32 that the working directory's owner and the
// install side both stand on: opens relative to a folder's handle (by name
// or by id, never following a link at it), a handle's id and final path, a
// folder's listing as a range, a deletion through a handle, an extended
// ("\\?\") path, and the one check of an opened handle.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/owners.h"
#include "common/proc_address.h"

namespace updater {

// Every sharing mode: the updater must not fail on its own handles.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What an opened entry was found to be.
enum class [[nodiscard]] EntryCheck{
    Plain,       // a file or folder that is where its name says; a file with one name only
    Missing,     // nothing there (or a folder on the way is missing)
    Link,        // a link at it or above it, a second name (hard link) of a file, or
                 // another object than its folder's listing showed (swapped since)
    Special,     // a pipe, device, socket or other entry that is no plain file or folder
                 // (one that no open reaches, a Unix socket under Wine, holds no handle)
    Unreadable,  // it exists but cannot be opened to be checked
    // A link opened as itself at its name (Windows does that): deleting it
    // through its handle removes the link alone. Only opens for deletion
    // keep its handle.
    LinkAsItself,
};

// What a relative open may meet at its name or id.
enum class EntryKind {
  Any,
  Folder,  // fails on a file
  File,    // fails on a folder
};

// Whether a relative open makes the entry.
enum class Disposition {
  OpenExisting,
  CreateNew,  // only where no name stands, a link's (even one to nothing) included
};

// How a relative open is made; designated initialisers name what differs.
struct RelativeOpen {
  DWORD access = FILE_READ_ATTRIBUTES;
  DWORD share = kShareAll;
  Disposition disposition = Disposition::OpenExisting;
  EntryKind kind = EntryKind::Any;
};

// A handle opened and what the open gave: |handle| is valid exactly when
// |error| is 0; |status| is the system's own status, success or failure.
struct [[nodiscard]] OpenedFile {
  UniqueFile handle;
  DWORD error = 0;
  LONG status = 0;
};

// Opens |name| in |folder| (an empty name: the folder itself again), or
// the object of |id| in it, as |how| says, never a link at it where the
// system opens links as themselves. On failure no handle and the codes.
OpenedFile OpenByName(HANDLE folder, std::wstring_view name, const RelativeOpen& how);
OpenedFile OpenById(HANDLE folder, uint64_t id, const RelativeOpen& how);

// The Win32 code of the NTSTATUS |status|.
DWORD Win32CodeOf(LONG status);

// The id that |handle|'s file system gives it (FileInternalInformation,
// the number a listing shows as FileId); 0 when it gives none.
uint64_t FileIdOf(HANDLE handle);

// The serial number of the volume that holds |handle|; false when the
// system gives none.
bool VolumeSerialOf(HANDLE handle, ULONG& serial);

// The records of a folder's listing, "." and ".." left out, for a range
// for: read through the folder's handle (FILE_LIST_DIRECTORY) in the order
// the system returns, many per call, into one buffer of the listing. After
// the loop, error() is 0 or the code of the call that failed.
class FolderListing {
 public:
  explicit FolderListing(HANDLE folder);
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  class Iterator {
   public:
    const FILE_ID_BOTH_DIR_INFO& operator*() const { return *record_; }
    Iterator& operator++();
    bool operator!=(const Iterator& other) const { return record_ != other.record_; }

   private:
    friend class FolderListing;
    explicit Iterator(FolderListing* listing);
    void Step();      // to the next record, of this answer or the next
    void SkipDots();  // past "." and ".."
    FolderListing* listing_ = nullptr;
    const FILE_ID_BOTH_DIR_INFO* record_ = nullptr;
  };

  Iterator begin() { return Iterator(this); }
  Iterator end() { return Iterator(nullptr); }
  [[nodiscard]] DWORD error() const { return error_; }

 private:
  // The next answer of the listing into the buffer; null at its end.
  const FILE_ID_BOTH_DIR_INFO* Next();

  HANDLE folder_;
  bool restart_ = true;
  DWORD error_ = 0;
  std::vector<ULONGLONG> buffer_;
};

// The listing's record of |name| in |folder|, asked through a handle of
// its own (a listing keeps the first name it was asked for), into
// |buffer|. Returns 0, or the code of a missing entry or a failed listing.
[[nodiscard]] DWORD ListOneName(HANDLE folder,
                                std::wstring_view name,
                                std::vector<ULONGLONG>& buffer,
                                const FILE_ID_BOTH_DIR_INFO*& record);

// Deletes the open entry through |file| (which needs DELETE; a folder only
// when empty), made writable first when |attributes| say it is read-only:
// the disposition does not delete a read-only file. Where the system
// refuses that, it stays read-only and the deletion fails with its code.
// Returns 0 when the system took the deletion, or the code.
[[nodiscard]] DWORD DeleteThroughHandle(HANDLE file, DWORD attributes);

// GetFinalPathNameByHandleW of |handle| (normalised, DOS volume name) with
// the "\\?\" prefix taken off. Empty when the system cannot name it.
std::wstring FinalPathOf(HANDLE handle);

// FinalPathOf a folder's |handle| with a backslash at its end; empty when
// the system cannot name it.
std::wstring FinalFolderPathOf(HANDLE handle);

// The "\\?\" (or "\\?\UNC\") form of the full path |full|, which no
// length limit or name rule of Win32 paths changes.
std::wstring ExtendedPathOf(const std::wstring& full);

// How an opened handle must look to pass its check.
struct HandleExpectation {
  uint64_t listedId = 0;  // the id the handle must have; 0: none to compare
  DWORD listedAttributes = 0;
  // Whether the handle's final path must be |folderFinal| + |relativePath|
  // (an open that may have followed a link at its name).
  bool finalPathAsked = true;
  std::wstring_view folderFinal;  // with its backslash; empty: none known
  std::wstring_view relativePath;
  bool namesCounted = true;  // a file must have one name only
};

// What a handle's check read of it, so that a user need not ask again.
struct HandleFacts {
  bool isFolder = false;
  DWORD attributes = 0;
  uint64_t fileId = 0;
  LARGE_INTEGER lastWriteTime = {};
  uint64_t size = 0;  // a file's, where its names were counted
};

// Checks the open |handle| against |expected|, the checks in the order of
// their cost: a disk file or folder (no pipe or device), the listed id and
// attributes, no link, one name, at its final path. |facts| holds what was
// read.
EntryCheck CheckOpenedHandle(HANDLE handle, const HandleExpectation& expected, HandleFacts& facts);

}  // namespace updater
