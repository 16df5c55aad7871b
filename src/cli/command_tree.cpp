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
  std::string hash;
  std::string hostname, label;
  std::string domains;  // `profile add --domains`, as typed
  DomainsOptions domain_change;  // `profile domains`, filled from the three below
  std::string set_domains;
  std::vector<std::string> add_domains, remove_domains;
  std::string profile_hash, tunnel_hash;
  std::string shell;
  unsigned timeout_seconds = 0;
  int exit_status = 0;  // what Main returns after an action that ends without exiting itself
};

void ShowHelpWhenBare(CLI::App* command) {
  command->callback([command] {
    if (command->get_subcommands().empty()) std::cout << command->help();
  });
}

void BuildTree(CLI::App& root, Flags& flags) {
  root.require_subcommand(0, 1);
  ShowHelpWhenBare(&root);

  CLI::App* profile = root.add_subcommand("profile", "Get profile details");
  ShowHelpWhenBare(profile);
  profile->add_subcommand("list", "List all profiles")->callback([] { RunList(); });
  CLI::App* get = profile->add_subcommand("get", "Get a profile");
  get->add_option("--hash", flags.get.hash, "Hash of the profile to get")->required();
  get->add_option("--client-id", flags.get.client_id, "Client ID for OIDC login");
  CLI::Option* secret = get->add_option("--client-secret", flags.get.client_secret, "Client Secret for OIDC login");
  get->add_option("--client-secret-env", flags.get.client_secret_env,
                  "Name of an environment variable holding the Client Secret for OIDC login")
      ->excludes(secret);
  get->add_option("--openid-configuration-url", flags.get.openid_configuration_url, "OpenID Configuration URL");
  get->add_option("--timeout", flags.timeout_seconds, "Seconds to wait for the login to complete (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  get->callback([&flags] {
    flags.get.timeout = std::chrono::seconds(flags.timeout_seconds);
    RunGetProfile(flags.get);
  });
  CLI::App* add = profile->add_subcommand("add", "Add a new profile");
  add->add_option("--hostname", flags.hostname, "Hostname for the profile")->required();
  add->add_option("--label", flags.label, "Label for the profile")->required();
  CLI::Option* add_domains = add->add_option(
      "--domains", flags.domains,
      "DNS domains its tunnels may map, comma-separated (default: the receiver's own domain, internal, home.arpa)");
  add->callback([&flags, add_domains] {
    std::optional<std::vector<std::string>> domains;
    if (add_domains->count() > 0) domains = SplitList(flags.domains);
    RunAdd(flags.hostname, flags.label, domains);
  });
  CLI::App* domains = profile->add_subcommand("domains", "Show or change the DNS domains a profile's tunnels may map");
  domains->add_option("--hash", flags.domain_change.hash, "Hash of the profile")->required();
  CLI::Option* set = domains->add_option("--set", flags.set_domains, "Replace the domains (comma-separated)");
  domains->add_option("--add", flags.add_domains, "Allow these domains too (comma-separated)");
  domains->add_option("--remove", flags.remove_domains, "Stop allowing these domains (comma-separated)");
  domains->callback([&flags, set] {
    DomainsOptions& change = flags.domain_change;
    if (set->count() > 0) change.set = SplitList(flags.set_domains);
    for (const std::string& text : flags.add_domains)
      std::ranges::move(SplitList(text), std::back_inserter(change.add));
    for (const std::string& text : flags.remove_domains)
      std::ranges::move(SplitList(text), std::back_inserter(change.remove));
    RunDomains(change);
  });
  CLI::App* remove = profile->add_subcommand("remove", "Remove a profile");
  remove->add_option("--hash", flags.hash, "Hash of the profile to remove")->required();
  remove->callback([&flags] { RunRemove(flags.hash); });
  CLI::App* logout = profile->add_subcommand("logout", "Log a profile out and close its tunnels");
  logout->add_option("--hash", flags.hash, "Hash of the profile to log out")->required();
  logout->callback([&flags] { RunLogout(flags.hash); });

  CLI::App* tunnel = root.add_subcommand("tunnel", "Manage tunnels");
  ShowHelpWhenBare(tunnel);
  CLI::App* connect = tunnel->add_subcommand("connect", "Connect to a tunnel");
  connect->add_option("--profileHash", flags.profile_hash, "Hash of the profile to connect to")->required();
  connect->add_option("--tunnelHash", flags.tunnel_hash, "Hash of the tunnel to connect to")->required();
  connect->callback([&flags] { RunConnectTunnel(flags.profile_hash, flags.tunnel_hash); });
  CLI::App* disconnect = tunnel->add_subcommand("disconnect", "Disconnect a tunnel");
  disconnect->add_option("--profileHash", flags.profile_hash, "Hash of the profile of the tunnel")->required();
  disconnect->add_option("--tunnelHash", flags.tunnel_hash, "Hash of the tunnel to disconnect")->required();
  disconnect->callback([&flags] { RunDisconnectTunnel(flags.profile_hash, flags.tunnel_hash); });
  CLI::App* list_tunnels = tunnel->add_subcommand("list", "List the tunnels of a profile");
  list_tunnels->add_option("--profileHash", flags.profile_hash, "Hash of the profile whose tunnels to list")->required();
  list_tunnels->callback([&flags] { RunListTunnels(flags.profile_hash); });

  CLI::App* listener = root.add_subcommand("listener", "Start a listener");
  ShowHelpWhenBare(listener);
  listener->add_subcommand("client", "Start a client listener")->callback([&flags] {
    flags.exit_status = client::service::RunClientListener();
  });
  listener->add_subcommand("receiver", "Start a receiver listener")->callback([] { receiver::listener::Serve(); });

  root.add_subcommand("version", "Shows the version")->callback([] { log::PrintLine(build::kVersion); });

  CLI::App* completion = root.add_subcommand("completion", "Print a shell completion script (bash, zsh or fish)");
  completion->add_option("shell", flags.shell, "bash, zsh or fish")->required()->check(CLI::IsMember({"bash", "zsh", "fish"}));
  completion->callback([&root, &flags] { std::cout << CompletionScript(root, flags.shell); });
}

// The parser stops at the first missing required flag; a user who left out two should learn
// of both at once. Empty when the command lacks no flag (the error is of another kind).
std::string MissingRequiredFlags(const CLI::App& command) {
  std::vector<std::string> missing;
  for (const CLI::Option* option : command.get_options())
    if (option->get_required() && option->count() == 0) missing.push_back(option->get_name());
  if (missing.empty()) return {};
  if (missing.size() == 1) return missing.front() + " is required";
  std::string text;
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
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return root.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return root.exit(help);
  } catch (const CLI::ParseError& error) {
    // The parser's own report goes to standard error; the error text itself to standard output.
    std::ostringstream usage;
    CLI::App* failing = &root;
    while (!failing->get_subcommands().empty()) failing = failing->get_subcommands().front();
    std::string text = error.what();
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr)
      if (std::string all = MissingRequiredFlags(*failing); !all.empty()) text = std::move(all);
    std::cerr << "Error: " << text << "\n" << failing->help();
    std::cout << text << std::endl;
    return 1;
  }
  return flags.exit_status;
}

}  // namespace farrowlink::cli
