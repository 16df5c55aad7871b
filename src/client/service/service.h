// The client service: the long-running per-user process behind `listener client`.
//
// It serves the control API on the control socket (for the command line) and a small HTTP
// server on 127.0.0.1 (for the browser's return at the end of a login), keeps the profile
// registry, gives connected tunnels their aliases, hosts lines and listeners, checks browser
// logins once a minute. On SIGINT or SIGTERM it stops accepting on the tunnels, tells the
// receiver on every open tunnel that it is going away (close 1001), waits at most 10 s for the
// relays to end, then closes every active profile and exits 0.
#pragma once

namespace farrowlink::client::service {

// Runs the client service until a shutdown signal has been handled; the process's exit status.
int RunClientListener();

}  // namespace farrowlink::client::service
