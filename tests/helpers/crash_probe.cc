// Crashes with the updater's crash filter installed, the way the run
// installs it, so that the tests can look at what it leaves behind. It is
// built and post-linked like Updater.exe (stripped, its symbols in
// crash_probe.exe.debug), so that its dumps can be read the way the
// updater's are.
//
// "crash": opens a debug log, installs CrashFilter over a filter of its own
// (which records that it was called and whether the log was closed, then
// ends the process quietly) and writes through a null pointer in
// FaultHere.
// "nested": the same, with the fault three calls deep (NestedOuter,
// NestedMiddle, FaultHere).
// "reserve": the same, after recursing (DescendToTheReserve) until only
// the stack that ReserveCrashStack keeps for the crash path is left: what
// the filter has to work with after a stack overflow.
// "direct": calls CrashFilter with no previous filter on a made-up record
// and exits with what it returned.
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "common/run_state.h"
#include "diagnostics/crash_dump.h"
#include "diagnostics/diagnostics.h"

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

// Read at run time, so that the compiler cannot see the null pointer and
// turn the write into a trap of its own.
int* volatile nowhere = nullptr;

// The frames below are kept as they are written (not inlined, not
// optimised into or across one another, and every call is used, so none is
// a tail call), so that a dump shows each of them by its name.
[[gnu::noinline, clang::optnone]] int FaultHere(int value) {
#ifdef CRASH_PROBE_OTHER_BUILD
  // Another build of the same program: other code where the fault is.
  value = value * 7 + 3;
#endif
  *nowhere = value;
  return value;
}

[[gnu::noinline, clang::optnone]] int NestedMiddle(int value) {
  return FaultHere(value + 1) + 1;
}

[[gnu::noinline, clang::optnone]] int NestedOuter(int value) {
  return NestedMiddle(value + 1) + 1;
}

// Each frame takes about a page, so that the last one ends close above the
// reserve. The last page of the stack is never usable: the system ends
// the thread there.
[[gnu::noinline, clang::optnone]] int DescendToTheReserve(int depth) {
  volatile char frame[3000];
  frame[0] = static_cast<char>(depth);
  MEMORY_BASIC_INFORMATION region = {};
  VirtualQuery(const_cast<char*>(frame), &region, sizeof region);
  const char* usableEnd = static_cast<const char*>(region.AllocationBase) + 4096;
  if (const_cast<char*>(frame) - usableEnd > static_cast<ptrdiff_t>(updater::kCrashStackReserve))
    return DescendToTheReserve(depth + 1) + frame[0];
  return FaultHere(depth) + frame[0];
}

void InstallFilters() {
  updater::runState.debugMode = true;
  updater::OpenDebugLog();
  SetUnhandledExceptionFilter(PreviousFilter);
  updater::runState.previousExceptionFilter = SetUnhandledExceptionFilter(updater::CrashFilter);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // As the updater's entry does: without the reserve the probe goes on.
  static_cast<void>(updater::ReserveCrashStack());
  if (argc < 2)
    return 2;
  if (wcscmp(argv[1], L"crash") == 0) {
    InstallFilters();
    return FaultHere(1) + 1;
  }
  if (wcscmp(argv[1], L"nested") == 0) {
    InstallFilters();
    return NestedOuter(1) + 1;
  }
  if (wcscmp(argv[1], L"reserve") == 0) {
    InstallFilters();
    return DescendToTheReserve(0) + 1;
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
