// Bearer logins over time: when each profile's token lapses, and, for a client-credentials
// login, a new token fetched from the provider before it does.
//
// A token is renewed at 80 % of its lifetime (its "exp", else the provider's expires_in). A
// fetch that fails is tried again after 5 s, doubling up to 60 s, until the token lapses; the
// login is then expired, as it is at once when the provider refuses the credentials. A tunnel
// dial that the receiver refuses with 401 asks for one renewal at once, which expires the
// login if it fails. Every expiry writes one WARN line with the command that logs in again.
//
// The credentials live in memory only and never leave this module but toward the provider;
// what is remembered for `profile get` with no flags (Remembered) carries no secret. A secret
// named by its file is read again for every fetch, with the requesting user's rights.
//
// Fetches run on the blocking pool; the schedule is a coroutine per login on the context pool.
// Lock order: this module's lock may take the registry lock inside it, never the reverse.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/profiles/registry.h"
#include "lib/async/context_pool.h"
#include "lib/base/error.h"

namespace farrowlink::client::login {

enum class State { kActive, kRenewing, kExpired };
// "active", "renewing", "expired".
std::string_view StateName(State state);

struct ClientCredentials {
  std::string client_id;
  std::string configuration_url;
  std::string secret;       // as the command line sent it; empty when secret_file names it
  std::string secret_env;   // the command line's variable it came from (a name, remembered)
  std::string secret_file;  // read by the service, as requester
  uid_t requester = 0;
};

// How the profile last logged in with client credentials: no secret.
struct RememberedLogin {
  std::string client_id;
  std::string configuration_url;
  std::string secret_env;
  std::string secret_file;
  bool secret_held = false;  // a secret the service can log in with again by itself
};

struct LoginView {
  State state = State::kActive;
  std::optional<std::chrono::system_clock::time_point> expires;
  bool renewable = false;
};

// A token from the provider, and how long it said it lasts.
struct IssuedToken {
  std::string access_token;
  std::optional<std::chrono::seconds> expires_in;
};

// Why getting a token failed. A secret file the service may not read and the provider's
// refusal do not change when tried again; a provider out of reach may.
struct TokenFailure {
  enum class Kind { kSecretFile, kRefused, kUnavailable };
  Kind kind = Kind::kUnavailable;
  Error error;
  bool final() const { return kind != Kind::kUnavailable; }
};

// Reads the secret (from its file when one is named) and fetches a token. Blocks.
[[nodiscard]] std::expected<IssuedToken, TokenFailure> ObtainToken(const ClientCredentials& credentials,
                                                                   std::chrono::milliseconds timeout);

struct RenewalOptions {
  std::chrono::milliseconds first_retry{5'000};
  std::chrono::milliseconds longest_retry{60'000};
  std::chrono::milliseconds fetch_timeout{10'000};  // per request to the provider
};

// The command that logs the profile in again: "farrowlink profile get <label>", the label
// quoted for a shell when it needs to be, or "--hash <hash>" without a usable label.
std::string LoginCommand(std::string_view label, std::string_view hash);

class Renewals {
 public:
  Renewals(profiles::Registry& registry, async::ContextPool& pool, RenewalOptions options = {});
  // Stops every schedule; those under way end at their next step.
  ~Renewals();
  Renewals(const Renewals&) = delete;
  Renewals& operator=(const Renewals&) = delete;

  // A bearer login the receiver has just accepted for hash: watches when token lapses and, with
  // credentials, renews it. Replaces whatever was tracked for hash.
  void Track(const std::string& hash, const std::string& token, std::optional<std::chrono::seconds> expires_in,
             std::optional<ClientCredentials> credentials);
  // The login ended (logout, close): stops watching it. What Remembered tells stays, without
  // the secret, unless forget_how is set (the profile was removed).
  void Forget(const std::string& hash, bool forget_how = false);
  // The receiver refused the profile's token (a dial answered 401): one renewal at once.
  void RenewNow(const std::string& hash);

  // The state of a tracked login; nullopt for one that is not (a browser login, none).
  std::optional<LoginView> View(const std::string& hash) const;
  std::optional<RememberedLogin> Remembered(const std::string& hash) const;
  // What a login again with no flags uses: the remembered credentials with the secret, when
  // the service holds one or reads it from a file.
  std::optional<ClientCredentials> CredentialsForLoginAgain(const std::string& hash) const;

  // For the dialer: RenewNow, as long as this object lives.
  std::function<void(const std::string&)> RefusalHook() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace farrowlink::client::login
