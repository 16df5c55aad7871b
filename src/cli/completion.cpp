#include "cli/completion.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace farrowlink::cli {
namespace {

// Option and positional names whose values the running client service can list through
// `farrowlink __complete profile` and `farrowlink __complete tunnel [--profile P]`. Every other
// value is free text: the scripts offer nothing for it.
constexpr std::array<std::string_view, 3> kProfileNames = {"profile", "profileHash", "hash"};
constexpr std::array<std::string_view, 2> kTunnelNames = {"tunnel", "tunnelHash"};

struct Node {
  std::string path;  // "profile get"
  std::vector<std::pair<std::string, std::string>> subcommands;  // name, description
  std::vector<std::pair<std::string, std::string>> flags;        // --name, description
  std::vector<std::string> positionals;                          // names, in order
};

// The flags, across the tree, that take no value ("-h", "--help"): the word after one is not its
// value.
struct Tree {
  std::vector<Node> nodes;
  std::vector<std::string> bare_flags;
};

void Collect(const CLI::App& app, const std::string& path, Tree& tree) {
  Node node;
  node.path = path;
  std::vector<const CLI::App*> listed;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (!IsListedCommand(*sub)) continue;
    listed.push_back(sub);
    node.subcommands.emplace_back(sub->get_name(), sub->get_description());
  }
  for (const CLI::Option* option : app.get_options()) {
    if (!option->nonpositional()) {
      node.positionals.push_back(option->get_name());
      continue;
    }
    for (const std::string& name : option->get_lnames()) node.flags.emplace_back("--" + name, option->get_description());
    if (option->get_expected_max() > 0) continue;
    std::vector<std::string> names;
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (std::string& name : names)
      if (std::ranges::find(tree.bare_flags, name) == tree.bare_flags.end()) tree.bare_flags.push_back(std::move(name));
  }
  tree.nodes.push_back(node);
  for (const CLI::App* sub : listed) Collect(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), tree);
}

std::string Join(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : std::string(separator)) + word;
  return out;
}

template <std::size_t N>
std::string Pattern(const std::array<std::string_view, N>& names, std::string_view prefix, std::string_view suffix = "") {
  std::vector<std::string> words;
  for (std::string_view name : names) words.push_back(fmt::format("{}{}{}", prefix, name, suffix));
  return Join(words, "|");
}

std::vector<std::string> SubcommandNames(const Node& node) {
  std::vector<std::string> names;
  for (const auto& [name, help] : node.subcommands) names.push_back(name);
  return names;
}

std::vector<std::string> FlagNames(const Node& node) {
  std::vector<std::string> names;
  for (const auto& [flag, help] : node.flags) names.push_back(flag);
  return names;
}

// The walk over the words before the cursor, shared by bash and zsh (the shells differ only in
// where the words are and how they are numbered). It finds the command path, which positional
// the cursor is at, and the profile already named on the line, by flag or positional, so that
// tunnel names are those of that profile.
std::string Walk(const Tree& tree, std::string_view first, std::string_view words) {
  return fmt::format(R"sh(  _{{program}}_node ""
  for ((i = {first}; i < {end}; i++)); do
    word="${{{words}[i]}}"
    prev="${{{words}[i-1]}}"
    case "$word" in
      {profile_values}) profile="${{word#*=}}"; continue ;;
      -*) continue ;;
    esac
    if [[ ( "$prev" == --* || "$prev" == -? ) && "$prev" != *=* ]]; then
      case "$prev" in
        {bare}) ;;
        {profile_flags}) profile="$word"; continue ;;
        *) continue ;;
      esac
    fi
    if [[ " $subcommands " == *" $word "* ]]; then
      cmdpath="${{cmdpath:+$cmdpath }}$word"
      _{{program}}_node "$cmdpath"
      at=0
    else
      names=(${{=positionals}})
      case "${{names[at+{base}]}}" in {profile_positionals}) profile="$word" ;; esac
      at=$((at + 1))
    fi
  done
)sh",
                     fmt::arg("first", first), fmt::arg("end", words == "line" ? "${#line[@]} - 1" : "CURRENT"),
                     fmt::arg("words", words), fmt::arg("base", words == "line" ? "0" : "1"),
                     fmt::arg("profile_values", Pattern(kProfileNames, "--", "=*")),
                     fmt::arg("bare", Join(tree.bare_flags, "|") + (tree.bare_flags.empty() ? "--" : "|--")),
                     fmt::arg("profile_flags", Pattern(kProfileNames, "--")),
                     fmt::arg("profile_positionals", Pattern(kProfileNames, "")));
}

