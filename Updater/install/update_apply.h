// Carrying out the plan over the install directory.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "install/update_scan.h"

namespace updater {

// How hard a file that cannot be replaced is tried before the user is asked:
// series of 100 tries, with a 100 ms pause after every failed one, so the
// client has about ten seconds to let go of its files.
inline constexpr int kCopyTriesPerSeries = 100;
inline constexpr DWORD kCopyRetryPauseMs = 100;

struct CopyRetryPolicy {
  int triesPerSeries = kCopyTriesPerSeries;
  DWORD pauseMs = kCopyRetryPauseMs;
  // The pause after a failed try; tests count tries or change the tree there.
  void (*pause)(void* context, DWORD milliseconds) = [](void*, DWORD ms) { ::Sleep(ms); };
  void* context = nullptr;
};

// Creates every folder of |plan| in order (one that exists already is fine),
// then copies every file over its destination, each in series of tries; after
// a failed series the user is asked Retry/Cancel. Each source is opened and
// checked once more before its first try, and its bytes are read through
// that handle: a source that is no longer the plain file that the scan
// checked refuses the update. Each file is written beside its destination,
// flushed and renamed over it, so the destination holds the old or the new
// content at every moment. It is written once a series: a try whose rename
// failed leaves the whole file for the next try, which renames it only; a
// series that fails leaves no temporary file (one that cannot be removed is
// logged). Before the first file goes into a folder, the temporary files
// that earlier runs left there are removed, each checked as a plain file of
// one name, each logged. Before anything is created or copied, the free
// space of runState.targetDir's volume (the first destination's folder's
// when it is empty) is compared with what the plan needs
// (PeakBytesNeeded); when it cannot hold it, the Retry/Cancel box of the
// first file is shown with ERROR_DISK_FULL: Retry looks again, Cancel ends
// with nothing of the install changed. True when all was done. On every end the update
// folder is cleared last, once the plan's folders are let go. Nothing is
// undone on a failure: folders and files done before it stay.
[[nodiscard]] bool ApplyUpdate(UpdatePlan plan, const CopyRetryPolicy& policy = CopyRetryPolicy());

// What one file of a plan takes on the install's volume: the bytes of the
// new file, and those of the file it replaces (0 where there is none).
struct FileSpace {
  uint64_t newBytes = 0;
  uint64_t oldBytes = 0;
};

// The most free bytes that copying |files| in their order needs at any
// moment, on a volume that allocates in clusters of |clusterBytes| (at
// least 1), with |folders| folders to create first (a cluster each). Each
// file is written whole beside the one it replaces, whose bytes come back
// only when the new one is renamed over it: before file i is in place, the
// files before it have added what they grew by (or given back what they
// shrank by), and file i's new bytes stand beside its old ones. New bytes
// are rounded up to whole clusters, the old bytes given back down, so the
// figure is never below what the volume will be asked for.
[[nodiscard]] uint64_t PeakBytesNeeded(const std::vector<FileSpace>& files,
                         uint64_t clusterBytes,
                         size_t folders);

// InstallUpdate (install/install.h) with the copy retries of |policy|, for
// tests that count the tries or change the tree in the pause.
[[nodiscard]] bool InstallUpdateWith(const CopyRetryPolicy& policy);

// ---- For tests only: the flush of a whole temporary file and its rename
// over the destination go through these (FlushFileBuffers, and
// SetFileInformationByHandle with FileRenameInfo, by default), so that a
// test can see which file the platform is asked to flush and to rename,
// and in which order. Each returns what the platform call returns, with
// its code left for GetLastError.
struct PlacementCallsForTesting {
  BOOL (*flush)(void* context, HANDLE file);
  BOOL (*rename)(void* context, HANDLE file, FILE_RENAME_INFO* info, DWORD size);
  void* context;
};

// Puts |calls| in place for every later copy; returns those they replace.
PlacementCallsForTesting SetPlacementCallsForTesting(const PlacementCallsForTesting& calls);

}  // namespace updater
