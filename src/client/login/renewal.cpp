/*
 * Keeps one entry per profile hash in a map under a single mutex, and one coroutine per tracked
 * login that carries out its schedule. Track fills the entry and starts Watch; each pass of Watch
 * decides under the lock, fetches or sleeps without it, then takes the lock again to record the
 * outcome. Forget, RenewNow and the destructor only change the shared state and cancel the timer,
 * so that a sleeping Watch looks again. A generation number per Track tells an older coroutine
 * that its login has been replaced.
 */
#include "client/login/renewal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "client/login/secret_file.h"
#include "lib/async/blocking.h"
#include "lib/async/spawn.h"
#include "lib/base/net.h"
#include "lib/base/time_text.h"
#include "lib/http/oidc.h"
#include "lib/log/log.h"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace farrowlink::client::login {
namespace {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// Nothing to wait for (a token that names no lifetime): looked at again after this long, or
// when a refused dial asks.
constexpr auto kIdleWake = std::chrono::hours(1);

// Accepts what a shell takes literally without quotes: "db-1:5432" passes, "my db" does not. A
// leading dash is turned down because the command line would read the label as a flag.
bool PlainWord(std::string_view text) {
  return !text.empty() && text.front() != '-' && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':' || c == '/' || c == '@';
  });
}

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::kActive: return "active";
    case State::kRenewing: return "renewing";
    case State::kExpired: return "expired";
  }
  // Reached only by a value outside the enum; the switch has no default, so the compiler can warn
  // about an enumerator without a case.
  return "active";
}

