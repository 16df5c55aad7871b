// The manual page, written from the command tree so that it never lags behind the commands.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace farrowlink::cli {

// farrowlink(1) in roff (man macros): every command the user can type, with its description,
// options, positionals and example (the command's footer), then the environment, files and exit
// status. Hidden commands are left out.
std::string ManPage(const CLI::App& root);

}  // namespace farrowlink::cli
