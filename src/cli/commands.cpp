#include "cli/commands.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/browser.h"
#include "cli/control_client.h"
#include "cli/json_printer.h"
#include "cli/names.h"
#include "cli/oidc.h"
#include "cli/table.h"
#include "cli/views.h"
#include "client/config/config.h"
#include "client/login/login_headers.h"
#include "client/profiles/naming.h"
#include "lib/base/env.h"
#include "lib/base/goformat.h"
#include "lib/build/build.h"
#include "lib/log/log.h"

namespace farrowlink::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kPollInterval{1};
// Without a terminal the progress goes to a log or a pipe: a line now and then, not a flood.
constexpr std::chrono::seconds kProgressLineInterval{10};

// Prints a successful answer, or the failure line and exit status 1.
void PrintAnswer(const Result<ApiResponse>& response) { log::PrintBlock(HandleResponse(response)); }

[[noreturn]] void ExitWithLine(std::string_view line) {
  log::PrintLine(line);
  std::exit(1);
}

// A decoded profile list: null reads as empty; anything that is not a list of objects whose
// three members are texts (or null) fails as a whole.
std::optional<std::vector<Profile>> DecodeProfiles(const nlohmann::json& value) {
  std::vector<Profile> profiles;
  if (value.is_null()) return profiles;
  if (!value.is_array()) return std::nullopt;
  for (const nlohmann::json& element : value) {
    Profile& profile = profiles.emplace_back();
    if (element.is_null()) continue;
    if (!element.is_object()) return std::nullopt;
    for (auto [name, field] : {std::pair{"hostname", &profile.hostname}, std::pair{"label", &profile.label},
                               std::pair{"hash", &profile.hash}}) {
      const auto member = element.find(name);
      if (member == element.end() || member->is_null()) continue;
      if (!member->is_string()) return std::nullopt;
      *field = member->get<std::string>();
    }
  }
  return profiles;
}

// The progress of the wait for a browser login, on standard error. On a terminal one line is
// rewritten in place about once a second (the hand-off URL stands on a line of its own above
// it, so the rewritten line stays short enough not to wrap); elsewhere a full line every ten
// seconds.
class WaitProgress {
 public:
  explicit WaitProgress(std::string url) : url_(std::move(url)), terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~WaitProgress() { Finish(); }
  WaitProgress(const WaitProgress&) = delete;
  WaitProgress& operator=(const WaitProgress&) = delete;

  void Update(std::chrono::seconds elapsed) {
    const long long seconds = elapsed.count();
    if (terminal_) {
      if (!in_place_) {
        if (!url_.empty()) Write(Sprintf("If no browser opens, open this URL by hand: %s\n", url_));
        in_place_ = true;
      }
      Write(Sprintf("\r\x1b[KWaiting for the login to complete: %ds", seconds));
      return;
    }
    if (elapsed < next_line_at_) return;
    next_line_at_ = elapsed + kProgressLineInterval;
    if (url_.empty())
      Write(Sprintf("Waiting for the login to complete: %ds\n", seconds));
    else
      Write(Sprintf("Waiting for the login to complete: %ds (if no browser opened, open %s)\n", seconds, url_));
  }

  // Ends the rewritten line, so that what follows starts on a line of its own.
  void Finish() {
    if (!in_place_) return;
    in_place_ = false;
    Write("\n");
  }

 private:
  static void Write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
      if (written <= 0) return;  // progress is a courtesy: a failed write is dropped
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  std::string url_;
  bool terminal_;
  bool in_place_ = false;
  std::chrono::seconds next_line_at_{0};
};

// Asks /profile/isActive at once and then once a second until it answers 200. Gives up after
// `timeout` unless that is zero.
void WaitUntilActive(const std::string& hash, const std::string& hand_off_url, std::chrono::seconds timeout) {
  const auto started = Clock::now();
  WaitProgress progress(hand_off_url);
  while (true) {
    const auto answer = MakeRequest("GET", "/profile/isActive", std::nullopt, {{"hash", hash}});
    if (!answer) {
      progress.Finish();
      (void)HandleResponse(answer);  // prints "Error: ..." and ends the process
    }
    if (answer->status_code == 200) return;

    const auto elapsed = Clock::now() - started;
    auto pause = std::chrono::duration_cast<Clock::duration>(kPollInterval);
    if (timeout.count() > 0) {
      if (elapsed >= timeout) {
        progress.Finish();
        // The browser's return can no longer complete this login.
        (void)MakeRequest("DELETE", "/profile/loginState", std::nullopt, {{"hash", hash}});
        ExitWithLine(Sprintf("Timed out after %d seconds waiting for profile %s to log in", timeout.count(), hash));
      }
      pause = std::min(pause, timeout - elapsed);
    }
    progress.Update(std::chrono::duration_cast<std::chrono::seconds>(elapsed));
    std::this_thread::sleep_for(pause);
  }
}

