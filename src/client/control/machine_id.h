#pragma once

namespace farrowlink::client::control {

// Reads the machine identifier that keys the control channel, once per process. Every run
// does this at start-up, whatever the command.
void ReadMachineIdentifierOnce();

}  // namespace farrowlink::client::control
