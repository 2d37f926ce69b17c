#include "common/run_state.h"

namespace updater {

RunState runState;

}  // namespace updater