// The login state of an answer to POST /profile/loginState; ends the process when there is none.
std::string LoginStateFrom(const Result<ApiResponse>& answer) {
  (void)HandleResponse(answer);  // ends the process on failure
  const nlohmann::json& data = answer->data;
  if (data.is_object() && data.contains("state") && data["state"].is_string()) return data["state"].get<std::string>();
  ExitWithLine("Error: the client service handed out no login state");
}

// The client secret from its flag or from the environment variable it names.
std::string ClientSecret(const GetProfileOptions& options) {
  if (options.client_secret_env.empty()) return options.client_secret;
  auto secret = env::Lookup(options.client_secret_env.c_str());
  if (!secret || secret->empty())
    ExitWithLine(Sprintf("Error: environment variable %s (--client-secret-env) is not set or empty",
                         options.client_secret_env));
  return *secret;
}

}  // namespace

std::string AddProfileBody(std::string_view hostname, std::string_view label,
                           const std::optional<std::vector<std::string>>& domains) {
  nlohmann::ordered_json body;
  body["hostname"] = hostname;
  body["label"] = label;
  body["hash"] = client::profiles::GetHash(hostname);
  if (domains) body["domains"] = *domains;
  // Text that is not UTF-8 is sent with replacement characters rather than refused.
  return body.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string HandOffUrl(std::string_view hostname, std::int64_t catch_port, std::string_view login_state,
                       std::string_view hash, std::string_view matrix) {
  return Sprintf("%s://%s/_farrowlink/gettokenv2?catchport=%s&catchpath=%s&catchid=%s&matrix=%s", "https", hostname,
                 std::to_string(catch_port), "/connect/profile/" + std::string(login_state), hash, matrix);
}

Profile FindProfile(const nlohmann::json& profiles, std::string_view hash) {
  const auto decoded = DecodeProfiles(profiles);
  if (!decoded) return {};
  for (const Profile& profile : *decoded)
    if (profile.hash == hash) return profile;
  return {};
}

Profile GetProfileByHash(std::string_view hash) {
  const auto answer = MakeRequest("GET", "/profiles");
  (void)HandleResponse(answer);  // ends the process on failure
  return FindProfile(answer->data, hash);
}

void RunList(Output output) {
  const auto answer = MakeRequest("GET", "/profiles");
  if (output == Output::kJson) return PrintAnswer(answer);
  (void)HandleResponse(answer);  // ends the process on failure
  std::cout << ProfilesTable(answer->data, ColourFor(STDOUT_FILENO)) << std::flush;
}

namespace {

// The service's profile list; ends the process when it cannot be had.
nlohmann::json ProfileList() {
  const auto answer = MakeRequest("GET", "/profiles");
  (void)HandleResponse(answer);  // ends the process on failure
  return answer->data;
}

// A resolution's error lists candidates on lines of their own: each line is written as data
// (names come from receivers), the line breaks stay.
template <class T>
T OrExit(Result<T> resolved) {
  if (resolved) return std::move(*resolved);
  std::string text = "Error: ";
  std::string_view rest = resolved.error().text();
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1))
    text += log::EscapeControl(rest.substr(0, end)) + "\n";
  text += log::EscapeControl(rest);
  log::PrintBlock(text);
  std::exit(1);
}

}  // namespace

std::string ResolveProfileHash(const Target& target) {
  if (!target.profile_hash.empty()) return target.profile_hash;
  return OrExit(ResolveProfile(ProfileList(), target.profile, ProfileDefault::kOnlyProfile)).hash;
}

