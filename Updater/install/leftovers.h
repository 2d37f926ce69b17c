// The temporary files that the copy writes beside each destination, by
// name, and the removal of those that earlier runs left behind.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// The name of a temporary file of this process: "~kupd", the process id,
// "-", |counter|, ".tmp", both numbers in decimal.
std::wstring TemporaryFileName(unsigned counter);

// True for a name that TemporaryFileName gives, of any process. Nothing
// else is ever removed as a leftover.
bool IsTemporaryName(std::wstring_view name);

// Removes the temporary files that earlier runs left in |exactFolder| (a
// "\\?\" path with its backslash: runs killed, or stopped by a power loss,
// while a file was written), each one logged under |shownFolder| + its
// name. Only a plain file of one name, the one the folder's listing
// showed, is deleted, through the handle that was checked; anything else
// of that name pattern stays, and is logged. A file held open without
// sharing (another updater's, being written) cannot be opened and stays.
void RemoveLeftoverTemporaryFiles(const std::wstring& exactFolder, const std::wstring& shownFolder);

}  // namespace updater
