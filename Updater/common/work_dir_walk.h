// The one walk of a tree of the working directory: each folder opened by
// its listed id relative to its checked parent and listed through the
// handle that was checked, each entry handed to a typed visitor.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/work_dir.h"

namespace updater {

// What the visitor tells the walk.
enum class WalkStep {
  Continue,  // go on: a folder is listed, a listed file opened, a listed folder queued
  Skip,      // leave it: a folder unlisted, a listed entry neither opened nor entered
  Stop,      // end the walk
};

// What a walk is handed. Each call's |path| is relative to the working
// directory; its last part is the entry's name, which a Unix name holding
// a backslash alone breaks: the listing's own is handed as |name|.
class WorkDirVisitor {
 public:
  // A folder in its turn, opened and checked (the root by its path, the
  // others by their listed id); |found| is how its parent listed it, null
  // for the root. Only a folder that passed its check (Plain) is listed.
  virtual WalkStep Folder(const std::wstring& path,
                          const FoundEntry* found,
                          const WorkDirEntry& folder) = 0;
  // An entry as its folder's listing shows it, nothing opened yet.
  virtual WalkStep Listed(const std::wstring& path,
                          std::wstring_view name,
                          const FoundEntry& found) = 0;
  // A listed file, opened and checked, its handle open during the call.
  virtual WalkStep Opened(const std::wstring& path,
                          const FoundEntry& found,
                          const WorkDirEntry& file) = 0;

 protected:
  ~WorkDirVisitor() = default;
};

// What a walk found out.
struct [[nodiscard]] WalkResult {
  bool complete = false;  // every entry was visited and no listing failed
  DWORD error = 0;        // the code of a listing that failed
};

// Walks |root| breadth-first for |use|: each folder in turn, the root
// first, opened with FILE_LIST_DIRECTORY and FILE_READ_ATTRIBUTES, checked
// and handed over, then listed through its handle; each entry of a listing
// is handed over and, unless the visitor skips it, a file is then opened
// for |use| with |access| relative to the folder's handle, checked and
// handed over again, and a folder queued. A folder's handle stays open
// while entries of it are queued or held by the visitor. At most one
// listing is in progress at a time, none on return.
WalkResult WalkWorkDirTree(const std::wstring& root,
                           WorkDirUse use,
                           DWORD access,
                           WorkDirVisitor& visitor);

}  // namespace updater
