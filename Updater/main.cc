// The GUI-subsystem entry of Updater.exe: no window, no use of the entry's
// parameters; the run reads the process command line itself.
#include <windows.h>

#include "diagnostics/diagnostics.h"
#include "driver/driver.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can overflow the stack: the crash filter, installed by
  // the run, needs room to write its dump after an overflow. Without the
  // reserve the run goes on; a dump is then only less likely.
  static_cast<void>(updater::ReserveCrashStack());
  return updater::RunUpdater();
}
