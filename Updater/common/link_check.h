// Checks for links planted in the working directory. They sit below every
// group: the installation, the debug log and the relaunch all create, read
// or delete there.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace updater {

// Links planted in the working directory. In write-protected mode the
// updater runs elevated while "kupdates" and "DebugLogs" stay writable by
// the user, so whatever stands there may be a symbolic link, junction or
// other reparse point that sends a read, write or delete elsewhere. These
// checks tell whether a path below the working directory leads where its
// name says. They are point-in-time checks: a folder swapped between the
// check and the use is not covered.

// What stands at a path relative to the working directory.
enum class PathCheck {
  Plain,       // an entry that is no link, below folders that are no links
  Missing,     // nothing there (or a folder on the way is missing)
  Link,        // the entry, or a folder between the working directory and it, is a link
  Unreadable,  // it exists but cannot be opened to be checked
};

// Opens |relativePath| (a plain relative path: no "." or ".." parts, no
// drive) without following a link where the system allows it, and tells
// which of the above it is. Changes nothing; holds nothing open on return.
PathCheck CheckPathHasNoLink(std::wstring_view relativePath);

// True when |handle|, opened from |relativePath| with
// FILE_FLAG_OPEN_REPARSE_POINT (and FILE_FLAG_BACKUP_SEMANTICS for a
// folder), is the entry that the path names: not a reparse point itself
// (Windows opens the link), and its final path is the working directory's
// final path followed by |relativePath| (Wine follows the link, and a link
// higher up shows in the final path on both). False when it cannot be told.
bool HandleIsNamedEntry(HANDLE handle, std::wstring_view relativePath);

// GetFinalPathNameByHandleW of |handle| (normalised, DOS volume name) with
// the "\\?\" prefix taken off: the path the open entry really has. Empty
// when the system cannot name it.
std::wstring FinalPathOf(HANDLE handle);

// True when two final paths name the same entry: equal but for letter case,
// as the file system compares names (not only the ASCII letters).
bool SameFinalPath(std::wstring_view a, std::wstring_view b);

// ---- Pieces of the checks, for their tests.

// |path| without a leading "\\?\" (and "\\?\UNC\" turned back into "\\").
std::wstring StripLongPathPrefix(std::wstring_view path);

// The final path that |relativePath| must have when nothing between the
// working directory and it is a link: the working directory's final path, a
// backslash and |relativePath|. Empty when the working directory cannot be
// named.
std::wstring ExpectedFinalPath(std::wstring_view relativePath);

}  // namespace updater
