// The GUI-subsystem entry of Updater.exe: no window, no use of the entry's
// parameters; the run reads the process command line itself.
#include <windows.h>

#include "driver/driver.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return updater::RunUpdater();
}