TunnelHashes ResolveTunnelHashes(const Target& target) {
  if (target.tunnel_hash.empty() && !target.tunnel) {
    if (!target.profile_hash.empty()) ExitWithLine("Error: --tunnelHash is required");
    ExitWithLine("Error: name the tunnel, as in `farrowlink tunnel connect db.internal:5432` (or give --profileHash "
                 "and --tunnelHash)");
  }
  const bool profile_named = !target.profile_hash.empty() || target.profile.has_value();
  if (!target.profile_hash.empty() && !target.tunnel_hash.empty()) return {target.profile_hash, target.tunnel_hash};
  const nlohmann::json profiles = ProfileList();
  std::optional<ProfileRef> profile;
  if (!target.profile_hash.empty()) {
    for (ProfileRef& each : ProfilesOf(profiles))
      if (each.hash == target.profile_hash) profile = std::move(each);
    if (!profile) ExitWithLine("Profile not found");
  } else if (profile_named || !target.tunnel) {
    profile = OrExit(ResolveProfile(profiles, target.profile, ProfileDefault::kOnlyLoggedIn));
  }
  if (!target.tunnel_hash.empty()) return {profile->hash, target.tunnel_hash};
  const TunnelRef tunnel = OrExit(ResolveTunnel(profiles, profile, *target.tunnel));
  return {tunnel.profile.hash, tunnel.hash};
}

// The service's figures as its control API renders them, printed as they came. Made for a cron
// job or a textfile collector writing a file: a failure prints nothing on standard output (the
// file's last good content can stay) and its line on standard error, with exit status 1.
void PrintPrometheus() {
  const auto answer = MakeRequest("GET", "/metrics");
  if (!answer || !answer->success || !answer->data.is_string()) {
    std::string line;
    if (!answer && IsNoService(answer.error())) line = "Error: the client service is not running";
    else if (answer && answer->status_code == 404 && ServiceVersion(*answer) != build::kVersion)
      line = "Error: the client service does not know metrics; restart it";
    else if (answer && answer->success) line = "Error: the client service's metrics answer is not text";
    else line = DescribeResponse(answer).text;
    while (line.ends_with('\n')) line.pop_back();
    std::cerr << line << std::endl;
    std::exit(1);
  }
  // The answer's body comes back trimmed; the format ends every line, the last one too.
  std::string text = answer->data.get<std::string>();
  if (!text.ends_with('\n')) text += '\n';
  std::cout << text << std::flush;
}

void RunStatus(Output output) {
  if (output == Output::kPrometheus) return PrintPrometheus();
  const auto answer = MakeRequest("GET", "/status");
  nlohmann::json status;
  int exit_code = 0;
  if (!answer && IsNoService(answer.error())) {
    status = {{"service", {{"running", false}, {"socket", ServiceSocketPaths().front()}}}, {"profiles", nlohmann::json::array()}};
    exit_code = 1;
  } else {
    if (answer && answer->status_code == 404 && ServiceVersion(*answer) != build::kVersion)
      ExitWithLine(Sprintf("Error: the client service (version %s) does not know `status`; this command is version "
                           "%s: restart the service",
                           ServiceVersion(*answer).empty() ? "unknown" : ServiceVersion(*answer), build::kVersion));
    (void)HandleResponse(answer);  // ends the process on failure
    status = answer->data;
    if (!status.is_object() || !status.contains("service") || !status["service"].is_object())
      ExitWithLine("Error: the client service's status answer is not what this command reads");
    status["service"]["running"] = true;
    status["service"]["cliVersion"] = build::kVersion;
  }
  if (output == Output::kJson)
    log::PrintBlock(IndentJson(status));
  else
    std::cout << StatusScreen(status, ColourFor(STDOUT_FILENO), std::chrono::system_clock::now()) << std::flush;
  if (exit_code != 0) std::exit(exit_code);
}

void PrintCompletions(std::string_view kind, const std::optional<std::string>& profile) {
  const auto answer = MakeRequest("GET", "/profiles");
  if (!answer || !answer->success) return;  // completion stays quiet
  std::vector<std::string> words;
  const std::vector<ProfileRef> profiles = ProfilesOf(answer->data);
  if (kind == "profile") {
    for (const ProfileRef& each : profiles) {
      if (!each.label.empty()) words.push_back(each.label);
      words.push_back(each.hostname);
    }
  } else if (kind == "tunnel") {
    std::optional<ProfileRef> only;
    if (profile) {
      auto resolved = ResolveProfile(answer->data, profile, ProfileDefault::kOnlyLoggedIn);
      if (!resolved) return;
      only = std::move(*resolved);
    }
    for (const ProfileRef& each : profiles) {
      if (only ? each.hash != only->hash : !each.active) continue;
      for (const TunnelRef& tunnel : TunnelsOf(each)) {
        words.push_back(Sprintf("%s:%d", tunnel.hostname, tunnel.listen_port));
        if (!tunnel.friendly_name.empty()) words.push_back(tunnel.friendly_name);
      }
    }
  }
  std::ranges::sort(words);
  const auto [first, last] = std::ranges::unique(words);
  words.erase(first, last);
  std::string text;
  for (const std::string& word : words)
    // One candidate per line: the scripts quote spaces, but a line break would split a name.
    if (!word.empty() && word.find_first_of("\r\n") == std::string::npos) text += word + "\n";
  std::cout << text << std::flush;
}

