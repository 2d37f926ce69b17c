// What the other groups call of the start-up safety.
#pragma once

namespace updater {

// Keeps DLLs that lie beside the executable out of the process. Where the
// system offers SetDefaultDllDirectories, restricts the whole process's DLL
// search to the system folder; elsewhere refuses to run beside any "*.dll"
// file: shows the "Fatal Error" box and ends the process abnormally. Returns
// only when the process may go on. The body runs once per process; a later
// or concurrent caller waits for it and then returns.
void GuardDllSearchPath();

}  // namespace updater
