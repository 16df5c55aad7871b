// JWT decode and verify. Two kinds of input:
//   a compact token ("header.payload.signature"), verified as received against the seed keys
//     (seed_keys.jwks, whose private halves were discarded after signing the seeds);
//   "{header JSON}\n{payload JSON}", which this target signs with its own ES256 key first, so
//     that mutations reach the header and claim decoding behind a valid signature.
#include <openssl/evp.h>

#include "fuzz/fuzz_input.h"
#include "lib/util/base64url.h"
#include "receiver/auth/jwt.h"
#include "support/jwt_signing.h"

namespace {

using namespace farrowlink;
namespace jwt = farrowlink::testing::jwt;

struct Keys {
  jwt::Pkey own{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  receiver::auth::KeySet all;
};

Keys& keys() {
  static Keys* instance = [] {
    auto* made = new Keys;
    auto seeds = receiver::auth::LoadKeyFile(FARROWLINK_FUZZ_DIR "/seed_keys.jwks");
    auto own = receiver::auth::ParseJwks(jwt::Json{{"keys", {jwt::PublicJwk(made->own.get(), "fuzz-own")}}}.dump());
    if (!seeds || !own) fuzz::Broken("the fuzz keys load");
    made->all = seeds->Merged(*own);
    return made;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::Text(data, size);
  std::string compact(input);
  if (input.starts_with('{')) {
    const std::size_t split = input.find('\n');
    const std::string_view header = input.substr(0, split);
    const std::string_view payload = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    const std::string signing_input = util::Base64UrlEncode(header) + "." + util::Base64UrlEncode(payload);
    compact = signing_input + "." + util::Base64UrlEncode(jwt::Sign(keys().own.get(), "ES256", signing_input));
  }

  receiver::auth::VerifyOptions options;
  options.issuer = "https://idp.example/realms/farrowlink";
  options.audience = "farrowlink";
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
  const auto jws = receiver::auth::VerifyJws(compact, keys().all);
  const auto token = receiver::auth::VerifyToken(compact, keys().all, options, now);
  if (token && !jws) fuzz::Broken("a token that verifies has a signature that verifies");
  (void)receiver::auth::VerifyToken(compact, keys().all, {}, now);
  return 0;
}
