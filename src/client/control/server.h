// The control server: the client service's door for the command line.
//
// It listens on the control socket, takes one sealed HTTP/1.1 request per connection, hands the
// opened request in process to a fresh control router and sends the router's answer back
// sealed, then closes. Connections are served on coroutines over a context pool, each on one
// context for its life, so a slow connection holds up no other.
//
// The gate is the peer's user, read from the socket as soon as a connection is accepted: only
// root, the service's own user, the user that started it through sudo (SUDO_UID) and the users
// listed in FARROWLINK_SERVICE_ALLOWED_UIDS (comma separated) are served. Any other gets the
// unsealed 403 answer at once and the connection closes with nothing of it read, so another
// user's connections cost the service no memory. The socket file can therefore stay open to
// everyone (mode 0666); where it lives is told in channel.h.
//
// Every sealed answer carries "X-Farrowlink-Version: <this build's version>"; the plain ones are
// the fixed texts of channel.h.
//
// Bounds: at most 64 admitted connections are served at once, and the next ones are closed at
// once (logged once per burst). A request must arrive whole within 30 s and be at most 16 MiB,
// and the requests being read may hold at most 32 MiB together; a request past any of these
// gets the plain 400 answer. The answer must leave within 30 s. The handler itself has no time
// limit here: its outside calls (receiver, hosts file, alias tool) carry their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "client/control/channel.h"
#include "lib/base/error.h"
#include "lib/http/router.h"

namespace farrowlink::async {
class ContextPool;
}  // namespace farrowlink::async
namespace farrowlink::http {
class Router;
}  // namespace farrowlink::http

namespace farrowlink::client::control {

// The header every routed request carries: the peer's user id in decimal, set by the server
// over anything the request brought, so a handler can act with that user's rights.
inline constexpr char kPeerUidHeader[] = "X-Farrowlink-Peer-Uid";

// Builds the control API's route table. Called once per connection: no state lives in a router.
using RouterFactory = std::function<std::unique_ptr<http::Router>()>;

struct ServerLimits {
  std::size_t max_connections = 64;                 // admitted connections served at once
  std::size_t max_request = kMaxSealedMessage;      // sealed bytes, without the end marker
  std::size_t max_buffered = 32 * 1024 * 1024;      // request bytes held by all connections together
                                                    // (in buffers of at most twice that while they grow)
  std::chrono::milliseconds read_timeout{30'000};   // for the whole request to arrive
  std::chrono::milliseconds write_timeout{30'000};  // for the whole answer to leave
};

class Server {
 public:
  // The admitted users are read from the environment now.
  Server(async::ContextPool& pool, RouterFactory routes, ServerLimits limits = {});
  // Closes the listener; connections in flight end on their own. The socket file stays.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Removes any file at path, listens there, writes "✅ UNIX Socket server running at: PATH"
  // and opens the file to every user (the peer check is the gate).
  [[nodiscard]] Status Listen(const std::string& path);
  // Starts the accept loop on the pool's first context.
  void Start();

  struct State;  // shared by the accept loop and every connection; internal

 private:
  std::shared_ptr<State> state_;
};

// The opened plaintext as an HTTP/1.x request: request line, headers, and a body delimited by
// its Content-Length or chunked coding. Bytes after the message are ignored.
[[nodiscard]] Result<http::Request> ParseRequest(std::string_view text);

// The request the router sees: method, target exactly as received, body, and each header under
// its canonical name with the value of its last occurrence.
http::Request InternalRequest(http::Request parsed);

// Root, this process's user, SUDO_UID when set, and FARROWLINK_SERVICE_ALLOWED_UIDS.
std::set<uid_t> AdmittedUids();

// Where a service run by this process's user listens for ipc_id. As root: in run_directory,
// made when missing and set to owner root and mode 0755 when it is not; only when that fails
// (a system without /run) at the /tmp path, with a log line saying why. As any other user: in
// run_directory when it is a directory owned by that user, else at the /tmp path.
std::string ServiceSocketPath(std::string_view ipc_id, const std::string& run_directory = std::string(kRunDirectory));

// Listens on socket_path (ServiceSocketPath of this process's IpcId) and serves it on pool
// (which the caller runs). A socket that cannot be created ends the process with status 1.
std::unique_ptr<Server> RunClientService(async::ContextPool& pool, const std::string& socket_path,
                                         RouterFactory routes);

}  // namespace farrowlink::client::control
