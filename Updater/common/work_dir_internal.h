// What the working directory's owner shares with its walker alone.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/work_dir.h"

namespace updater {

// A folder opened to be listed and walked through.
inline constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE;

// One entry of a folder listing ("." and ".." left out), as the listing
// gives it.
struct ListedEntry {
  std::wstring name;
  DWORD attributes = 0;
  std::wstring shortName;  // the system's 8.3 name, where it has one
  uint64_t fileId = 0;     // as the listing gives it; 0 where the volume has no ids
};

// Lists the checked folder through its handle (needs FILE_LIST_DIRECTORY),
// in the order the system returns: a folder swapped after its check is not
// what is listed. Returns 0 with |entries| filled, or the listing's code.
[[nodiscard]] DWORD ListWorkDirFolder(const WorkDirEntry& folder,
                                      std::vector<ListedEntry>& entries);

// The name by which |entry| can be opened: its own, or its short name where
// its own holds a character that no Win32 path may hold (a Unix name can).
const std::wstring& OpenableName(const ListedEntry& entry);

// The found entry |listed| of the checked |folder|, at |path|: its open
// name kept only where the last part of |path| is not OpenableName.
FoundEntry FoundOf(WorkDirFolder folder, const ListedEntry& listed, std::wstring_view path);

// Whether an entry goes by its listed id.
enum class OpenBy {
  // By its listed name relative to its folder, as itself, with its final
  // path asked: a listed entry that is read, inspected or deleted. Under
  // Wine an open by id looks the id up by reading the folder and asking
  // each of its entries in turn, so that opening every file of a folder by
  // its id costs the square of the folder's size.
  Name,
  Id,  // by its id: a folder on the way, or one a walk enters
};

// How a listed entry is opened.
struct ListedOpen {
  WorkDirUse use = WorkDirUse::Read;
  DWORD access = FILE_READ_ATTRIBUTES;  // FILE_READ_ATTRIBUTES is added
  DWORD share = kShareAll;
  OpenBy by = OpenBy::Name;
};

// Opens the entry |found| at |path| as |how| says and checks it. By its
// name: relative to the folder's checked handle and as itself (a link at
// the name is not followed where the system honours that), and the handle
// must have the listed id and be at its name by its final path, which is
// what tells a link under Wine: Wine follows a link at the name, and
// lists a file link as its target. By its id: the object opened is the
// one the listing showed, wherever a link at its name leads (under Wine
// the id is looked up in the folder itself, so a link's target, which
// lies elsewhere, is not found). Where the volume refuses an open by id
// (FAT, exFAT, shares), the name is opened instead, checked in the same
// way; where the listing gives no usable id, the handle's final path,
// names, attributes and reparse tag decide. |found| must have its folder.
WorkDirEntry OpenListed(const FoundEntry& found, std::wstring_view path, const ListedOpen& how);

// Opens |relativePath| for |use| as OpenWorkDirEntry does.
WorkDirEntry OpenPath(std::wstring_view relativePath, WorkDirUse use, DWORD access, DWORD share);

}  // namespace updater
