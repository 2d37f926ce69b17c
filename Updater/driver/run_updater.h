// The update steps of the run, for its tests.
#pragma once

#include "driver/command_line.h"

namespace updater {

// With "-update": the hand-off when one "-finishprocess" was accepted (its
// failure is logged with the system's text and the run goes on), then the
// installation, then the uninstall entry when the installation succeeded.
void RunUpdateSteps(const RunFlags& flags);

}  // namespace updater
