// The machine identifier that keys the control channel: read once per process at start-up and
// kept for the life of the process. Both ends of the channel read the same machine, so they
// agree on it without exchanging anything; when no source yields one it is the empty text.
//
// Sources: /etc/machine-id, then /var/lib/dbus/machine-id on Linux; the platform UUID that
// ioreg reports on macOS.
#pragma once

#include <string>
#include <string_view>

namespace farrowlink::client::control {

// Reads the identifier, once per process. Every run does this at start-up, whatever the
// command, before any thread other than the main one exists.
void ReadMachineIdentifierOnce();

// The identifier read at start-up (empty before, or when no source had one).
std::string MachineIdentifier();

// Trims white space at both ends, then removes every "\r", "\n", '"' and "UUID=".
std::string CleanMachineIdentifier(std::string_view raw);

// Replaces the identifier, so that a test can seal as another machine would.
void SetMachineIdentifierForTesting(std::string identifier);

}  // namespace farrowlink::client::control
