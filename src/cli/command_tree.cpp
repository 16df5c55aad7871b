/*
 * Turns the command line into one action. BuildTree registers the commands with CLI11 and binds
 * their options to one Flags object; Main then parses, which fills Flags and runs the selected
 * command's callback, so the real work happens inside root.parse. The callbacks hold references to
 * the root and to Flags, so both must outlive the parse. Names typed for profiles and tunnels are
 * first resolved to hashes, because the Run functions for single profiles and tunnels work on
 * hashes. Parse errors arrive in Main as exceptions and become help or an error text.
 */
#include "cli/command_tree.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/completion.h"
#include "cli/man_page.h"
#include "client/control/machine_id.h"
#include "client/service/service.h"
#include "lib/build/build.h"
#include "lib/log/log.h"
#include "receiver/listener/receiver.h"

namespace farrowlink::cli {
namespace {

// The flag values of the selected command, filled in by the parser before its action runs.
struct Flags {
  GetProfileOptions get;
  // Shared by `profile remove` and `profile logout`; one command runs per process, so the two
  // never meet here.
  std::string hash;
  std::string hostname, label;
  std::string domains;  // `profile add --domains`, as typed
  DomainsOptions domain_change;  // `profile domains`, filled from the three below
  std::string set_domains;
  std::vector<std::string> add_domains, remove_domains;
  // Bound to --profileHash and --tunnelHash of the tunnel commands; the profile commands leave
  // both empty.
  std::string profile_hash, tunnel_hash;
  std::string profile_flag, profile_word;  // --profile, and the positional profile
  std::string tunnel_flag, tunnel_word;    // --tunnel, and the positional tunnel
  // Stays empty when --output is not given, and OutputOf then puts in the command's own default.
  std::string output;
  std::string completion_kind;
  std::string shell;
  unsigned timeout_seconds = 0;
  int exit_status = 0;  // what Main returns after an action that ends without exiting itself
};

// CLI11 runs a parent's callback as well when one of its subcommands was selected, after the
// subcommand's own. Without the check, `farrowlink status` would print its answer and then the
// root's help.
void ShowHelpWhenBare(CLI::App* command) {
  command->callback([command] {
    if (command->get_subcommands().empty()) std::cout << command->help();
  });
}

// Every command's help ends with one line a user can copy.
CLI::App* Example(CLI::App* command, std::string_view line) {
  command->footer("Example:\n  " + std::string(line));
  return command;
}

// --profile and the positional profile: two spellings of one choice.
void AddProfileName(CLI::App* command, Flags& flags, const char* what) {
  // The flag is registered first because the positional needs its Option pointer for excludes.
  // CLI11 applies an exclusion in both directions, so giving both spellings is a parse error in
  // either order.
  CLI::Option* flag = command->add_option("--profile", flags.profile_flag,
                                          std::string(what) + ": label, host name or hash prefix");
  command->add_option("profile", flags.profile_word, std::string(what) + " (as --profile)")->excludes(flag);
}

// Here the bare word is the tunnel, so --profile has no positional twin and profile_word stays
// empty.
void AddTunnelName(CLI::App* command, Flags& flags) {
  command->add_option("--profile", flags.profile_flag,
                      "Profile of the tunnel: label, host name or hash prefix (default: the one logged in)");
  CLI::Option* flag =
      command->add_option("--tunnel", flags.tunnel_flag, "Tunnel: host:port, host name, friendly name or hash prefix");
  command->add_option("tunnel", flags.tunnel_word, "Tunnel (as --tunnel)")->excludes(flag);
}

// default_str changes only what the help shows and does not write flags.output. A caller must
// therefore pass the same default here and to OutputOf, or the help and the behaviour drift apart.
void AddOutput(CLI::App* command, Flags& flags, std::string default_output, bool prometheus = false) {
  command
      ->add_option("--output,-o", flags.output,
                   prometheus ? "Output format: table, json or prometheus" : "Output format: table or json")
      ->default_str(default_output)
      ->check(prometheus ? CLI::IsMember({"table", "json", "prometheus"}) : CLI::IsMember({"table", "json"}));
}

// The IsMember check has already refused other words, so whatever is neither prometheus nor table
// is json. Without --output, `profile list` passes "json" and gets kJson, while `status` passes
// "table" and gets kTable.
Output OutputOf(const Flags& flags, std::string_view default_output) {
  const std::string_view chosen = flags.output.empty() ? default_output : flags.output;
  if (chosen == "prometheus") return Output::kPrometheus;
  return chosen == "table" ? Output::kTable : Output::kJson;
}

// An empty string counts as not given, so `--profile ""` behaves like no flag. With neither
// spelling the result is nullopt, which leaves the choice of a default to the resolver.
std::optional<std::string> Named(const std::string& flag, const std::string& word) {
  if (!flag.empty()) return flag;
  if (!word.empty()) return word;
  return std::nullopt;
}

// The profile hash is a parameter because commands keep it in different members: flags.hash,
// flags.profile_hash or domain_change.hash. The rest is read from Flags, where options the command
// does not have are still empty.
Target TargetOf(const Flags& flags, const std::string& profile_hash) {
  return {profile_hash, flags.tunnel_hash, Named(flags.profile_flag, flags.profile_word),
          Named(flags.tunnel_flag, flags.tunnel_word)};
}

void BuildTree(CLI::App& root, Flags& flags) {
  // Zero must stay allowed, or a bare `farrowlink` would be a parse error instead of reaching the
  // help callback.
  root.require_subcommand(0, 1);
  ShowHelpWhenBare(&root);
  Example(&root, "farrowlink status");

  CLI::App* profile = Example(root.add_subcommand("profile", "Get profile details"), "farrowlink profile list -o table");
  ShowHelpWhenBare(profile);
  CLI::App* list = Example(profile->add_subcommand("list", "List all profiles"), "farrowlink profile list -o table");
  AddOutput(list, flags, "json");
  list->callback([&flags] { RunList(OutputOf(flags, "json")); });
  CLI::App* get = Example(profile->add_subcommand("get", "Get a profile"), "farrowlink profile get work");
  CLI::Option* get_hash = get->add_option("--hash", flags.get.hash, "Hash of the profile to get");
  AddProfileName(get, flags, "Profile to log in");
  get->add_option("--client-id", flags.get.client_id, "Client ID for OIDC login");
  CLI::Option* secret = get->add_option("--client-secret", flags.get.client_secret, "Client Secret for OIDC login");
  CLI::Option* secret_env = get->add_option("--client-secret-env", flags.get.client_secret_env,
                  "Name of an environment variable holding the Client Secret for OIDC login")
      ->excludes(secret);
  // Together with the exclusion on --client-secret-env this covers all three pairs, so at most one
  // source of the secret can be given.
  get->add_option("--client-secret-file", flags.get.client_secret_file,
                  "File holding the Client Secret for OIDC login, read by the client service (owned by you, "
                  "not writable by others)")
      ->excludes(secret)
      ->excludes(secret_env);
  get->add_option("--openid-configuration-url", flags.get.openid_configuration_url, "OpenID Configuration URL");
  get->add_option("--timeout", flags.timeout_seconds, "Seconds to wait for the login to complete (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  // The test is on count(), not on emptiness: a --hash that was typed is passed on as it stands,
  // even when empty, and RunGetProfile then answers "Profile not found". Only without the flag is
  // the name, or the default profile, resolved.
  get->callback([&flags, get_hash] {
    flags.get.timeout = std::chrono::seconds(flags.timeout_seconds);
    if (get_hash->count() == 0) flags.get.hash = ResolveProfileHash(TargetOf(flags, ""));
    RunGetProfile(flags.get);
  });
  CLI::App* add = Example(profile->add_subcommand("add", "Add a new profile"),
                          "farrowlink profile add --hostname receiver.example.com --label work");
  add->add_option("--hostname", flags.hostname, "Hostname for the profile")->required();
  add->add_option("--label", flags.label, "Label for the profile")->required();
  CLI::Option* add_domains = add->add_option(
      "--domains", flags.domains,
      "DNS domains its tunnels may map, comma-separated (default: the receiver's own domain, internal, home.arpa)");
  // count() tells an absent flag from an empty one. Absent leaves nullopt, and the request then
  // carries no domains; `--domains ""` gives an empty list, which RunAdd refuses. `--domains
  // "corp.example, internal"` becomes two trimmed entries.
  add->callback([&flags, add_domains] {
    std::optional<std::vector<std::string>> domains;
    if (add_domains->count() > 0) domains = SplitList(flags.domains);
    RunAdd(flags.hostname, flags.label, domains);
  });
  CLI::App* domains = Example(profile->add_subcommand("domains", "Show or change the DNS domains a profile's tunnels may map"),
                              "farrowlink profile domains work --add corp.example");
  domains->add_option("--hash", flags.domain_change.hash, "Hash of the profile");
  AddProfileName(domains, flags, "Profile");
  CLI::Option* set = domains->add_option("--set", flags.set_domains, "Replace the domains (comma-separated)");
  // A vector option may be repeated and also takes the plain words that follow it, so the profile
  // name belongs before --add or --remove, as in the example.
  domains->add_option("--add", flags.add_domains, "Allow these domains too (comma-separated)");
  domains->add_option("--remove", flags.remove_domains, "Stop allowing these domains (comma-separated)");
  domains->callback([&flags, set] {
    DomainsOptions& change = flags.domain_change;
    // A hash given by flag comes back unchanged; otherwise the name is looked up in the service's
    // list, and a failed lookup ends the process here.
    change.hash = ResolveProfileHash(TargetOf(flags, change.hash));
    // As with --domains above, an empty --set must reach RunDomains as an empty list so that it is
    // refused, not mistaken for a request to show the domains.
    if (set->count() > 0) change.set = SplitList(flags.set_domains);
    // Each occurrence may itself be a comma list: `--add a.example,b.example --add c.example`
    // leaves three entries in change.add.
    for (const std::string& text : flags.add_domains)
      std::ranges::move(SplitList(text), std::back_inserter(change.add));
    for (const std::string& text : flags.remove_domains)
      std::ranges::move(SplitList(text), std::back_inserter(change.remove));
    // With no change requested, this shows the current domains instead of sending an update.
    RunDomains(change);
  });
  CLI::App* remove = Example(profile->add_subcommand("remove", "Remove a profile"), "farrowlink profile remove work");
  remove->add_option("--hash", flags.hash, "Hash of the profile to remove");
  AddProfileName(remove, flags, "Profile to remove");
  remove->callback([&flags] { RunRemove(ResolveProfileHash(TargetOf(flags, flags.hash))); });
  CLI::App* logout = Example(profile->add_subcommand("logout", "Log a profile out and close its tunnels"),
                             "farrowlink profile logout work");
  logout->add_option("--hash", flags.hash, "Hash of the profile to log out");
  AddProfileName(logout, flags, "Profile to log out");
  logout->callback([&flags] { RunLogout(ResolveProfileHash(TargetOf(flags, flags.hash))); });

  CLI::App* tunnel = Example(root.add_subcommand("tunnel", "Manage tunnels"), "farrowlink tunnel connect db.internal:5432");
  ShowHelpWhenBare(tunnel);
  CLI::App* connect = Example(tunnel->add_subcommand("connect", "Connect to a tunnel"),
                              "farrowlink tunnel connect db.internal:5432");
  // Neither hash is marked required, since a name can stand in for it; ResolveTunnelHashes reports
  // what is lacking.
  connect->add_option("--profileHash", flags.profile_hash, "Hash of the profile to connect to");
  connect->add_option("--tunnelHash", flags.tunnel_hash, "Hash of the tunnel to connect to");
  AddTunnelName(connect, flags);
  connect->callback([&flags] {
    // With both hashes given nothing is looked up. For `tunnel connect db.internal:5432` only the
    // tunnel name is set, so the search starts without a fixed profile and the profile hash comes
    // from the tunnel found.
    const TunnelHashes hashes = ResolveTunnelHashes(TargetOf(flags, flags.profile_hash));
    RunConnectTunnel(hashes.profile, hashes.tunnel);
  });
  CLI::App* disconnect = Example(tunnel->add_subcommand("disconnect", "Disconnect a tunnel"),
                                 "farrowlink tunnel disconnect db.internal");
  disconnect->add_option("--profileHash", flags.profile_hash, "Hash of the profile of the tunnel");
  disconnect->add_option("--tunnelHash", flags.tunnel_hash, "Hash of the tunnel to disconnect");
  AddTunnelName(disconnect, flags);
  disconnect->callback([&flags] {
    const TunnelHashes hashes = ResolveTunnelHashes(TargetOf(flags, flags.profile_hash));
    RunDisconnectTunnel(hashes.profile, hashes.tunnel);
  });
  CLI::App* list_tunnels = Example(tunnel->add_subcommand("list", "List the tunnels of a profile"),
                                   "farrowlink tunnel list work -o table");
  list_tunnels->add_option("--profileHash", flags.profile_hash, "Hash of the profile whose tunnels to list");
  // Unlike in connect and disconnect, the bare word names a profile here: `tunnel list work`.
  AddProfileName(list_tunnels, flags, "Profile whose tunnels to list");
  AddOutput(list_tunnels, flags, "json");
  list_tunnels->callback([&flags] {
    RunListTunnels(ResolveProfileHash(TargetOf(flags, flags.profile_hash)), OutputOf(flags, "json"));
  });

  CLI::App* status = Example(root.add_subcommand("status", "Show the client service, its profiles and connected tunnels"),
                             "farrowlink status -o json");
  AddOutput(status, flags, "table", /*prometheus=*/true);
  status->callback([&flags] { RunStatus(OutputOf(flags, "table")); });

  CLI::App* listener = Example(root.add_subcommand("listener", "Start a listener"), "sudo farrowlink listener client");
  ShowHelpWhenBare(listener);
  Example(listener->add_subcommand("client", "Start a client listener"), "sudo farrowlink listener client")
      ->callback([&flags] {
        log::UseFormatFromEnvironment();
        // A callback cannot return a value, so the status travels through Flags to Main's return.
        // The receiver's action below leaves it at 0.
        flags.exit_status = client::service::RunClientListener();
      });
  Example(listener->add_subcommand("receiver", "Start a receiver listener"),
          "FARROWLINK_RECEIVER_CONFIG_FILEPATH=/etc/farrowlink/receiver.json farrowlink listener receiver")
      ->callback([] {
        log::UseFormatFromEnvironment();
        receiver::listener::Serve();
      });

  Example(root.add_subcommand("version", "Shows the version"), "farrowlink version")->callback([] {
    log::PrintLine(build::kVersion);
  });

  CLI::App* completion = Example(root.add_subcommand("completion", "Print a shell completion script (bash, zsh or fish)"),
                                 "farrowlink completion bash > /etc/bash_completion.d/farrowlink");
  completion->add_option("shell", flags.shell, "bash, zsh or fish")->required()->check(CLI::IsMember({"bash", "zsh", "fish"}));
  // The script is made when the callback runs, after BuildTree has finished, so commands
  // registered further down are in the tree as well.
  completion->callback([&root, &flags] { std::cout << CompletionScript(root, flags.shell); });

  // For the completion scripts and the build: not shown in help.
  CLI::App* complete = root.add_subcommand("__complete", "Completion candidates from the running service")->group("");
  // The word is not checked: for any other kind PrintCompletions finds no candidates and prints
  // nothing, which keeps a shell's completion quiet.
  complete->add_option("kind", flags.completion_kind, "profile or tunnel")->required();
  complete->add_option("--profile", flags.profile_flag, "Profile whose tunnels to offer");
  // Without --profile this passes nullopt, and the tunnels of all active profiles are offered.
  complete->callback([&flags] { PrintCompletions(flags.completion_kind, Named(flags.profile_flag, "")); });
  root.add_subcommand("__man", "The manual page, in roff")->group("")->callback([&root] { std::cout << ManPage(root); });
}

// The parser stops at the first missing required flag; a user who left out two should learn
// of both at once. Empty when the command lacks no flag (the error is of another kind).
std::string MissingRequiredFlags(const CLI::App& command) {
  // Positionals count too and appear under their bare name. `profile add` alone gives "--hostname
  // and --label are required"; with --hostname present it gives "--label is required".
  std::vector<std::string> missing;
  for (const CLI::Option* option : command.get_options())
    if (option->get_required() && option->count() == 0) missing.push_back(option->get_name());
  if (missing.empty()) return {};
  if (missing.size() == 1) return missing.front() + " is required";
  std::string text;
  // The last name is joined with " and ", those between with a comma: three names a, b, c would
  // read "a, b and c".
  for (std::size_t i = 0; i < missing.size(); ++i)
    text += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
  return text + " are required";
}

}  // namespace

int Main(int argc, char** argv) {
  // Output to a pipe whose reader has gone (a closed log collector, `| head`) must fail as a
  // write, never end the process: a receiver or client service would take every tunnel with it.
  ::signal(SIGPIPE, SIG_IGN);
  // Start-up, in order: the levelled log's writer exists from the first line written;
  // the machine identifier is read once; the log level comes from the environment; then
  // the command tree is built and the selected command runs.
  client::control::ReadMachineIdentifierOnce();
  log::InitializeLogging();

  CLI::App root("FarrowLink CLI client", "farrowlink");
  Flags flags;
  BuildTree(root, flags);

  try {
    // Actions run at the end of this call, once the whole line has been accepted, so a parse error
    // means that no action has started. Many actions end the process themselves on failure and
    // never come back here.
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // The help exceptions derive from ParseError, so their handlers must stand before the general
    // one, or --help would end with status 1. exit prints the selected command's help and returns
    // 0.
    return root.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return root.exit(help);
  } catch (const CLI::ParseError& error) {
    // The parser's own report goes to standard error; the error text itself to standard output.
    std::ostringstream usage;
    // Follows the selected commands down to the innermost, so the help shown fits what was typed:
    // for `profile add` it goes from root to profile to add. If no command was recognised it stays
    // at root.
    CLI::App* failing = &root;
    while (!failing->get_subcommands().empty()) failing = failing->get_subcommands().front();
    std::string text = error.what();
    // Only this kind of error is reworded. When no required option is missing the helper returns
    // an empty text and the parser's own wording stays.
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr)
      if (std::string all = MissingRequiredFlags(*failing); !all.empty()) text = std::move(all);
    std::cerr << "Error: " << text << "\n" << failing->help();
    std::cout << text << std::endl;
    return 1;
  }
  return flags.exit_status;
}

}  // namespace farrowlink::cli
