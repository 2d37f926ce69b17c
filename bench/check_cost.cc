// What the checks of the working directory cost per entry, beside the bare
// listing of the same tree: run in a working folder that holds an unpacked
// update (kupdates\temp). Prints microseconds per file for each step.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/run_state.h"
#include "common/work_dir.h"
#include "common/work_dir_walk.h"
#include "install/update_layout.h"
#include "install/update_scan.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Count {
  size_t files = 0;
  size_t plain = 0;
};

// Lists every folder through its handle and hands each file over as listed
// and, unless |listOnly|, opened and checked.
struct CountingVisitor final : updater::WorkDirVisitor {
  explicit CountingVisitor(bool listOnly) : listOnly(listOnly) {}
  updater::WalkStep Folder(const std::wstring&,
                           const updater::FoundEntry*,
                           const updater::WorkDirEntry&) override {
    return updater::WalkStep::Continue;
  }
  updater::WalkStep Listed(const std::wstring&,
                           std::wstring_view,
                           const updater::FoundEntry& found) override {
    if (found.attributes & FILE_ATTRIBUTE_DIRECTORY)
      return updater::WalkStep::Continue;
    ++count.files;
    return listOnly ? updater::WalkStep::Skip : updater::WalkStep::Continue;
  }
  updater::WalkStep Opened(const std::wstring&,
                           const updater::FoundEntry&,
                           const updater::WorkDirEntry& file) override {
    count.plain += file.check == updater::EntryCheck::Plain;
    return updater::WalkStep::Continue;
  }
  bool listOnly;
  Count count;
};

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int wmain() {
  const std::wstring root = L"kupdates\\temp";
  updater::runState.targetDir = L"app\\";
  updater::runState.updaterPath = L"app\\Updater.exe";
  updater::runState.clientExeName = L"Kestrin.exe";
  for (int round = 0; round < 2; ++round) {  // the first round warms the caches
    CountingVisitor listOnly(true);
    const Count& listed = listOnly.count;
    auto start = Clock::now();
    // Only the walk's cost is measured; the count tells what it visited.
    static_cast<void>(updater::WalkWorkDirTree(root, updater::WorkDirUse::Inspect,
                                               FILE_READ_ATTRIBUTES, listOnly));
    const double listing = Seconds(start);

    CountingVisitor checking(false);
    const Count& checked = checking.count;
    start = Clock::now();
    static_cast<void>(updater::WalkWorkDirTree(root, updater::WorkDirUse::Inspect,
                                               FILE_READ_ATTRIBUTES, checking));
    const double check = Seconds(start);

    start = Clock::now();
    updater::UpdatePlan plan;
    const updater::UpdateLayout layout = updater::LayoutAt(root);
    const bool complete =
        updater::ScanUpdateTree(layout, plan) == updater::ScanOutcome::ScanComplete;
    const double scan = Seconds(start);

    if (round == 1) {
      const double files = static_cast<double>(listed.files);
      std::printf("files %zu (plain %zu), scan complete %d\n", listed.files, checked.plain,
                  complete);
      std::printf("listing only            %8.1f us per file\n", listing * 1e6 / files);
      std::printf("+ open and every check  %8.1f us per file\n", (check - listing) * 1e6 / files);
      std::printf("ScanUpdateTree          %8.1f us per file (listing included)\n",
                  scan * 1e6 / files);
    }
  }
  return 0;
}
