// The layout of the update folder and the update's version file.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/owners.h"
#include "install/update_names.h"

namespace updater {

// The relative paths of one installation.
struct UpdateLayout {
  std::wstring updateRoot;   // "kupdates\temp" or "kupdates\ready"
  std::wstring dataFolder;   // updateRoot + "\kdata"
  std::wstring readyMarker;  // always "kupdates\temp\ready"
};

// "kupdates\temp" when its ready marker opens as a file, else
// "kupdates\ready" (whether or not that exists). Opens the marker once,
// reads nothing, logs nothing, changes nothing.
UpdateLayout LocateUpdateFolder();

// Reads |dataFolder| + "\version" into runState.versionNumber,
// versionTextBytes and versionText and logs one entry. A file that cannot be
// opened leaves the fields as they were; a short or malformed one sets
// versionNumber to 0. Shows nothing, reports nothing.
void ReadVersionFile(const std::wstring& dataFolder);

// ---- Names and paths of the update's entries, shared by the scan and the
// clearing.

// The full path that |path| resolves to (GetFullPathNameW), or an empty
// text when the system cannot resolve it.
std::wstring FullPathOf(const std::wstring& path);

// Opens the entry at |path| with |access| (file or folder, all sharing)
// without following a link where the system allows it
// (FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS); Wine follows
// it even so, which HandleIsNamedEntry tells. On failure the owner is empty
// and GetLastError() holds the code.
UniqueFile OpenEntryAsItself(const std::wstring& path, DWORD access);

// Lists the folder |root| breadth-first, one listing open at a time, and
// hands |visit| each entry below it ("." and ".." left out) with its path.
// A folder that its listing shows as no reparse point is listed in turn
// once |visit| has accepted it. Returns false as soon as |visit| does, or
// when a listing fails (|error| then holds its code, else 0); true when
// every entry was accepted.
using TreeVisitor = std::function<bool(const std::wstring& path, const WIN32_FIND_DATAW& entry)>;
bool VisitTree(const std::wstring& root, const TreeVisitor& visit, DWORD& error);

}  // namespace updater
