// The image's load configuration. Its one purpose here is the dependent-load
// flag: the loader resolves the executable's own load-time imports from the
// system folder only, before any code of ours can restrict the search.
// GNU ld does not point the load-configuration data directory at this
// symbol; tools/patch_pe.py does that after linking.
#include <windows.h>

#include <cstddef>

// The mingw-w64 headers name the DependentLoadFlags field Reserved1 (the
// WORD at offset 0x4E of the 0x70-byte structure).
extern "C" const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    .Size = sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64),
    .TimeDateStamp = 0,
    .MajorVersion = 0,
    .MinorVersion = 0,
    .GlobalFlagsClear = 0,
    .GlobalFlagsSet = 0,
    .CriticalSectionDefaultTimeout = 0,
    .DeCommitFreeBlockThreshold = 0,
    .DeCommitTotalFreeThreshold = 0,
    .LockPrefixTable = 0,
    .MaximumAllocationSize = 0,
    .VirtualMemoryThreshold = 0,
    .ProcessAffinityMask = 0,
    .ProcessHeapFlags = 0,
    .CSDVersion = 0,
    .Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32,
    .EditList = 0,
    .SecurityCookie = 0,
    .SEHandlerTable = 0,
    .SEHandlerCount = 0,
};
static_assert(sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64) == 0x70);
static_assert(offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1) == 0x4E);
