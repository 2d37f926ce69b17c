// The uninstall entry's test seam.
#pragma once

#include <windows.h>

namespace updater {

// ---- For tests only: no key that the refresh can open for writing refuses
// a write of one of its values here, so no test could see one fail. When
// |call| is set, it is called with |context| and RegSetValueExW's arguments
// in place of RegSetValueExW, and its result taken as the system's. None by
// default; returns the one it replaces.
struct RegistryWriteForTesting {
  LSTATUS (*call)
  (void* context, HKEY key, const wchar_t* name, const BYTE* data, DWORD bytes) = nullptr;
  void* context = nullptr;
};
RegistryWriteForTesting SetRegistryWriteForTesting(RegistryWriteForTesting write);

}  // namespace updater
