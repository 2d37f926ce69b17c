// Crashes with the updater's crash filter installed, the way the run
// installs it, so that the tests can look at what it leaves behind.
//
// "crash": opens a debug log, installs CrashFilter over a filter of its own
// (which records that it was called and whether the log was closed, then
// ends the process quietly) and writes through a null pointer.
// "direct": calls CrashFilter with no previous filter on a made-up record
// and exits with what it returned.
#include <windows.h>

#include <cwchar>

#include "diagnostics/diagnostics.h"
#include "common/run_state.h"

namespace {

LONG WINAPI PreviousFilter(EXCEPTION_POINTERS* exception) {
  const char* text = updater::runState.logFile.valid() ? "called, log open" : "called, log closed";
  HANDLE file =
      CreateFileW(L"previous_filter.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
  CloseHandle(file);
  // The code of the exception that reached it, as the exit code.
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode & 0xFFFF);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2)
    return 2;
  if (wcscmp(argv[1], L"crash") == 0) {
    updater::runState.debugMode = true;
    updater::OpenDebugLog();
    SetUnhandledExceptionFilter(PreviousFilter);
    updater::runState.previousExceptionFilter = SetUnhandledExceptionFilter(updater::CrashFilter);
    *static_cast<volatile int*>(nullptr) = 1;
    return 1;
  }
  if (wcscmp(argv[1], L"direct") == 0) {
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    CONTEXT context = {};
    RtlCaptureContext(&context);
    EXCEPTION_POINTERS pointers = {&record, &context};
    return 100 + updater::CrashFilter(&pointers);
  }
  return 2;
}