std::vector<std::string> SplitList(std::string_view text) {
  constexpr std::string_view kSpace = " \t";
  std::vector<std::string> items;
  while (true) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    const auto first = item.find_first_not_of(kSpace);
    if (first != std::string_view::npos)
      items.emplace_back(item.substr(first, item.find_last_not_of(kSpace) - first + 1));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

void RunAdd(const std::string& hostname, const std::string& label,
            const std::optional<std::vector<std::string>>& domains) {
  if (domains && domains->empty())
    ExitWithLine("Error: --domains needs at least one domain, such as --domains corp.example,internal");
  PrintAnswer(MakeRequest("POST", "/profile", AddProfileBody(hostname, label, domains)));
}

void RunDomains(const DomainsOptions& options) {
  const Params query = {{"hash", options.hash}};
  if (!options.set && options.add.empty() && options.remove.empty()) {
    PrintAnswer(MakeRequest("GET", "/profile/domains", std::nullopt, query));
    return;
  }
  if (options.set && options.set->empty())
    ExitWithLine("Error: --set needs at least one domain; use --remove to take domains away");
  nlohmann::ordered_json change = nlohmann::ordered_json::object();
  if (options.set) change["set"] = *options.set;
  if (!options.add.empty()) change["add"] = options.add;
  if (!options.remove.empty()) change["remove"] = options.remove;
  PrintAnswer(MakeRequest("PUT", "/profile/domains",
                          change.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace),
                          query));
}

void RunRemove(const std::string& hash) {
  PrintAnswer(MakeRequest("DELETE", "/profile", std::nullopt, {{"profileHash", hash}}));
}

void RunConnectTunnel(const std::string& profile_hash, const std::string& tunnel_hash) {
  PrintAnswer(MakeRequest("POST", "/connect/tunnel", std::nullopt,
                          {{"profileHash", profile_hash}, {"tunnelHash", tunnel_hash}}));
}

void RunDisconnectTunnel(const std::string& profile_hash, const std::string& tunnel_hash) {
  PrintAnswer(MakeRequest("DELETE", "/connect/tunnel", std::nullopt,
                          {{"profileHash", profile_hash}, {"tunnelHash", tunnel_hash}}));
}

void RunListTunnels(const std::string& profile_hash, Output output) {
  const auto answer = MakeRequest("GET", "/profiles");
  (void)HandleResponse(answer);
  if (output == Output::kTable) {
    for (const ProfileRef& profile : ProfilesOf(answer->data))
      if (profile.hash == profile_hash) {
        std::cout << TunnelsTable(profile, ColourFor(STDOUT_FILENO)) << std::flush;
        return;
      }
    ExitWithLine("Profile not found");
  }
  if (answer->data.is_array()) {
    for (const nlohmann::json& profile : answer->data) {
      if (!profile.is_object()) continue;
      const auto hash = profile.find("hash");
      if (hash == profile.end() || !hash->is_string() || hash->get<std::string>() != profile_hash) continue;
      const auto tunnels = profile.find("tunnels");
      log::PrintBlock(IndentJson(tunnels == profile.end() ? nlohmann::json() : *tunnels));
      return;
    }
  }
  ExitWithLine("Profile not found");
}

void RunLogout(const std::string& hash) {
  PrintAnswer(MakeRequest("DELETE", "/connect/profile", std::nullopt, {{"hash", hash}}));
}

