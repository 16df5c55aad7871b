#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace farrowlink::cli {

// A completion script for the shell ("bash", "zsh" or "fish") covering every command and flag
// of the tree; empty for another shell.
std::string CompletionScript(const CLI::App& root, std::string_view shell);

}  // namespace farrowlink::cli
