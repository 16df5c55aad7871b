/*
 * Hands out the executable path fixed when this unit was compiled.
 */
#include "support/farrowlink_binary.h"

namespace farrowlink::testing {

const char* FarrowlinkBinary() { return FARROWLINK_BINARY_PATH; }

}  // namespace farrowlink::testing