// Three labels, three forms: prod goes in bare, my db becomes 'my db', and it's falls through to
// --hash, as an empty label does.
std::string LoginCommand(std::string_view label, std::string_view hash) {
  if (PlainWord(label)) return "farrowlink profile get " + std::string(label);
  // A label of several words goes in single quotes; one that holds a quote or a control
  // character, or reads as a flag, is not worth a shell lesson: the hash names the profile too.
  const bool quotable = !label.empty() && label.front() != '-' && std::ranges::none_of(label, [](char c) {
    // Without the cast, the bytes of a UTF-8 letter are negative where char is signed, and would
    // count as control characters.
    return c == '\'' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (quotable) return "farrowlink profile get '" + std::string(label) + "'";
  return "farrowlink profile get --hash " + std::string(hash);
}

std::expected<IssuedToken, TokenFailure> ObtainToken(const ClientCredentials& credentials,
                                                     std::chrono::milliseconds timeout) {
  std::string secret = credentials.secret;
  // A named file takes precedence over a secret held in the credentials, and is opened anew on
  // each call.
  if (!credentials.secret_file.empty()) {
    auto read = ReadSecretFile(credentials.secret_file, credentials.requester);
    if (!read) return std::unexpected(TokenFailure{.kind = TokenFailure::Kind::kSecretFile, .error = read.error()});
    secret = std::move(*read);
  }
  auto answer = http::oidc::FetchToken({credentials.configuration_url, credentials.client_id, secret}, timeout);
  if (!answer) {
    // Only an outright refusal is final. Every other failure of the fetch counts as kUnavailable,
    // which Watch may try again.
    const bool refused = answer.error().kind == http::oidc::FetchFailure::Kind::kRefused;
    return std::unexpected(TokenFailure{.kind = refused ? TokenFailure::Kind::kRefused : TokenFailure::Kind::kUnavailable,
                                        .error = answer.error().error});
  }
  return IssuedToken{std::move(answer->access_token), answer->expires_in};
}

// Owned jointly by the Renewals object and its running coroutines, so a Watch that is still in a
// fetch when the object goes finds valid state to look at.
struct Renewals::Shared {
  Shared(profiles::Registry& r, async::ContextPool& p, RenewalOptions o) : registry(r), pool(p), options(o) {}

  struct Entry {
    // Zero belongs to no login, since next_generation starts at 1.
    std::uint64_t generation = 0;
    bool watching = false;  // a login is tracked and its schedule runs
    State state = State::kActive;
    // Wall-clock time, because a token lapses at a calendar moment; renew_at is on the steady
    // clock, which the timer waits on.
    std::optional<SystemClock::time_point> expires;
    std::optional<SteadyClock::time_point> renew_at;
    // Absent for a bearer token that came without credentials. They outlive Forget, minus the
    // secret, unless the whole entry is erased.
    std::optional<ClientCredentials> credentials;
    // Set by RequestRenewal and taken by the next pass of Watch, which then treats the fetch as
    // urgent.
    bool renew_now = false;
    bool refusal_renewal_used = false;  // one renewal per refused token, not one per dial
    // The wait before the last retry; zero while no fetch has failed since the last success.
    std::chrono::milliseconds retry{0};
    std::shared_ptr<asio::steady_timer> timer;
  };

  // The entry of hash while generation is its current one.
  Entry* Current(const std::string& hash, std::uint64_t generation) {
    auto found = entries.find(hash);
    // After a logout the entry and its generation remain with watching off, which must count as
    // gone, or a late fetch would store its token.
    if (found == entries.end() || found->second.generation != generation || !found->second.watching) return nullptr;
    return &found->second;
  }

  static void Wake(const Entry& entry) {
    // A timer may not be used from two threads at once, so the cancel is posted to its own
    // executor. The lambda shares ownership, which keeps the timer alive when the entry is erased
    // first. During a fetch there is no wait to cancel; Watch sees the changed entry once the
    // fetch returns.
    if (auto timer = entry.timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  profiles::Registry& registry;
  async::ContextPool& pool;
  // Const, so Watch reads it without the lock.
  const RenewalOptions options;
  // Guards stopped, next_generation and entries. It is let go before each co_await.
  mutable std::mutex mutex;
  bool stopped = false;
  std::uint64_t next_generation = 1;
  std::map<std::string, Entry> entries;
};

namespace {

using Shared = Renewals::Shared;
using Entry = Shared::Entry;

void ApplyLifetime(Entry& entry, const std::string& token, std::optional<std::chrono::seconds> expires_in) {
  const auto lifetime = http::oidc::TokenLifetime(token, expires_in, SystemClock::now());
  // Cleared first, so that a token naming no lifetime does not inherit the times of the one before
  // it.
  entry.expires.reset();
  entry.renew_at.reset();
  if (!lifetime) return;
  entry.expires = lifetime->expires;
  // Without credentials there is nothing to renew with, and the schedule only waits for the lapse.
  if (entry.credentials) entry.renew_at = SteadyClock::now() + lifetime->renew_in;
}

// Marks the login expired (lock held) and says so once, with the command that logs in again.
// The line is written by the caller after the lock is let go.
struct ExpiryLine {
  std::string label, hostname, command, reason;
};
ExpiryLine Expire(Shared& shared, Entry& entry, const std::string& hash, std::string reason) {
  // Watch ends on this state and RequestRenewal ignores it, so only a new Track brings the login
  // back.
  entry.state = State::kExpired;
  entry.renew_at.reset();
  entry.renew_now = false;
  ExpiryLine line{.reason = std::move(reason)};
  // When the profile is gone the label stays empty, and LoginCommand falls back to the hash.
  if (auto profile = shared.registry.GetProfile(hash)) {
    auto lock = shared.registry.Lock();
    line.label = (*profile)->Label;
    line.hostname = (*profile)->Hostname;
  }
  line.command = LoginCommand(line.label, hash);
  return line;
}

void WriteExpiry(const ExpiryLine& line) {
  log::Structured(log::StructuredLevel::kWarn,
                  "Login expired: new connections through its tunnels are refused until the profile logs in again.",
                  log::AttrList{{"profile.label", line.label},
                                {"profile.hostname", line.hostname},
                                {"reason", line.reason},
                                {"run", line.command}});
}

// Arguments come by value because the coroutine outlives the call that spawns it. The timer is
// passed on its own since Forget drops the entry's pointer while a wait may still be pending.
asio::awaitable<void> Watch(std::shared_ptr<Shared> shared, std::string hash, std::uint64_t generation,
                            std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    std::optional<ClientCredentials> fetch_with;
    bool urgent = false;
    std::optional<ExpiryLine> expired;
    SteadyClock::time_point wake = SteadyClock::now() + kIdleWake;
    {
      std::lock_guard lock(shared->mutex);
      Entry* entry = shared->stopped ? nullptr : shared->Current(hash, generation);
      if (!entry || entry->state == State::kExpired) co_return;
      const auto now = SteadyClock::now();
      const auto system_now = SystemClock::now();
      // Renewal is checked before expiry, so a try that falls due at the very moment of the lapse
      // still runs.
      const bool due = entry->renew_at && now >= *entry->renew_at;
      if (entry->credentials && (entry->renew_now || due)) {
        fetch_with = entry->credentials;
        urgent = entry->renew_now;
        // Cleared before the fetch, so that a refusal arriving while a scheduled fetch runs is
        // kept for the next pass.
        entry->renew_now = false;
        entry->state = State::kRenewing;
      } else if (entry->expires && system_now >= *entry->expires) {
        expired = Expire(*shared, *entry, hash, entry->credentials ? "the token could not be renewed in time"
                                                                   : "the token lapsed and there is nothing to renew it with");
      } else {
        if (entry->renew_at && entry->credentials) wake = std::min(wake, *entry->renew_at);
        // The wall-clock distance is carried over to the steady clock: a token that lapses in 30 s
        // wakes the loop 30 s from now, unless a renewal is due sooner.
        if (entry->expires) wake = std::min(wake, now + std::chrono::duration_cast<SteadyClock::duration>(
                                                            *entry->expires - system_now));
      }
    }
    if (expired) {
      WriteExpiry(*expired);
      co_return;
    }
    if (!fetch_with) {
      timer->expires_at(wake);
      (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));  // woken early: look again
      continue;
    }

    const auto timeout = shared->options.fetch_timeout;
    auto fetch = [credentials = std::move(*fetch_with), timeout] { return ObtainToken(credentials, timeout); };
    // The lock is not held here, so logouts and new logins go on while the provider is slow. The
    // lambda owns its copy of the credentials.
    auto issued = co_await async::RunBlocking(std::move(fetch));

    std::optional<std::string> renewed_until;
    log::AttrList profile_attrs;
    std::optional<std::string> retry_error;
    {
      std::lock_guard lock(shared->mutex);
      // Looked up afresh, as the fetch may have outlasted a logout, a new Track or the destructor;
      // its result is then dropped.
      Entry* entry = shared->stopped ? nullptr : shared->Current(hash, generation);
      if (!entry) co_return;
      if (issued) {
        // Stored under this module's lock, so a logout that forgets the login first cannot be
        // undone by a fetch that ends after it.
        auto login = shared->registry.GetInternalProfileFromHash(hash);
        if (!login) {
          // The profile has left the registry, so View stops reporting a login for it.
          entry->watching = false;
          co_return;
        }
        login->Token = issued->access_token;
        shared->registry.AddInternalProfile(std::move(*login));
        entry->state = State::kActive;
        entry->retry = std::chrono::milliseconds(0);
        // After an urgent renewal the flag stays set until a scheduled one succeeds, so a receiver
        // that refuses the new token as well cannot set off fetch after fetch.
        if (!urgent) entry->refusal_renewal_used = false;
        ApplyLifetime(*entry, issued->access_token, issued->expires_in);
        renewed_until = entry->expires ? UtcText(*entry->expires, TimePrecision::kSeconds) : std::string("unknown");
        if (auto profile = shared->registry.GetProfile(hash)) {
          auto registry_lock = shared->registry.Lock();
          profile_attrs = (*profile)->LogAttrs();
        }
      } else if (issued.error().final() || urgent) {
        // After a 401 the old token is of no use, so an urgent fetch that fails expires the login
        // at once instead of retrying until the lapse.
        expired = Expire(*shared, *entry, hash, issued.error().error.text());
      } else {
        const auto system_now = SystemClock::now();
        if (entry->expires && system_now >= *entry->expires) {
          expired = Expire(*shared, *entry, hash, issued.error().error.text());
        } else {
          // With the default options the waits run 5, 10, 20, 40, then 60 s, where doubling would
          // give 80.
          entry->retry = entry->retry.count() == 0 ? shared->options.first_retry
                                                   : std::min(entry->retry * 2, shared->options.longest_retry);
          auto next = SteadyClock::now() + entry->retry;
          // The last try is at the moment the token lapses.
          if (entry->expires)
            next = std::min(next, SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                           *entry->expires - system_now));
          // With a 20 s wait but 12 s left, the next try comes in 12 s; if that fails too, the
          // lapse check above expires the login. The state remains kRenewing between tries.
          entry->renew_at = next;
          retry_error = issued.error().error.text();
        }
      }
    }
    if (expired) {
      WriteExpiry(*expired);
      co_return;
    }
    if (renewed_until) log::LogInfo("login renewed", log::GroupText(profile_attrs), "expires", *renewed_until);
    if (retry_error) log::LogError("login renewal failed; trying again", "profileHash", hash, "error", *retry_error);
  }
}

// One renewal at once, for a login whose token the receiver refused; one per token.
void RequestRenewal(Shared& shared, const std::string& hash) {
  std::lock_guard lock(shared.mutex);
  auto found = shared.entries.find(hash);
  if (found == shared.entries.end()) return;
  Entry& entry = found->second;
  // The last condition makes a burst of refused dials cost one fetch: the first sets the flag, the
  // others return here.
  if (!entry.watching || !entry.credentials || entry.state == State::kExpired || entry.refusal_renewal_used) return;
  entry.refusal_renewal_used = true;
  entry.renew_now = true;
  Shared::Wake(entry);
}

}  // namespace

Renewals::Renewals(profiles::Registry& registry, async::ContextPool& pool, RenewalOptions options)
    : shared_(std::make_shared<Shared>(registry, pool, options)) {}

Renewals::~Renewals() {
  std::lock_guard lock(shared_->mutex);
  // Set under the lock, and Watch checks it each time it takes the lock, so no coroutine uses the
  // registry once this destructor has returned. A running fetch is not waited for.
  shared_->stopped = true;
  for (auto& [hash, entry] : shared_->entries) Shared::Wake(entry);
}

void Renewals::Track(const std::string& hash, const std::string& token, std::optional<std::chrono::seconds> expires_in,
                     std::optional<ClientCredentials> credentials) {
  std::shared_ptr<asio::steady_timer> timer;
  std::uint64_t generation;
  {
    std::lock_guard lock(shared_->mutex);
    Entry& entry = shared_->entries[hash];
    Shared::Wake(entry);  // the previous login's schedule ends at its next look
    // Resets the retry wait, the refusal flag and an expired state left by the previous login.
    entry = Entry{};
    entry.generation = generation = shared_->next_generation++;
    entry.watching = true;
    // Must come before ApplyLifetime, which sets renew_at only when the entry has credentials.
    entry.credentials = std::move(credentials);
    ApplyLifetime(entry, token, expires_in);
    entry.timer = timer = std::make_shared<asio::steady_timer>(shared_->pool.Next());
  }
  // Spawned after the lock is let go, since Watch takes the same mutex in its first step.
  asio::co_spawn(timer->get_executor(), Watch(shared_, hash, generation, timer),
                 async::LogEscaped("login renewal " + hash));
}

void Renewals::Forget(const std::string& hash, bool forget_how) {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->entries.find(hash);
  if (found == shared_->entries.end()) return;
  if (forget_how) {
    // Before the erase, because the timer is reached through the entry.
    Shared::Wake(found->second);
    shared_->entries.erase(found);
    return;
  }
  Entry& entry = found->second;
  Shared::Wake(entry);
  // From here Current returns null, so a fetch still under way cannot store its token.
  entry.watching = false;
  entry.timer.reset();
  entry.expires.reset();
  entry.renew_at.reset();
  // A secret the command line sent is not kept past its login; a file is read again anyway.
  if (entry.credentials) entry.credentials->secret.clear();
}

void Renewals::RenewNow(const std::string& hash) { RequestRenewal(*shared_, hash); }

std::optional<LoginView> Renewals::View(const std::string& hash) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->entries.find(hash);
  // An expired login is still watched and therefore shown; one that was forgotten is not, even if
  // its entry remains.
  if (found == shared_->entries.end() || !found->second.watching) return std::nullopt;
  const Entry& entry = found->second;
  return LoginView{.state = entry.state, .expires = entry.expires, .renewable = entry.credentials.has_value()};
}