// What the cursor's word is the value of: sets kind to profile or tunnel when the service can
// list it; returns at once for any other value.
std::string Kind(const Tree& tree, std::string_view base) {
  return fmt::format(R"sh(  if [[ "$cur" == --*=* ]]; then
    flag="${{cur%%=*}}"
  elif [[ ( "$prev" == --* || "$prev" == -? ) && "$prev" != *=* ]]; then
    case "$prev" in {bare}) ;; *) flag="$prev" ;; esac
  fi
  if [ -n "$flag" ]; then
    case "$flag" in
      {profile_flags}) kind=profile ;;
      {tunnel_flags}) kind=tunnel ;;
      *) return 0 ;;
    esac
  elif [[ "$cur" != -* ]]; then
    names=(${{=positionals}})
    case "${{names[at+{base}]}}" in
      {profile_positionals}) kind=profile ;;
      {tunnel_positionals}) kind=tunnel ;;
    esac
  fi
)sh",
                     fmt::arg("bare", Join(tree.bare_flags, "|") + (tree.bare_flags.empty() ? "--" : "|--")),
                     fmt::arg("profile_flags", Pattern(kProfileNames, "--")),
                     fmt::arg("tunnel_flags", Pattern(kTunnelNames, "--")),
                     fmt::arg("profile_positionals", Pattern(kProfileNames, "")),
                     fmt::arg("tunnel_positionals", Pattern(kTunnelNames, "")), fmt::arg("base", base));
}

std::string NodeFunction(const std::string& program, const Tree& tree) {
  std::string cases;
  for (const Node& node : tree.nodes)
    cases += fmt::format("    \"{}\") subcommands=\"{}\"; flags=\"{}\"; positionals=\"{}\" ;;\n", node.path,
                         Join(SubcommandNames(node)), Join(FlagNames(node)), Join(node.positionals));
  return fmt::format(R"sh(# What may follow a command path: its sub-commands, its flags and its positionals, in order.
_{0}_node() {{
  case "$1" in
{1}    *) subcommands=""; flags=""; positionals="" ;;
  esac
}}
)sh",
                     program, cases);
}

// Names the running service knows, one a line: $1 is "profile" or "tunnel" (then of the profile
// in $2, when given). The command prints nothing when no service runs; its complaints, if any,
// never reach the terminal.
std::string NamesFunction(const std::string& program, std::string_view self) {
  return fmt::format(R"sh(# Names the running service knows: profiles, or tunnels (of the profile in $2 when given).
_{0}_names() {{
  if [[ "$1" == tunnel && -n "$2" ]]; then
    command "{1}" __complete tunnel --profile "$2" 2>/dev/null
  else
    command "{1}" __complete "$1" 2>/dev/null
  fi
}}
)sh",
                     program, self);
}

