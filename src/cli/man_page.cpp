#include "cli/man_page.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "cli/completion.h"
#include "lib/build/build.h"

namespace farrowlink::cli {
namespace {

// Text for a roff input line. Backslashes print as themselves; a line that would start with
// '.' or '\'' (a request to roff) is guarded with the zero-width \&. Hyphens become the minus
// sign \- where the reader would type them: everywhere in a literal (a command line, an option
// name), and in prose only within a word that starts with '-' ("--hash"), so that
// "comma-separated" keeps its typographic hyphen. Every line of a multi-line text is guarded
// alike, with its leading blanks dropped (a blank at the start of a line breaks the paragraph).
std::string Roff(std::string_view text, bool literal) {
  std::string out;
  bool line_start = true;
  bool option_word = false;
  for (char c : text) {
    if (c == '\n') {
      out += '\n';
      line_start = true;
      option_word = false;
      continue;
    }
    if (line_start && (c == ' ' || c == '\t')) continue;
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    const bool word_start = line_start || out.empty() || out.back() == ' ' || out.back() == '(' || out.back() == '"';
    line_start = false;
    if (c == ' ' || c == '\t') option_word = false;
    if (c == '-' && word_start) option_word = true;
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && (literal || option_word)) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Bold(std::string_view literal) { return "\\fB" + Roff(literal, true) + "\\fR"; }
std::string Italic(std::string_view literal) { return "\\fI" + Roff(literal, true) + "\\fR"; }

// A command's options and positionals as the page lists them: all but the help flag (the page
// says once that every command has one) and hidden options.
std::vector<const CLI::Option*> Documented(const CLI::App& command) {
  std::vector<const CLI::Option*> options;
  for (const CLI::Option* option : command.get_options()) {
    if (option == command.get_help_ptr() || option == command.get_help_all_ptr()) continue;
    if (option->get_group().empty()) continue;
    options.push_back(option);
  }
  // Positionals first, as the parser's own help lists them.
  std::ranges::stable_partition(options, [](const CLI::Option* option) { return !option->nonpositional(); });
  return options;
}

// What the value of an option is called: its choices when a validator names a set
// ("{table,json}" reads "table|json"), else the option's name in capitals ("--profileHash"
// reads PROFILE_HASH).
std::string Placeholder(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  if (const auto open = type.find(":{"); open != std::string::npos && type.back() == '}') {
    std::string choices = type.substr(open + 2, type.size() - open - 3);
    for (char& c : choices)
      if (c == ',') c = '|';
    return choices;
  }
  std::string name = option.get_lnames().empty() ? option.get_name() : option.get_lnames().front();
  std::string placeholder;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '-') {
      placeholder += '_';
    } else {
      if (std::isupper(static_cast<unsigned char>(c)) && i > 0) placeholder += '_';
      placeholder += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return placeholder;
}

bool TakesValue(const CLI::Option& option) { return option.get_items_expected_max() > 0; }
bool Repeats(const CLI::Option& option) { return option.get_items_expected_max() > 1; }

// "--client-secret TEXT" as the reader types it, names in bold, the value in italics.
std::string Usage(const CLI::Option& option) {
  if (!option.nonpositional()) return Italic(option.get_name()) + (Repeats(option) ? " ..." : "");
  std::vector<std::string> names;
  for (const std::string& name : option.get_snames()) names.push_back(Bold("-" + name));
  for (const std::string& name : option.get_lnames()) names.push_back(Bold("--" + name));
  std::string usage;
  for (const std::string& name : names) usage += (usage.empty() ? "" : ", ") + name;
  if (TakesValue(option)) usage += " " + Italic(Placeholder(option));
  return usage;
}

// The synopsis form: one name only, optional parts in brackets.
std::string ShortUsage(const CLI::Option& option) {
  std::string usage;
  if (!option.nonpositional()) {
    usage = Italic(option.get_name());
  } else {
    usage = option.get_lnames().empty() ? Bold("-" + option.get_snames().front()) : Bold("--" + option.get_lnames().front());
    if (TakesValue(option)) usage += " " + Italic(Placeholder(option));
  }
  if (!option.get_required()) usage = "[" + usage + "]";
  if (Repeats(option)) usage += "...";
  return usage;
}

struct Command {
  std::string path;  // "farrowlink tunnel connect"
  const CLI::App* app;
  bool leaf;
};

void Collect(const CLI::App& app, const std::string& path, std::vector<Command>& out) {
  std::vector<const CLI::App*> listed;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    if (IsListedCommand(*sub)) listed.push_back(sub);
  out.push_back({path, &app, listed.empty()});
  for (const CLI::App* sub : listed) Collect(*sub, path + " " + sub->get_name(), out);
}

// A footer that opens with "Example:" holds command lines, kept line for line; any other
// footer is prose.
std::string Footer(const CLI::App& command) {
  const std::string footer = command.get_footer();
  if (footer.empty()) return {};
  constexpr std::string_view kExample = "Example:";
  if (!footer.starts_with(kExample)) return ".PP\n" + Roff(footer, false) + "\n";
  std::string_view lines = std::string_view(footer).substr(kExample.size());
  while (!lines.empty() && (lines.front() == '\n' || lines.front() == ' ')) lines.remove_prefix(1);
  while (!lines.empty() && (lines.back() == '\n' || lines.back() == ' ')) lines.remove_suffix(1);
  return fmt::format(".PP\nExample:\n.RS 4\n.nf\n{}\n.fi\n.RE\n", Roff(lines, true));
}

std::string CommandSection(const Command& command) {
  std::string out = fmt::format(".SS \"{}\"\n", Roff(command.path, true));
  if (const std::string& description = command.app->get_description(); !description.empty())
    out += Roff(description, false) + "\n";
  for (const CLI::Option* option : Documented(*command.app)) {
    std::string notes;
    if (option->get_required()) notes += " (required)";
    if (Repeats(*option)) notes += " (may be repeated)";
    if (!option->get_default_str().empty()) notes += " (default: " + Roff(option->get_default_str(), true) + ")";
    for (const CLI::Option* excluded : option->get_excludes())
      notes += " (not with " + (excluded->nonpositional() ? Bold(excluded->get_name()) : Italic(excluded->get_name())) + ")";
    out += fmt::format(".TP\n{}{}\n", Usage(*option), notes);
    if (const std::string& text = option->get_description(); !text.empty()) out += Roff(text, false) + "\n";
  }
  out += Footer(*command.app);
  return out;
}

std::string Synopsis(const std::vector<Command>& commands) {
  std::string out = ".SH SYNOPSIS\n.in +4n\n";
  for (const Command& command : commands) {
    if (!command.leaf) continue;
    std::string line = ".ti -4n\n" + Bold(command.path);
    for (const CLI::Option* option : Documented(*command.app)) line += " " + ShortUsage(*option);
    out += line + "\n";
  }
  return out + ".in\n";
}

// The settings the commands themselves read; the two listeners read many more, which README.md
// lists beside their defaults.
constexpr std::string_view kEnvironment = R"(.SH ENVIRONMENT
.TP
.B FARROWLINK_IPC_ID
Names the control socket, \fIfarrowlink_<id>.sock\fR, over which the commands reach the
client service (default: \fBdefault\fR). The service and the commands must agree.
.TP
.B FARROWLINK_LOG_LEVEL
\fBERROR\fR, \fBWARN\fR, \fBINFO\fR (the default), \fBDEBUG\fR or \fBTRACE\fR, in any case: how much the
levelled log on standard output says.
.TP
.B FARROWLINK_LOG_FORMAT
\fBtext\fR (the default) or \fBjson\fR, in any case: with \fBjson\fR the two \fBlistener\fR commands write
one JSON object per line (time, level, message and each attribute as a field). Other commands
always print for people.
.TP
.B BROWSER
The program that opens the login page of \fBprofile get\fR; when unset, \fBxdg\-open\fR (\fBopen\fR on
macOS).
.TP
.B NO_COLOR
When set and not empty, output carries no colour; without it, colour is used only on a
terminal.
.PP
The client service (\fBlistener client\fR) reads further \fBFARROWLINK_SERVICE_\fR settings and the
receiver (\fBlistener receiver\fR) \fBFARROWLINK_RECEIVER_\fR settings; README.md lists them all
with their defaults.
)";

constexpr std::string_view kFiles = R"(.SH FILES
.TP
.I /run/farrowlink/farrowlink_<id>.sock
The control socket of a client service run by root, or by the user that owns
\fI/run/farrowlink\fR. The commands look here first. \fI<id>\fR is \fBFARROWLINK_IPC_ID\fR.
.TP
.I /tmp/farrowlink_<id>.sock
The control socket of a client service run by any other user.
.TP
.I /etc/hosts
Where the client service names the tunnels it connects (\fBFARROWLINK_SERVICE_HOSTS_FILE\fR
names another file).
)";

constexpr std::string_view kExitStatus = R"(.SH "EXIT STATUS"
.TP
.B 0
The command succeeded.
.TP
.B 1
The command failed; it says why.
)";

