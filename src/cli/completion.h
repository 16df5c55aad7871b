#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace farrowlink::cli {

// Whether a command is offered to the user (in completion and the manual): hidden commands,
// those without a group or named "__...", are for scripts and the completion itself.
bool IsListedCommand(const CLI::App& command);

// A completion script for the shell ("bash", "zsh" or "fish") covering every command and flag
// of the tree; empty for another shell.
std::string CompletionScript(const CLI::App& root, std::string_view shell);

}  // namespace farrowlink::cli
