/*
 * Runs the Kyber-768 key exchange between the two ends of a websocket pair. The accepting end
 * sends its public key, the dialling end answers with a ciphertext, and each side then holds a
 * shared secret. Each end waits for the other, so the accepting end is spawned as a task of its
 * own while the test plays or awaits the dialling end. Secrets are compared as bytes and also by
 * sealing a frame under one and opening it under the other. Wrong lengths and a departing peer
 * must end in errors, but an altered ciphertext of the right length shows up only as keys that
 * differ.
 */
#include "lib/pqc/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "lib/pqc/frame.h"
#include "support/async_net.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair when a
// coroutine lambda is inlined into std::function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::pqc {
namespace {

using testing::RunAsync;
using testing::Spawned;
using Bytes = std::vector<std::uint8_t>;
using SecretResult = Result<kyber768::SharedSecret>;

// std::span has no equality operator, so the bytes are copied into a vector that EXPECT_EQ can
// compare and print.
Bytes Copy(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Seals payload under one key and tries to open it under another.
bool Opens(const kyber768::SharedSecret& sealing, const kyber768::SharedSecret& opening) {
  auto sealed = Encrypt(sealing.span(), Bytes{1, 2, 3});
  // Encrypt returns the nonce apart from the ciphertext, while Decrypt expects one buffer with the
  // nonce in front, so the frame is put together here.
  Bytes frame(kNonceSize + sealed->ciphertext.size());
  std::copy(sealed->nonce.begin(), sealed->nonce.end(), frame.begin());
  std::copy(sealed->ciphertext.begin(), sealed->ciphertext.end(), frame.begin() + kNonceSize);
  return Decrypt(opening.span(), frame).has_value();
}

TEST(KeyExchange, BothEndsAgreeAndOpenEachOthersFrames) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await testing::MakeWebSocketPair(io);
    // The plain ASSERT macros contain a return statement, which a coroutine may not have, so fatal
    // checks in these bodies use the CO_ form.
    CO_ASSERT_TRUE(pair.server && pair.client);
    // Must be started before the dialling end is awaited and must not be awaited first: it needs a
    // ciphertext that is sent only after its public key has been received.
    Spawned<SecretResult> accepting(io, SendSharedSecret(pair.server));
    auto dialling = co_await ReceiveSharedSecret(pair.client);
    auto accepted = co_await accepting.Get();
    // There are two layers to check: the outer one comes from waiting for the spawned task, the
    // inner one is the exchange's own result. The secret is therefore reached as **accepted.
    CO_ASSERT_TRUE(dialling.has_value() && accepted && accepted->has_value());
    EXPECT_EQ(Copy(dialling->span()), Copy((*accepted)->span()));
    EXPECT_TRUE(Opens(*dialling, **accepted));
    EXPECT_TRUE(Opens(**accepted, *dialling));

    // A second exchange on another websocket agrees on another key.
    auto other = co_await testing::MakeWebSocketPair(io);
    Spawned<SecretResult> again(io, SendSharedSecret(other.server));
    auto second = co_await ReceiveSharedSecret(other.client);
    CO_ASSERT_TRUE(second.has_value());
    // Differing secrets show that the key comes from fresh randomness in each exchange and is not
    // fixed for the process.
    EXPECT_NE(Copy(second->span()), Copy(dialling->span()));
    (void)co_await again.Get();
    for (auto socket : {pair.server, pair.client, other.server, other.client}) (void)socket->CloseConnection();
  });
}

TEST(KeyExchange, DiallingEndRefusesAPublicKeyOfTheWrongLengthAndSendsNothing) {
  // One byte too short, one too long, and empty; the right length is 1184.
  for (std::size_t size : {1183u, 1185u, 0u}) {
    SCOPED_TRACE(size);
    RunAsync([size](asio::any_io_executor io) -> asio::awaitable<void> {
      auto pair = co_await testing::MakeWebSocketPair(io);
      CO_ASSERT_TRUE(pair.server && pair.client);
      // The test writes the bad key itself in place of SendSharedSecret, so nothing else on the
      // server side reads or writes the connection.
      EXPECT_TRUE(co_await pair.server->WriteBinary(Bytes(size, 0x5a)));
      auto result = co_await ReceiveSharedSecret(pair.client);
      CO_ASSERT_TRUE(!result.has_value());
      EXPECT_NE(result.error().text().find("1184"), std::string::npos) << result.error().text();
      // Nothing was written: the next thing the accepting end reads is the connection ending.
      (void)pair.client->CloseConnection();
      // A reply sent before the close would arrive first and make this read succeed, so a failed
      // read shows that none was sent.
      auto next = co_await pair.server->Read();
      EXPECT_FALSE(next.has_value());
      (void)pair.server->CloseConnection();
    });
  }
}

