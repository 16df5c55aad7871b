/*
 * Runs both ends of the tunnel key exchange over a websocket, one message each way.
 * SendSharedSecret writes a public key and decapsulates the reply; ReceiveSharedSecret reads that
 * key, encapsulates to it and writes the ciphertext back. Each end narrows the message limit
 * before its read and restores the default once it holds a secret.
 */
#include "lib/pqc/exchange.h"

#include "lib/base/goformat.h"

namespace farrowlink::pqc {

asio::awaitable<Result<kyber768::SharedSecret>> SendSharedSecret(ws::WebSocketPtr ws) {
  auto key_pair = kyber768::GenerateKeyPair();
  if (!key_pair) co_return std::unexpected(key_pair.error());
  co_return co_await SendSharedSecret(std::move(ws), std::move(*key_pair));
}

// key_pair is taken by value so that it lives in the coroutine's frame: the secret key must
// outlast both suspensions, and wipes itself when the frame goes.
asio::awaitable<Result<kyber768::SharedSecret>> SendSharedSecret(ws::WebSocketPtr ws, kyber768::KeyPair key_pair) {
  if (Status sent = co_await ws->WriteBinary(key_pair.public_key); !sent) co_return std::unexpected(sent.error());
  // The answer has one possible size; anything larger is refused before it is buffered.
  ws->SetMessageLimit(kyber768::kCiphertextBytes);
  auto answer = co_await ws->Read();
  if (!answer && answer.error().kind == ws::ReadFailure::Kind::kTooBig)
    co_return Fail(Sprintf("kyber768: ciphertext must be %d bytes, got more", kyber768::kCiphertextBytes));
  if (!answer) co_return std::unexpected(answer.error().error);
  // The limit stops only longer messages; a shorter one, say 1000 bytes, gets this far and fails
  // Decapsulate's length check.
  auto secret = kyber768::Decapsulate(answer->payload, key_pair.secret_key);
  if (secret) ws->SetMessageLimit(ws::kDefaultMessageLimit);
  co_return secret;
}

asio::awaitable<Result<kyber768::SharedSecret>> ReceiveSharedSecret(ws::WebSocketPtr ws) {
  ws->SetMessageLimit(kyber768::kPublicKeyBytes);
  auto offer = co_await ws->Read();
  if (!offer && offer.error().kind == ws::ReadFailure::Kind::kTooBig)
    co_return Fail(Sprintf("kyber768: public key must be %d bytes, got more", kyber768::kPublicKeyBytes));
  if (!offer) co_return std::unexpected(offer.error().error);
  // Encapsulation refuses a public key of the wrong length before anything is written.
  auto encapsulation = kyber768::Encapsulate(offer->payload);
  if (!encapsulation) co_return std::unexpected(encapsulation.error());
  if (Status sent = co_await ws->WriteBinary(encapsulation->ciphertext); !sent)
    co_return std::unexpected(sent.error());
  // A failed write returns before this, leaving the limit at 1184 bytes.
  ws->SetMessageLimit(ws::kDefaultMessageLimit);
  co_return encapsulation->shared_secret;
}

}  // namespace farrowlink::pqc