namespace {

// How the profile last logged in with client credentials, as the client service remembers it;
// nullopt when it did not (or the service does not know the route).
struct Remembered {
  std::string client_id, configuration_url, secret_env, secret_file;
  bool secret_held = false;
};
std::optional<Remembered> RememberedLogin(const std::string& hash) {
  const auto answer = MakeRequest("GET", "/profile/login", std::nullopt, {{"hash", hash}});
  if (!answer) (void)HandleResponse(answer);  // ends the process
  if (answer->status_code != 200 || !answer->data.is_object()) return std::nullopt;
  const nlohmann::json& data = answer->data;
  auto text = [&data](const char* name) {
    const auto found = data.find(name);
    return found != data.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const auto held = data.find("secretHeld");
  Remembered remembered{text("clientId"), text("openidConfigurationUrl"), text("clientSecretEnv"),
                        text("clientSecretFile"), held != data.end() && held->is_boolean() && held->get<bool>()};
  if (remembered.client_id.empty()) return std::nullopt;
  return remembered;
}

bool NoLoginFlags(const GetProfileOptions& options) {
  return options.client_id.empty() && options.client_secret.empty() && options.client_secret_env.empty() &&
         options.client_secret_file.empty() && options.openid_configuration_url.empty();
}

}  // namespace

void RunGetProfile(const GetProfileOptions& given) {
  GetProfileOptions options = given;
  const std::string& hash = options.hash;
  // A variable named by the flag is read before anything is asked.
  std::string client_secret = options.client_secret_file.empty() ? ClientSecret(options) : std::string();

  const Profile profile = GetProfileByHash(hash);
  if (profile.hash.empty()) ExitWithLine("Profile not found");

  // Without flags the profile logs in the way it last did: the secret from the same variable
  // of this environment, or whatever the service reads or holds itself.
  bool login_again = false;
  if (NoLoginFlags(options)) {
    if (const auto remembered = RememberedLogin(hash)) {
      options.client_id = remembered->client_id;
      options.openid_configuration_url = remembered->configuration_url;
      if (!remembered->secret_env.empty()) {
        options.client_secret_env = remembered->secret_env;
        client_secret = ClientSecret(options);
      } else if (!remembered->secret_file.empty()) {
        options.client_secret_file = remembered->secret_file;
      } else {
        login_again = remembered->secret_held;
      }
    }
  }

  Params login_headers;
  namespace wire = client::login;
  if (login_again) {
    login_headers = {{wire::kLoginHeader, wire::kLoginAgain}};
  } else if (!options.client_id.empty() && !options.client_secret_file.empty()) {
    // The service reads the file: a relative path means one in this command's folder.
    std::error_code ignored;
    const std::string path = std::filesystem::absolute(options.client_secret_file, ignored).string();
    login_headers = {{wire::kClientIdHeader, options.client_id},
                     {wire::kConfigurationUrlHeader, options.openid_configuration_url},
                     {wire::kClientSecretFileHeader, path}};
  } else if (!options.client_id.empty() && !client_secret.empty()) {
    const std::string token = GetOidcToken(options.openid_configuration_url, options.client_id, client_secret);
    // The credentials go along so that the service can renew the token before it lapses.
    login_headers = {{"Authorization", "Bearer " + token},
                     {"Jwt", token},
                     {wire::kClientIdHeader, options.client_id},
                     {wire::kConfigurationUrlHeader, options.openid_configuration_url},
                     {wire::kClientSecretHeader, client_secret}};
    if (!options.client_secret_env.empty())
      login_headers.emplace(wire::kClientSecretEnvHeader, options.client_secret_env);
  }

  const auto first = MakeRequest("GET", "/profile", std::nullopt, {{"hash", hash}}, login_headers);
  if (!first) (void)HandleResponse(first);
  std::string hand_off_url;
  if (!login_headers.empty()) {
    // A token the receiver refuses is the answer: there is nobody in front of a browser to
    // wait for. So are a secret file the service may not read (400), the provider's refusal
    // (401) and a provider out of reach (502), when the service fetched the token.
    const int status = first->status_code;
    if (status == 400 || status == 401 || status == 403 || status == 502) ExitWithLine("Error: " + first->error);
    if (!first->success)
      ExitWithLine(Sprintf("Error: the login could not be checked with the receiver (the client service answered "
                           "%d; its log says why)",
                           first->status_code));
  } else if (first->status_code == 404) {
    // 404: the service has no login that the receiver accepts, so the browser has to make one,
    // and only the browser's return that carries this login's state can complete it.
    const auto issued = MakeRequest("POST", "/profile/loginState", std::nullopt,
                                    {{"hash", hash}, {"seconds", std::to_string(options.timeout.count())}});
    const std::string state = LoginStateFrom(issued);
    hand_off_url = HandOffUrl(profile.hostname, client::config::Get().ServiceListenPort, state, hash,
                              build::GetMatrixString());
    OpenBrowser(hand_off_url);
  }

  WaitUntilActive(hash, hand_off_url, options.timeout);
  PrintAnswer(MakeRequest("GET", "/profile", std::nullopt, {{"hash", hash}}));
}

}  // namespace farrowlink::cli
