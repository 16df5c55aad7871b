/*
 * Builds the control socket's paths, seals and opens the messages that cross it, and asks the
 * kernel which user is at the other end. Encrypt and Decrypt share one layout, fixed by the
 * offsets below, and one key derivation, ChannelCipher. A change to either must reach both ends of
 * the channel together, or messages stop opening.
 */
#include "client/control/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "client/control/machine_id.h"
#include "lib/base/goformat.h"
#include "lib/crypto/aead.h"

namespace farrowlink::client::control {
namespace {

// With these offsets a 100-byte plaintext seals to 128 bytes: nonce at 0, tag at 12, ciphertext
// from 28.
constexpr std::size_t kNonceAt = 0;
constexpr std::size_t kTagAt = crypto::kNonceSize;
constexpr std::size_t kCiphertextAt = crypto::kNonceSize + crypto::kTagSize;
// The header states the overhead as a plain number; this stops the build if it drifts from the
// crypto sizes.
static_assert(kCiphertextAt == kSealOverhead);

// Any fixed ten bytes serve: both ends are the same executable.
constexpr std::string_view kSalt = "farrowlink";
static_assert(kSalt.size() == 10);

// Derived afresh for each seal and open: the identifier is all the state there is.
Result<crypto::Aes256Gcm> ChannelCipher() {
  // Both ends must hold the same identifier by now: another one gives another key, and Open then
  // fails on the tag.
  const std::string identifier = MachineIdentifier();
  auto key = crypto::HkdfSha256(crypto::AsBytes(identifier), crypto::AsBytes(kSalt), /*info=*/{});
  if (!key) return std::unexpected(key.error());
  auto cipher = crypto::Aes256Gcm::Create(*key);
  // Wiped before the caller looks at cipher, so the key bytes go whether or not Create succeeded.
  crypto::Wipe(*key);
  return cipher;
}

// The span points into text's own buffer, so text must not be resized while it is in use; the
// caller keeps at + size within bounds.
std::span<std::uint8_t> Bytes(std::string& text, std::size_t at, std::size_t size) {
  return {reinterpret_cast<std::uint8_t*>(text.data()) + at, size};
}

}  // namespace

std::string SocketPathIn(std::string_view directory, std::string_view ipc_id) {
  return Sprintf("%s/farrowlink_%s.sock", directory, ipc_id);
}

std::string SocketPath(std::string_view ipc_id) { return SocketPathIn("/tmp", ipc_id); }

std::string RunSocketPath(std::string_view ipc_id) { return SocketPathIn(kRunDirectory, ipc_id); }

std::vector<std::string> SocketPaths(std::string_view ipc_id) { return {RunSocketPath(ipc_id), SocketPath(ipc_id)}; }

Result<std::string> Encrypt(std::string_view plaintext) {
  auto cipher = ChannelCipher();
  if (!cipher) return std::unexpected(cipher.error());
  std::string sealed(kSealOverhead + plaintext.size(), '\0');
  const auto nonce = Bytes(sealed, kNonceAt, crypto::kNonceSize);
  // The nonce must be filled before Seal and differ for each message: the key stays the same while
  // the identifier does, and GCM loses its protection when a nonce repeats under one key.
  if (Status random = crypto::RandomBytes(nonce); !random) return std::unexpected(random.error());
  Status status = cipher->Seal(crypto::NonceView(nonce.data(), crypto::kNonceSize), crypto::AsBytes(plaintext),
                               Bytes(sealed, kCiphertextAt, plaintext.size()),
                               std::span<std::uint8_t, crypto::kTagSize>(Bytes(sealed, kTagAt, crypto::kTagSize).data(),
                                                                         crypto::kTagSize));
  if (!status) return std::unexpected(status.error());
  return sealed;
}

Result<std::string> Decrypt(std::string_view sealed) {
  // Checked before the unsigned subtraction below, which would wrap for 27 bytes. Exactly 28 bytes
  // may pass and open to an empty plaintext.
  if (sealed.size() < kSealOverhead) return Fail("ciphertext too short");
  auto cipher = ChannelCipher();
  if (!cipher) return std::unexpected(cipher.error());
  const auto bytes = crypto::AsBytes(sealed);
  std::string plaintext(sealed.size() - kSealOverhead, '\0');
  // Open wipes what it wrote when the tag does not match: nothing unauthenticated remains.
  Status status = cipher->Open(crypto::NonceView(bytes.data() + kNonceAt, crypto::kNonceSize),
                               bytes.subspan(kCiphertextAt),
                               std::span<const std::uint8_t, crypto::kTagSize>(bytes.data() + kTagAt, crypto::kTagSize),
                               Bytes(plaintext, 0, plaintext.size()));
  if (!status) return std::unexpected(status.error());
  return plaintext;
}

Result<uid_t> PeerUid(int fd) {
#ifdef __APPLE__
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return Fail(Sprintf("getpeereid: %s", std::strerror(errno)));
  return uid;
#else
  // Linux records these credentials when the connection is set up, so a peer that changes user
  // later still shows the earlier one.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return Fail(Sprintf("getsockopt SO_PEERCRED: %s", std::strerror(errno)));
  return credentials.uid;
#endif
}

}  // namespace farrowlink::client::control