constexpr std::string_view kSeeAlso = R"(.SH "SEE ALSO"
.BR hosts (5),
.BR ip (8)
.PP
README.md in the FarrowLink sources: running both ends, the receiver's configuration file and
every setting.
)";

}  // namespace

std::string ManPage(const CLI::App& root) {
  const std::string name = root.get_name();
  std::string title;
  for (char c : name) title += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<Command> commands;
  Collect(root, name, commands);

  // No hyphenation and a ragged right edge: option names and command lines must read as typed.
  std::string page = fmt::format(".TH {} 1 \"\" \"{} {}\" \"User Commands\"\n.nh\n.ad l\n", Roff(title, true),
                                 Roff(name, true), Roff(build::kVersion, true));
  page += fmt::format(".SH NAME\n{} \\- {}\n", Roff(name, true), Roff(root.get_description(), false));
  page += Synopsis(commands);
  page += fmt::format(".SH DESCRIPTION\n{}\n.PP\nEvery command takes {} or {}.\n", Roff(root.get_description(), false),
                      Bold("-h"), Bold("--help"));
  page += Footer(root);
  page += ".SH COMMANDS\n";
  for (const Command& command : commands)
    if (command.app != &root) page += CommandSection(command);
  page += kEnvironment;
  page += kFiles;
  page += kExitStatus;
  page += kSeeAlso;
  return page;
}

}  // namespace farrowlink::cli
