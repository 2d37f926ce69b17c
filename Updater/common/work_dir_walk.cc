#include "common/work_dir_walk.h"

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "common/names.h"
#include "common/nt_file.h"
#include "common/work_dir_internal.h"

namespace updater {

namespace {

// A folder waiting for its turn: how its parent listed it.
struct QueuedFolder {
  std::wstring path;
  FoundEntry found;  // no folder for the root
};

// Opens and checks the folder of |queued| as the walk enters it.
WorkDirFolder OpenQueuedFolder(const QueuedFolder& queued, WorkDirUse use) {
  if (!queued.found.folder)
    return std::make_shared<WorkDirEntry>(OpenPath(queued.path, use, kFolderAccess, kShareAll));
  // By its id whatever the use: what is listed, and later reached through
  // its handle, must be the folder that its parent listed.
  return std::make_shared<WorkDirEntry>(OpenListed(
      queued.found, queued.path, {.use = use, .access = kFolderAccess, .by = OpenBy::Id}));
}

// The folder again through a handle of its own that holds no listing: the
// system keeps a listing with the handle that made it, and the entries of
// a folder may hold their folder open long after (the plan, until the
// copy is done). The new handle must be the same folder; else the listed
// one is kept.
WorkDirFolder WithoutListing(const WorkDirFolder& folder) {
  OpenedFile again =
      OpenByName(folder->handle.get(), L"", {.access = kFolderAccess, .kind = EntryKind::Folder});
  if (!again.handle || FileIdOf(again.handle.get()) != folder->fileId)
    return folder;
  auto fresh = std::make_shared<WorkDirEntry>();
  fresh->handle = std::move(again.handle);
  fresh->check = folder->check;
  fresh->isFolder = folder->isFolder;
  fresh->attributes = folder->attributes;
  fresh->fileId = folder->fileId;
  return fresh;
}

// What a walk goes by and what it has still to do.
struct Walk {
  WorkDirUse use;
  DWORD access;
  WorkDirVisitor& visitor;
  std::deque<QueuedFolder> folders = {};
  std::vector<ListedEntry> entries = {};  // the listing of the folder in its turn
  DWORD error = 0;                        // the code of a listing that failed
};

// The folder of |queued| in its turn: opened and checked, handed over and
// listed into |walk|.entries. Continue: listed, and |folder| holds it
// without its listing; Skip: it is not listed; Stop: the walk ends,
// |walk|.error set where the listing failed.
WalkStep EnterFolder(Walk& walk, const QueuedFolder& queued, WorkDirFolder& folder) {
  folder = OpenQueuedFolder(queued, walk.use);
  const WalkStep step =
      walk.visitor.Folder(queued.path, queued.found.folder ? &queued.found : nullptr, *folder);
  if (step != WalkStep::Continue)
    return step;
  if (folder->check != EntryCheck::Plain)
    return WalkStep::Skip;
  // A checked entry that is no folder fails here as ERROR_DIRECTORY.
  walk.error = ListWorkDirFolder(*folder, walk.entries);
  if (walk.error != 0)
    return WalkStep::Stop;
  folder = WithoutListing(folder);
  return WalkStep::Continue;
}

// The entry |listed| of |folder|, at |folderPath|: handed over, then a
// folder queued, or a file opened, checked and handed over again. Stop:
// the walk ends.
WalkStep VisitListed(Walk& walk,
                     const WorkDirFolder& folder,
                     const std::wstring& folderPath,
                     const ListedEntry& listed) {
  std::wstring path = JoinPath(folderPath, listed.name);
  FoundEntry found = FoundOf(folder, listed, path);
  const WalkStep step = walk.visitor.Listed(path, listed.name, found);
  if (step != WalkStep::Continue)
    return step;
  if (found.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    walk.folders.push_back({.path = std::move(path), .found = std::move(found)});
    return WalkStep::Continue;
  }
  const WorkDirEntry file = OpenListed(found, path, {.use = walk.use, .access = walk.access});
  return walk.visitor.Opened(path, found, file);
}

}  // namespace

WalkResult WalkWorkDirTree(const std::wstring& root,
                           WorkDirUse use,
                           DWORD access,
                           WorkDirVisitor& visitor) {
  Walk walk{.use = use, .access = access, .visitor = visitor};
  WalkResult result;
  walk.folders.push_back({.path = root, .found = {}});
  while (!walk.folders.empty()) {
    const QueuedFolder queued = std::move(walk.folders.front());
    walk.folders.pop_front();
    WorkDirFolder folder;
    const WalkStep entered = EnterFolder(walk, queued, folder);
    if (entered == WalkStep::Stop) {
      result.error = walk.error;
      return result;
    }
    if (entered == WalkStep::Skip)
      continue;
    for (const ListedEntry& listed : walk.entries) {
      if (VisitListed(walk, folder, queued.path, listed) == WalkStep::Stop)
        return result;
    }
  }
  result.complete = true;
  return result;
}

}  // namespace updater
