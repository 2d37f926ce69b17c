// What the scan's link checks cost per entry, beside the bare listing of the
// same tree: run in a working folder that holds an unpacked update
// (kupdates\temp). Prints microseconds per file for each way of walking.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/run_state.h"
#include "install/update_layout.h"
#include "install/update_scan.h"
#include "common/link_check.h"

namespace {

using Clock = std::chrono::steady_clock;

// Breadth-first listing of |root|; |perFile| runs on each file's path.
template <typename PerFile>
size_t Walk(const std::wstring& root, PerFile perFile) {
  size_t files = 0;
  DWORD error = 0;
  updater::VisitTree(
      root,
      [&](const std::wstring& path, const WIN32_FIND_DATAW& entry) {
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
          perFile(path);
          ++files;
        }
        return true;
      },
      error);
  return files;
}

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
    auto start = Clock::now();
    const size_t files = Walk(root, [](const std::wstring&) {});
    const double listing = Seconds(start);

    start = Clock::now();
    Walk(root, [](const std::wstring& path) {
      updater::UniqueFile entry = updater::OpenEntryAsItself(path, FILE_READ_ATTRIBUTES);
    });
    const double open = Seconds(start);

    start = Clock::now();
    Walk(root, [](const std::wstring& path) {
      updater::UniqueFile entry = updater::OpenEntryAsItself(path, FILE_READ_ATTRIBUTES);
      FILE_ATTRIBUTE_TAG_INFO tag;
      GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof(tag));
    });
    const double tag = Seconds(start);

    start = Clock::now();
    Walk(root, [](const std::wstring& path) {
      updater::UniqueFile entry = updater::OpenEntryAsItself(path, FILE_READ_ATTRIBUTES);
      updater::FinalPathOf(entry.get());
    });
    const double final = Seconds(start);

    start = Clock::now();
    size_t plain = 0;
    Walk(root, [&](const std::wstring& path) {
      updater::UniqueFile entry = updater::OpenEntryAsItself(path, FILE_READ_ATTRIBUTES);
      plain += entry && updater::HandleIsNamedEntry(entry.get(), path);
    });
    const double check = Seconds(start);

    start = Clock::now();
    updater::UpdatePlan plan;
    const updater::UpdateLayout layout{root, root + L"\\kdata", L"kupdates\\temp\\ready"};
    const bool complete =
        updater::ScanUpdateTree(layout, plan) == updater::ScanOutcome::ScanComplete;
    const double scan = Seconds(start);

    if (round == 1) {
      std::printf("files %zu (plain %zu), scan complete %d\n", files, plain, complete);
      std::printf("listing only            %8.1f us per file\n", listing * 1e6 / files);
      std::printf("+ open and close        %8.1f us per file\n", (open - listing) * 1e6 / files);
      std::printf("+ FileAttributeTagInfo  %8.1f us per file\n", (tag - open) * 1e6 / files);
      std::printf("+ final path            %8.1f us per file\n", (final - open) * 1e6 / files);
      std::printf("+ the whole link check  %8.1f us per file\n", (check - listing) * 1e6 / files);
      std::printf("ScanUpdateTree          %8.1f us per file (listing included)\n",
                  scan * 1e6 / files);
    }
  }
  return 0;
}