std::optional<RememberedLogin> Renewals::Remembered(const std::string& hash) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->entries.find(hash);
  // Does not ask for watching, so it answers after a logout too. secret_held is then false for a
  // secret that was sent, and true for one in a file.
  if (found == shared_->entries.end() || !found->second.credentials) return std::nullopt;
  const ClientCredentials& credentials = *found->second.credentials;
  return RememberedLogin{.client_id = credentials.client_id,
                         .configuration_url = credentials.configuration_url,
                         .secret_env = credentials.secret_env,
                         .secret_file = credentials.secret_file,
                         .secret_held = !credentials.secret.empty() || !credentials.secret_file.empty()};
}

std::optional<ClientCredentials> Renewals::CredentialsForLoginAgain(const std::string& hash) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->entries.find(hash);
  if (found == shared_->entries.end() || !found->second.credentials) return std::nullopt;
  const ClientCredentials& credentials = *found->second.credentials;
  // What a logout leaves of a login whose secret was sent directly: it can be described, but not
  // repeated.
  if (credentials.secret.empty() && credentials.secret_file.empty()) return std::nullopt;
  return credentials;
}

std::function<void(const std::string&)> Renewals::RefusalHook() const {
  // A weak pointer, so a hook the dialer keeps does not keep the logins' secrets in memory after
  // Renewals is gone.
  return [weak = std::weak_ptr<Shared>(shared_)](const std::string& hash) {
    if (auto shared = weak.lock()) RequestRenewal(*shared, hash);
  };
}

}  // namespace farrowlink::client::login
