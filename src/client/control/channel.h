// The control channel between the command line and the client service: one Unix-domain stream
// connection per exchange, carrying one sealed HTTP/1.1 request and one sealed response.
//
// A sealed message is   nonce (12) | tag (16) | ciphertext (n)   — always 28 bytes longer than
// its plaintext — AES-256-GCM with no additional data, under a key each process derives by
// itself (HKDF-SHA256) from the machine identifier: no key is exchanged or stored. A request is
// followed by the end marker; a response ends with the connection. The plain answers are the
// server's only unsealed bytes, for requests it could not open or would not serve.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace farrowlink::client::control {

inline constexpr std::size_t kSealOverhead = 28;
inline constexpr std::string_view kEndMarker = "\r\n\r\n";

inline constexpr std::string_view kPlainBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kPlainServerError =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
// For a peer whose user the service does not serve. Never sealed: the peer may be anyone.
inline constexpr std::string_view kPlainForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";

// The largest sealed message either end reads; a request over it is refused.
inline constexpr std::size_t kMaxSealedMessage = 16 * 1024 * 1024;

// Where the control socket lives, and whom the command line believes there.
//
// A service of root listens in kRunDirectory, which it keeps owned by root with mode 0755:
// no other user can take its path or plant a socket beside it. A service of an ordinary user
// listens there only when the directory was made for that user (owned by it, as systemd's
// RuntimeDirectory= leaves it), and otherwise at the shared /tmp path, which any user can take
// first. The command line looks in kRunDirectory first, then in /tmp, and sends a request only
// to a server that is root, its own user, or the user that owns the socket's directory when no
// one else may write there: such a directory holds only what its owner put in it. /tmp is
// writable by everyone, so there the server must be root or the command line's own user.
inline constexpr std::string_view kRunDirectory = "/run/farrowlink";

// "<directory>/farrowlink_<id>.sock".
std::string SocketPathIn(std::string_view directory, std::string_view ipc_id);
// The shared place: "/tmp/farrowlink_<id>.sock".
std::string SocketPath(std::string_view ipc_id);
// The runtime directory's: "/run/farrowlink/farrowlink_<id>.sock".
std::string RunSocketPath(std::string_view ipc_id);
// Where the command line looks for the service of ipc_id, in order.
std::vector<std::string> SocketPaths(std::string_view ipc_id);

// Seals plaintext under the channel key with a fresh random nonce.
[[nodiscard]] Result<std::string> Encrypt(std::string_view plaintext);
// Opens a sealed message; fails for fewer than 28 bytes, a wrong key or any altered byte.
[[nodiscard]] Result<std::string> Decrypt(std::string_view sealed);

// The user id of the process at the other end of a connected Unix socket (the process that
// connected, or the one that listened).
[[nodiscard]] Result<uid_t> PeerUid(int fd);

}  // namespace farrowlink::client::control
