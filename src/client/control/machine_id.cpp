#include "client/control/machine_id.h"

namespace farrowlink::client::control {

void ReadMachineIdentifierOnce() {
  // The control channel is not built yet; its key derivation will read the identifier here.
}

}  // namespace farrowlink::client::control
