#include "driver/driver.h"

namespace updater {

RunState runState;

}  // namespace updater
