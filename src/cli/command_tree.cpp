#include "cli/command_tree.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <sstream>

#include "cli/completion.h"
#include "client/control/machine_id.h"
#include "lib/build/build.h"
#include "lib/log/log.h"
#include "receiver/listener/listener.h"

namespace farrowlink::cli {
namespace {

// Flags of the commands whose actions arrive with the client issue; parsed now so the
// command line already checks what is required.
struct Flags {
  std::string hash, client_id, client_secret, openid_configuration_url;
  std::string hostname, label;
  std::string profile_hash, tunnel_hash;
  std::string shell;
};

[[noreturn]] void NotAvailable(std::string_view command) {
  log::PrintLine(fmt::format("farrowlink {}: not available yet in this build", command));
  std::exit(1);
}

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
  profile->add_subcommand("list", "List all profiles")->callback([] { NotAvailable("profile list"); });
  CLI::App* get = profile->add_subcommand("get", "Get a profile");
  get->add_option("--hash", flags.hash, "Hash of the profile to get")->required();
  get->add_option("--client-id", flags.client_id, "Client ID for OIDC login");
  get->add_option("--client-secret", flags.client_secret, "Client Secret for OIDC login");
  get->add_option("--openid-configuration-url", flags.openid_configuration_url, "OpenID Configuration URL");
  get->callback([] { NotAvailable("profile get"); });
  CLI::App* add = profile->add_subcommand("add", "Add a new profile");
  add->add_option("--hostname", flags.hostname, "Hostname for the profile")->required();
  add->add_option("--label", flags.label, "Label for the profile")->required();
  add->callback([] { NotAvailable("profile add"); });
  CLI::App* remove = profile->add_subcommand("remove", "Remove a profile");
  remove->add_option("--hash", flags.hash, "Hash of the profile to remove")->required();
  remove->callback([] { NotAvailable("profile remove"); });

  CLI::App* tunnel = root.add_subcommand("tunnel", "Manage tunnels");
  ShowHelpWhenBare(tunnel);
  CLI::App* connect = tunnel->add_subcommand("connect", "Connect to a tunnel");
  connect->add_option("--profileHash", flags.profile_hash, "Hash of the profile to connect to")->required();
  connect->add_option("--tunnelHash", flags.tunnel_hash, "Hash of the tunnel to connect to")->required();
  connect->callback([] { NotAvailable("tunnel connect"); });

  CLI::App* listener = root.add_subcommand("listener", "Start a listener");
  ShowHelpWhenBare(listener);
  listener->add_subcommand("client", "Start a client listener")->callback([] { NotAvailable("listener client"); });
  listener->add_subcommand("receiver", "Start a receiver listener")->callback([] { receiver::listener::Serve(); });

  root.add_subcommand("version", "Shows the version")->callback([] { log::PrintLine(build::kVersion); });

  CLI::App* completion = root.add_subcommand("completion", "Print a shell completion script (bash, zsh or fish)");
  completion->add_option("shell", flags.shell, "bash, zsh or fish")->required()->check(CLI::IsMember({"bash", "zsh", "fish"}));
  completion->callback([&root, &flags] { std::cout << CompletionScript(root, flags.shell); });
}

}  // namespace

int Main(int argc, char** argv) {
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
    std::cerr << "Error: " << error.what() << "\n" << failing->help();
    std::cout << error.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace farrowlink::cli
