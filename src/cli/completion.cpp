#include "cli/completion.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace farrowlink::cli {
namespace {

struct Node {
  std::string path;  // "profile get"
  std::vector<std::string> subcommands;
  std::vector<std::pair<std::string, std::string>> subcommand_help;
  std::vector<std::pair<std::string, std::string>> flags;  // --name, description
};

void Collect(const CLI::App& app, const std::string& path, std::vector<Node>& out) {
  Node node;
  node.path = path;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    node.subcommands.push_back(sub->get_name());
    node.subcommand_help.emplace_back(sub->get_name(), sub->get_description());
  }
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) node.flags.emplace_back("--" + name, option->get_description());
  }
  out.push_back(node);
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    Collect(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

std::string Bash(const std::string& program, const std::vector<Node>& nodes) {
  std::string cases;
  for (const Node& node : nodes) {
    std::vector<std::string> words = node.subcommands;
    for (const auto& [flag, help] : node.flags) words.push_back(flag);
    cases += fmt::format("    \"{}\") words=\"{}\" ;;\n", node.path, Join(words));
  }
  return fmt::format(R"(# bash completion for {0}
_{0}_complete() {{
  local cur cmdpath="" i word words
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${{COMP_WORDS[i]}}"
    case "$word" in -*) continue ;; esac
    [ "${{COMP_WORDS[i-1]}}" != "${{COMP_WORDS[i-1]#--}}" ] && continue
    if [ -z "$cmdpath" ]; then cmdpath="$word"; else cmdpath="$cmdpath $word"; fi
  done
  case "$cmdpath" in
{1}    *) words="" ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}
complete -F _{0}_complete {0}
)",
                     program, cases);
}

std::string Zsh(const std::string& program, const std::vector<Node>& nodes) {
  std::string cases;
  for (const Node& node : nodes) {
    std::vector<std::string> words = node.subcommands;
    for (const auto& [flag, help] : node.flags) words.push_back(flag);
    cases += fmt::format("    \"{}\") compadd -- {} ;;\n", node.path, Join(words));
  }
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}
_{0}() {{
  local cmdpath="" i word
  for ((i = 2; i < CURRENT; i++)); do
    word="${{words[i]}}"
    [[ "$word" == -* ]] && continue
    [[ "${{words[i-1]}}" == --* ]] && continue
    if [[ -z "$cmdpath" ]]; then cmdpath="$word"; else cmdpath="$cmdpath $word"; fi
  done
  case "$cmdpath" in
{1}  esac
}}
compdef _{0} {0}
)",
                     program, cases);
}

// A text inside fish's single quotes, where only \' and \\ are escapes: help texts may say
// "profile's".
std::string FishQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// Fish matches words, not paths: a node's condition is that every word of its path has been
// seen ("tunnel list" is not "profile list") and, for offering its sub-commands, that none of
// them has been seen yet.
std::string Fish(const std::string& program, const std::vector<Node>& nodes) {
  std::string lines = fmt::format("# fish completion for {0}\ncomplete -c {0} -f\n", program);
  for (const Node& node : nodes) {
    std::string condition;
    std::string_view rest = node.path;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      condition += fmt::format("{}__fish_seen_subcommand_from {}", condition.empty() ? "" : "; and ", rest.substr(0, space));
      rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    }
    const std::string flag_condition = condition.empty() ? "__fish_use_subcommand" : condition;
    const std::string subcommand_condition =
        condition.empty() ? "__fish_use_subcommand"
                          : fmt::format("{}; and not __fish_seen_subcommand_from {}", condition, Join(node.subcommands));
    for (const auto& [name, help] : node.subcommand_help)
      lines += fmt::format("complete -c {} -n '{}' -a {} -d {}\n", program, subcommand_condition, FishQuoted(name),
                           FishQuoted(help));
    for (const auto& [flag, help] : node.flags)
      lines += fmt::format("complete -c {} -n '{}' -l {} -d {}\n", program, flag_condition,
                           FishQuoted(std::string_view(flag).substr(2)), FishQuoted(help));
  }
  return lines;
}

}  // namespace

std::string CompletionScript(const CLI::App& root, std::string_view shell) {
  std::vector<Node> nodes;
  Collect(root, "", nodes);
  const std::string program = root.get_name();
  if (shell == "bash") return Bash(program, nodes);
  if (shell == "zsh") return Zsh(program, nodes);
  if (shell == "fish") return Fish(program, nodes);
  return {};
}

}  // namespace farrowlink::cli
