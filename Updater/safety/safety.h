// What the other groups call of the start-up safety.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace updater {

// Keeps DLLs that lie beside the executable out of the process. Where the
// system offers SetDefaultDllDirectories, restricts the whole process's DLL
// search to the system folder; elsewhere refuses to run beside any "*.dll"
// file: shows the "Fatal Error" box and ends the process abnormally. Returns
// only when the process may go on. The body runs once per process; a later
// or concurrent caller waits for it and then returns.
void GuardDllSearchPath();

// ---- Links planted in the working directory. In write-protected mode the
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

}  // namespace updater