std::string Bash(const std::string& program, const Tree& tree) {
  std::string walk = Walk(tree, "1", "line");
  std::string kind = Kind(tree, "0");
  // The walk is shared with zsh, which splits a variable with ${=name}; bash splits it anyway.
  for (std::string* text : {&walk, &kind}) {
    for (std::size_t at; (at = text->find("${=")) != std::string::npos;) text->replace(at, 3, "${");
    for (std::size_t at; (at = text->find("{program}")) != std::string::npos;) text->replace(at, 9, program);
  }
  return fmt::format(R"sh(# bash completion for {0}
{1}{2}_{0}_complete() {{
  local -a line=() names=()
  local i word prev cur flag="" kind="" cmdpath="" profile="" at=0 subcommands flags positionals
  local typed breaks strip=""
  # bash splits words at ':' and '=' ("db.internal:5432", "--profile=work"); join them again.
  for ((i = 0; i <= COMP_CWORD; i++)); do
    word="${{COMP_WORDS[i]}}"
    if ((${{#line[@]}} > 1)) && [[ "$word" == [:=] || "${{line[-1]}}" == *[:=] ]]; then
      line[-1]+="$word"
    else
      line+=("$word")
    fi
  done
{3}  cur="${{line[-1]}}"
  prev="${{line[-2]}}"
{4}  COMPREPLY=()
  if [ -z "$kind" ]; then
    COMPREPLY=($(compgen -W "$subcommands $flags" -- "$cur"))
    return 0
  fi
  # bash replaces only what follows the last ':' or '=' it splits at, so a reply starts there.
  typed="$cur"
  [[ "$cur" == --*=* ]] && typed="${{cur#*=}}"
  breaks="${{COMP_WORDBREAKS//[^:=]/}}"
  [ -n "$breaks" ] && strip="${{cur%"${{cur##*[$breaks]}}"}}"
  while IFS= read -r word; do
    [[ -n "$word" && "$word" == "$typed"* ]] || continue
    word="${{cur%"$typed"}}$word"
    printf -v word '%q' "${{word#"$strip"}}"
    COMPREPLY+=("$word")
  done < <(_{0}_names "$kind" "$profile")
  return 0
}}
complete -F _{0}_complete {0}
)sh",
                     program, NodeFunction(program, tree), NamesFunction(program, "${COMP_WORDS[0]}"), walk, kind);
}

std::string Zsh(const std::string& program, const Tree& tree) {
  std::string walk = Walk(tree, "2", "words");
  std::string kind = Kind(tree, "1");
  for (std::string* text : {&walk, &kind})
    for (std::size_t at; (at = text->find("{program}")) != std::string::npos;) text->replace(at, 9, program);
  return fmt::format(R"sh(#compdef {0}
# zsh completion for {0}
{1}{2}_{0}() {{
  local -a names found
  local i word prev cur flag="" kind="" cmdpath="" profile="" at=0 subcommands flags positionals
{3}  cur="${{words[CURRENT]}}"
  prev="${{words[CURRENT-1]}}"
{4}  if [[ -z "$kind" ]]; then
    compadd -- ${{=subcommands}} ${{=flags}}
    return
  fi
  [[ -n "$flag" ]] && compset -P '*='
  found=(${{(f)"$(_{0}_names "$kind" "$profile")"}})
  compadd -- $found
}}
compdef _{0} {0}
)sh",
                     program, NodeFunction(program, tree), NamesFunction(program, "${words[1]}"), walk, kind);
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

// Fish asks each line's condition. __{0}_cursor walks the line as the other shells do and
// prints the kind of name the cursor's word takes (nothing for a free value) and then the
// profile named on the line.
std::string FishCursor(const std::string& program, const Tree& tree) {
  std::string cases;
  for (const Node& node : tree.nodes)
    cases += fmt::format("        case {}\n            set subcommands {}\n            set positionals {}\n",
                         FishQuoted(node.path), Join(SubcommandNames(node)), Join(node.positionals));
  const std::string bare = Join(tree.bare_flags) + " --";
  std::vector<std::string> profile_flags, tunnel_flags, profile_values;
  for (std::string_view name : kProfileNames) {
    profile_flags.push_back(fmt::format("--{}", name));
    profile_values.push_back(fmt::format("'--{}=*'", name));
  }
  for (std::string_view name : kTunnelNames) tunnel_flags.push_back(fmt::format("--{}", name));
  std::vector<std::string> profile_names(kProfileNames.begin(), kProfileNames.end());
  std::vector<std::string> tunnel_names(kTunnelNames.begin(), kTunnelNames.end());
  return fmt::format(R"sh(function __{0}_node
    set -g __{0}_subcommands
    set -g __{0}_positionals
    switch $argv[1]
{1}    end
    set -g __{0}_subcommands (string split -n ' ' -- $subcommands)
    set -g __{0}_positionals (string split -n ' ' -- $positionals)
end
function __{0}_cursor
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l cmdpath ''
    set -l at 1
    set -l profile ''
    set -l prev ''
    __{0}_node ''
    for word in $tokens[2..-1]
        set -l last $prev
        set prev $word
        switch $word
            case {2}
                set profile (string replace -r '^[^=]*=' '' -- $word)
                continue
            case '-*'
                continue
        end
        if string match -q -r -- '^(--[^=]*|-.)$' $last
            if contains -- $last {3}
            else if contains -- $last {4}
                set profile $word
                continue
            else
                continue
            end
        end
        if contains -- $word $__{0}_subcommands
            set cmdpath (string trim -- "$cmdpath $word")
            __{0}_node $cmdpath
            set at 1
        else
            if contains -- "$__{0}_positionals[$at]" {6}
                set profile $word
            end
            set at (math $at + 1)
        end
    end
    set -l flag ''
    if string match -q -- '--*=*' $cur
        set flag (string replace -r '=.*' '' -- $cur)
    else if string match -q -r -- '^(--[^=]*|-.)$' $prev; and not contains -- $prev {3}
        set flag $prev
    end
    set -l kind ''
    if test -n "$flag"
        contains -- $flag {4}; and set kind profile
        contains -- $flag {5}; and set kind tunnel
    else if not string match -q -- '-*' $cur
        contains -- "$__{0}_positionals[$at]" {6}; and set kind profile
        contains -- "$__{0}_positionals[$at]" {7}; and set kind tunnel
    end
    echo $kind
    echo $profile
end
function __{0}_names
    set -l cursor (__{0}_cursor)
    test -n "$cursor[1]"; or return
    set -l program (commandline -opc)[1]
    if test "$cursor[1]" = tunnel; and test -n "$cursor[2]"
        command $program __complete tunnel --profile $cursor[2] 2>/dev/null
    else
        command $program __complete $cursor[1] 2>/dev/null
    end
end
)sh",
                     program, cases, Join(profile_values), bare, Join(profile_flags), Join(tunnel_flags),
                     Join(profile_names), Join(tunnel_names));
}

// Fish matches words, not paths: a node's condition is that every word of its path has been
// seen ("tunnel list" is not "profile list") and, for offering its sub-commands, that none of
// them has been seen yet. Names come from one line that offers whatever __{0}_names prints for
// the cursor, option value or positional.
std::string Fish(const std::string& program, const Tree& tree) {
  std::string lines = fmt::format("# fish completion for {0}\ncomplete -c {0} -f\n{1}", program, FishCursor(program, tree));
  lines += fmt::format("complete -c {0} -a '(__{0}_names)'\n", program);
  for (const Node& node : tree.nodes) {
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
                          : fmt::format("{}; and not __fish_seen_subcommand_from {}", condition, Join(SubcommandNames(node)));
    for (const auto& [name, help] : node.subcommands)
      lines += fmt::format("complete -c {} -n '{}' -a {} -d {}\n", program, subcommand_condition, FishQuoted(name),
                           FishQuoted(help));
    for (const auto& [flag, help] : node.flags) {
      const std::string_view name = std::string_view(flag).substr(2);
      const bool listed = std::ranges::find(kProfileNames, name) != kProfileNames.end() ||
                          std::ranges::find(kTunnelNames, name) != kTunnelNames.end();
      lines += fmt::format("complete -c {} -n '{}' -l {}{} -d {}\n", program, flag_condition, FishQuoted(name),
                           listed ? fmt::format(" -x -a '(__{}_names)'", program) : "", FishQuoted(help));
    }
  }
  return lines;
}

}  // namespace

bool IsListedCommand(const CLI::App& command) {
  return !command.get_group().empty() && !command.get_name().starts_with("__");
}

std::string CompletionScript(const CLI::App& root, std::string_view shell) {
  Tree tree;
  Collect(root, "", tree);
  const std::string program = root.get_name();
  if (shell == "bash") return Bash(program, tree);
  if (shell == "zsh") return Zsh(program, tree);
  if (shell == "fish") return Fish(program, tree);
  return {};
}

}  // namespace farrowlink::cli
