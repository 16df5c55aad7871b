#include "lib/pqc/exchange.h"

namespace farrowlink::pqc {

namespace asio = boost::asio;

asio::awaitable<Result<kyber768::SharedSecret>> SendSharedSecret(ws::WebSocketPtr ws) {
  auto key_pair = kyber768::GenerateKeyPair();
  if (!key_pair) co_return std::unexpected(key_pair.error());
  if (Status sent = co_await ws->WriteBinary(key_pair->public_key); !sent) co_return std::unexpected(sent.error());
  auto answer = co_await ws->Read();
  if (!answer) co_return std::unexpected(answer.error().error);
  co_return kyber768::Decapsulate(answer->payload, key_pair->secret_key);
}

asio::awaitable<Result<kyber768::SharedSecret>> ReceiveSharedSecret(ws::WebSocketPtr ws) {
  auto offer = co_await ws->Read();
  if (!offer) co_return std::unexpected(offer.error().error);
  // Encapsulation refuses a public key of the wrong length before anything is written.
  auto encapsulation = kyber768::Encapsulate(offer->payload);
  if (!encapsulation) co_return std::unexpected(encapsulation.error());
  if (Status sent = co_await ws->WriteBinary(encapsulation->ciphertext); !sent)
    co_return std::unexpected(sent.error());
  co_return encapsulation->shared_secret;
}

}  // namespace farrowlink::pqc
