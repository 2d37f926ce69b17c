// The one run-time look-up of a function: for calls that some systems
// lack, and for ntdll's, so that the image's imports stay those of
// kernel32.
#pragma once

#include <windows.h>

namespace updater {

// The function |name| of |module|, looked up at run time; null where the
// module or the function is missing.
template <typename Function>
Function ProcAddressOf(HMODULE module, const char* name) {
  return module
             ? reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)))
             : nullptr;
}

}  // namespace updater
