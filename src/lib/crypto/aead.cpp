#include "lib/crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <utility>

namespace farrowlink::crypto {
namespace {

EVP_CIPHER_CTX* Ctx(void* context) { return static_cast<EVP_CIPHER_CTX*>(context); }

// Fetched once: an implicit fetch per context would search the provider tables every time.
const EVP_CIPHER* Cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

EVP_KDF* Hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// Every failure that follows an OpenSSL call goes through here: it leaves nothing in OpenSSL's
// per-thread error queue for a later, unrelated TLS call on the same thread to find. A mark set
// and popped around each call would keep older entries too, but costs about a tenth of sealing
// a small frame; nothing older is lost that anyone could still read, as OpenSSL's callers
// (Asio's TLS engine among them) empty the queue before each call whose errors they read.
std::unexpected<Error> Failed(std::string text) {
  ERR_clear_error();
  return Fail(std::move(text));
}

}  // namespace

Result<Aes256Gcm> Aes256Gcm::Create(KeyView key) {
  if (Cipher() == nullptr) return Failed("cipher: AES-256-GCM is not available");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Failed("cipher: cannot allocate a cipher context");
  if (EVP_CipherInit_ex2(ctx, Cipher(), key.data(), nullptr, /*enc=*/1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return Failed("cipher: cannot set up AES-256-GCM");
  }
  return Aes256Gcm(ctx);
}

Aes256Gcm::Aes256Gcm(Aes256Gcm&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(Ctx(context_));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Aes256Gcm::~Aes256Gcm() { EVP_CIPHER_CTX_free(Ctx(context_)); }

Status Aes256Gcm::Seal(NonceView nonce, std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> ciphertext,
                       std::span<std::uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = Ctx(context_);
  if (ctx == nullptr) return Fail("cipher: no key");
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) return Fail("cipher: message too large");
  if (ciphertext.size() < plaintext.size()) return Fail("cipher: output buffer too small");
  // Only the nonce and the direction change; the key schedule stays.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), /*enc=*/1, nullptr) != 1)
    return Failed("cipher: cannot set the nonce");
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, ciphertext.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return Failed("cipher: encryption failed");
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx, ciphertext.data() + written, &tail) != 1) return Failed("cipher: encryption failed");
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    return Failed("cipher: cannot read the tag");
  return {};
}

Status Aes256Gcm::Open(NonceView nonce, std::span<const std::uint8_t> ciphertext,
                       std::span<const std::uint8_t, kTagSize> tag, std::span<std::uint8_t> plaintext) {
  EVP_CIPHER_CTX* ctx = Ctx(context_);
  if (ctx == nullptr) return Fail("cipher: no key");
  if (ciphertext.size() > static_cast<std::size_t>(INT_MAX)) return Fail("cipher: message too large");
  if (plaintext.size() < ciphertext.size()) return Fail("cipher: output buffer too small");
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), /*enc=*/0, nullptr) != 1)
    return Failed("cipher: cannot set the nonce");
  auto fail = [&]() -> Status {
    Wipe(plaintext.first(ciphertext.size()));
    return Failed(std::string(kAuthenticationFailed));
  };
  int written = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx, plaintext.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
    return fail();
  // The tag is only read, but OpenSSL's control call takes a mutable pointer.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1)
    return fail();
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx, plaintext.data() + written, &tail) != 1) return fail();
  return {};
}

Status RandomBytes(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return Fail("crypto/rand: request too large");
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Failed("crypto/rand: random source failed");
  return {};
}

Result<Key> HkdfSha256(std::span<const std::uint8_t> input, std::span<const std::uint8_t> salt,
                       std::span<const std::uint8_t> info) {
  if (Hkdf() == nullptr) return Failed("hkdf: HKDF is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(Hkdf());
  if (ctx == nullptr) return Failed("hkdf: cannot allocate a context");
  char digest[] = "SHA256";
  // OpenSSL takes the byte strings through non-const pointers but only reads them, and it
  // refuses a null pointer even for an empty string (an empty input is a valid HKDF input).
  static std::uint8_t none = 0;
  auto octets = [](const char* name, std::span<const std::uint8_t> bytes) {
    std::uint8_t* data = bytes.empty() ? &none : const_cast<std::uint8_t*>(bytes.data());
    return OSSL_PARAM_construct_octet_string(name, data, bytes.size());
  };
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, input);
  params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  Key key{};
  const int ok = EVP_KDF_derive(ctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Failed("hkdf: derivation failed");
  return key;
}

void Wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace farrowlink::crypto
