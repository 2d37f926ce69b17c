// Updater.exe as it runs on a volume that refuses every open by id (FAT,
// exFAT, network and virtual machines' shared folders), or whose listings
// give no usable ids: the whole run of the product, with the working
// directory's seams in force. It is built as "Updater.exe" in a folder of
// its own, so that the run's name check passes. What the volume does comes
// from this test program's environment (the product reads none of it):
//   KESTRIN_OPEN_BY_ID_STATUS  the status, in hex, that refuses each open by id
//   KESTRIN_LISTED_IDS         the id, in hex, that every listing gives
//   KESTRIN_SEAM_CALLS         a file that receives, at the end, how often
//                              each seam was called: "refused=N listed=M"
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "common/work_dir.h"
#include "diagnostics/diagnostics.h"
#include "driver/driver.h"

namespace {

struct Volume {
  LONG status = 0;
  uint64_t listedId = 0;
  int refused = 0;
  int listed = 0;
};

LONG Refuse(void* context, std::wstring_view) {
  auto* volume = static_cast<Volume*>(context);
  ++volume->refused;
  return volume->status;
}

uint64_t Give(void* context, uint64_t) {
  auto* volume = static_cast<Volume*>(context);
  ++volume->listed;
  return volume->listedId;
}

// The variable |name| as text; empty when it is not set.
std::wstring Variable(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD length = GetEnvironmentVariableW(name, value, 1024);
  return length == 0 || length >= 1024 ? std::wstring() : std::wstring(value, length);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // As the updater's own entry does: a run without the reserve still runs.
  static_cast<void>(updater::ReserveCrashStack());
  Volume volume;
  const std::wstring status = Variable(L"KESTRIN_OPEN_BY_ID_STATUS");
  const std::wstring ids = Variable(L"KESTRIN_LISTED_IDS");
  if (!status.empty()) {
    volume.status = static_cast<LONG>(wcstoul(status.c_str(), nullptr, 16));
    updater::SetOpenByIdForTesting({Refuse, &volume});
  }
  if (!ids.empty()) {
    volume.listedId = wcstoull(ids.c_str(), nullptr, 16);
    updater::SetListedIdsForTesting({Give, &volume});
  }
  const int code = updater::RunUpdater();
  const std::wstring calls = Variable(L"KESTRIN_SEAM_CALLS");
  if (!calls.empty()) {
    char text[64];
    const int length =
        snprintf(text, sizeof(text), "refused=%d listed=%d", volume.refused, volume.listed);
    HANDLE file = CreateFileW(calls.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (file != INVALID_HANDLE_VALUE) {
      WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
      CloseHandle(file);
    }
  }
  return code;
}
