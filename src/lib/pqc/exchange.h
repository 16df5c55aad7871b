// The tunnel key exchange: the first two messages of every tunnel websocket.
//
//   accepting end -> dialling end   the Kyber768 public key, 1184 bytes, binary
//   dialling end  -> accepting end  the encapsulation ciphertext, 1088 bytes, binary
//
// No header, confirmation or acknowledgement; the message type is not checked on reading. The
// 32-byte result is the AES-256 key of every sealed frame of that websocket, both ways. An
// altered ciphertext does not fail the exchange: the two ends simply hold different keys and
// no frame between them will open. Neither function sets deadlines; the caller bounds them.
// Each end takes only a message of exactly the size it expects (a larger one ends the
// connection unread); after a successful exchange the websocket takes messages up to
// ws::kDefaultMessageLimit, which a relay that compresses raises.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/base/net.h"
#include "lib/pqc/kyber768.h"
#include "lib/ws/websocket.h"

namespace farrowlink::pqc {

// The accepting end (the receiver): sends a fresh public key, decapsulates the answer.
[[nodiscard]] asio::awaitable<Result<kyber768::SharedSecret>> SendSharedSecret(ws::WebSocketPtr ws);
// The same with a key pair made beforehand, which must never have been used before.
[[nodiscard]] asio::awaitable<Result<kyber768::SharedSecret>> SendSharedSecret(ws::WebSocketPtr ws,
                                                                               kyber768::KeyPair key_pair);

// The dialling end (the client): reads the public key, answers with the ciphertext. A first
// message of any length other than 1184 bytes fails the exchange and nothing is sent.
[[nodiscard]] asio::awaitable<Result<kyber768::SharedSecret>> ReceiveSharedSecret(ws::WebSocketPtr ws);

}  // namespace farrowlink::pqc