TEST(KeyExchange, AcceptingEndRefusesACiphertextOfTheWrongLength) {
  // The valid ciphertext length is 1088, so these are one byte to either side of it and an empty
  // message.
  for (std::size_t size : {1087u, 1089u, 0u}) {
    SCOPED_TRACE(size);
    RunAsync([size](asio::any_io_executor io) -> asio::awaitable<void> {
      auto pair = co_await testing::MakeWebSocketPair(io);
      CO_ASSERT_TRUE(pair.server && pair.client);
      Spawned<SecretResult> accepting(io, SendSharedSecret(pair.server));
      // The test plays the dialling end by hand, and reading the offer also shows that the public
      // key travels as one binary message with nothing added to it.
      auto offer = co_await pair.client->Read();
      CO_ASSERT_TRUE(offer.has_value());
      EXPECT_EQ(offer->type, ws::MessageType::kBinary);
      EXPECT_EQ(offer->payload.size(), kyber768::kPublicKeyBytes);
      EXPECT_TRUE(co_await pair.client->WriteBinary(Bytes(size, 0x5a)));
      auto result = co_await accepting.Get();
      // The first check is that the task finished, the next that the exchange it ran was refused.
      CO_ASSERT_TRUE(result.has_value());
      EXPECT_FALSE(result->has_value());
      (void)pair.client->CloseConnection();
      (void)pair.server->CloseConnection();
    });
  }
}

// Kyber does not report a damaged ciphertext: decapsulation yields an unrelated key instead.
// Callers cannot take a finished exchange as proof of agreement; the mismatch appears when the
// first frame fails to open.
TEST(KeyExchange, AlteredCiphertextLeavesTheEndsWithKeysThatDoNotMatch) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await testing::MakeWebSocketPair(io);
    CO_ASSERT_TRUE(pair.server && pair.client);
    Spawned<SecretResult> accepting(io, SendSharedSecret(pair.server));
    // The dialling end's part, with one bit of the ciphertext flipped on the way.
    auto offer = co_await pair.client->Read();
    CO_ASSERT_TRUE(offer.has_value());
    auto encapsulation = kyber768::Encapsulate(offer->payload);
    CO_ASSERT_TRUE(encapsulation.has_value());
    Bytes altered(encapsulation->ciphertext.begin(), encapsulation->ciphertext.end());
    // The flip keeps the length at 1088 bytes, so the length check passes and the altered bytes
    // reach decapsulation.
    altered[500] ^= 0x10;
    EXPECT_TRUE(co_await pair.client->WriteBinary(altered));

    auto accepted = co_await accepting.Get();
    CO_ASSERT_TRUE(accepted && accepted->has_value());  // no error during the exchange
    const auto& dialling = encapsulation->shared_secret;
    EXPECT_NE(Copy(dialling.span()), Copy((*accepted)->span()));
    EXPECT_FALSE(Opens(dialling, **accepted));
    EXPECT_FALSE(Opens(**accepted, dialling));
    (void)pair.client->CloseConnection();
    (void)pair.server->CloseConnection();
  });
}

TEST(KeyExchange, APeerThatLeavesEndsTheExchangeWithAnError) {
  RunAsync([](asio::any_io_executor io) -> asio::awaitable<void> {
    auto pair = co_await testing::MakeWebSocketPair(io);
    CO_ASSERT_TRUE(pair.server && pair.client);
    // The close runs as its own task beside the read below, which is waiting for a public key that
    // never comes.
    Spawned<Status> closing(io, pair.server->SendClose(1001));
    auto result = co_await ReceiveSharedSecret(pair.client);
    CO_ASSERT_TRUE(!result.has_value());
    // The close code and its meaning must survive into the error of the exchange, so the caller
    // can see why the peer left.
    EXPECT_EQ(result.error().text(), "websocket: close 1001 (going away)");
    (void)co_await closing.Get();
    (void)pair.client->CloseConnection();
    (void)pair.server->CloseConnection();
  });
}

}  // namespace
}  // namespace farrowlink::pqc
