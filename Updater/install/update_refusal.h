// Why an update is refused, and the refusal itself: the log line, the
// "Update error!" box and the clearing of the update folder, one way for
// the scan, the copy and the driver's refusal of an install folder
// (install.h).
#pragma once

#include <windows.h>

#include <string>

#include "common/work_dir.h"

namespace updater {

// The first line of the box of every update that fails as a whole: a
// refused update, or a file that cannot be copied.
inline constexpr wchar_t kFailedToUpdate[] = L"Failed to update Kestrin :(\n";

// A refusal's log line and, unless the rule is a silent one, the text and
// code of its "Update error!" box.
struct Refusal {
  std::wstring logLine;  // empty: the caller has logged why already
  std::wstring boxText;  // empty: no box
  DWORD code = 0;
};

// The refusals of the update's rules, each naming the entry it is about
// (relative to the working directory, or its destination). They only
// build text; nothing is logged, shown or changed.
Refusal LinkRefusal(const std::wstring& path);      // a link, or an entry swapped since its listing
Refusal LongPathRefusal(const std::wstring& path);  // a path that reaches MAX_PATH
Refusal BadNameRefusal(const std::wstring& path);   // a name Windows cannot use
// Two entries of one folder that Windows takes for the same one.
Refusal SameNameRefusal(const std::wstring& first, const std::wstring& second);
// An entry found that is gone or cannot be opened, with the open's |code|.
Refusal UnreadableRefusal(DWORD code);
// A listing that failed with |code|.
Refusal ListingRefusal(DWORD code);
// A destination that is the running updater (|destination| and the
// updater's path in the line); silent.
Refusal UpdaterRefusal(const std::wstring& destination);

// The refusal for |entry| (opened from |path|) whose check did not pass:
// a link for Link and LinkAsItself, a special file for Special, an
// unreadable entry (its code) for Missing and Unreadable.
Refusal CheckRefusal(const WorkDirEntry& entry, const std::wstring& path);

// Logs the refusal's line and shows its box, when it has them. Clears
// nothing.
void ReportRefusal(const Refusal& refusal);

// ReportRefusal, then ClearUpdateFolder (install/update_clear.h): nothing
// of a refused update stays to be tried again.
void RefuseAndClear(const Refusal& refusal);

}  // namespace updater
