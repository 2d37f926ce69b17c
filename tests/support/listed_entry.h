// An entry of the working directory as a listing shows it, for tests that
// hand the product what its scan would have found.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/work_dir.h"
#include "common/work_dir_internal.h"
#include "install/update_scan.h"

namespace testing_support {

// The entry at |relativePath| (below the working directory) as its folder's
// listing shows it, with that folder opened and checked as the product
// opens it. An entry not in the listing has no id: the product then opens
// it by name relative to the folder, and finds it missing. No folder where
// its folder cannot be opened.
inline updater::FoundEntry ListedEntryAt(std::wstring_view relativePath) {
  const size_t cut = relativePath.find_last_of(L'\\');
  const std::wstring_view name = updater::LastPartOf(relativePath);
  updater::FoundEntry found;
  auto folder = std::make_shared<updater::WorkDirEntry>(updater::OpenWorkDirEntry(
      relativePath.substr(0, cut), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE));
  if (cut == std::wstring_view::npos || folder->check != updater::EntryCheck::Plain)
    return found;
  std::vector<updater::ListedEntry> entries;
  if (updater::ListWorkDirFolder(*folder, entries) != 0)
    return found;
  for (const updater::ListedEntry& entry : entries) {
    if (entry.name == name)
      return updater::FoundOf(std::move(folder), entry, relativePath);
  }
  found.folder = std::move(folder);
  return found;
}

// The planned copy of |source| (below the working directory) to
// |destination|, with the source as the scan finds it.
inline updater::PlannedFile PlannedCopy(const std::wstring& source,
                                        const std::wstring& destination) {
  return {.source = source, .destination = destination, .found = ListedEntryAt(source)};
}

}  // namespace testing_support
